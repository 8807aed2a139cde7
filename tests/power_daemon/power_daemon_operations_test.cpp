#include "power_daemon/power_daemon.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "power_daemon/daemon_harness.h"

namespace tarn::power_daemon {
namespace {

using namespace std::chrono_literals;

// The daemon in this process with its operations replaced, served on its own thread.
class DaemonWithOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::makeTempDir("ostrel-ops");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (daemon_) boost::asio::post(io_, [this] { daemon_->stop(); });
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(dir_);
  }

  PowerDaemonSettings settings() const {
    PowerDaemonSettings settings;
    settings.socketPath = socketPath();
    settings.socketGroup = getgid();
    settings.requirement = fmt::format("uid={}", getuid());
    settings.bootGrace = std::chrono::hours(1);
    settings.disconnectGrace = std::chrono::hours(1);
    settings.idleTimeout = std::chrono::hours(1);
    settings.monitorInterval.reset();
    return settings;
  }

  void start(PowerDaemonOperations ops, PowerDaemonSettings settings) {
    auto log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
    auto started = PowerDaemon::start(io_, settings, std::move(ops), log);
    ASSERT_TRUE(started) << started.error().what();
    daemon_ = *started;
    thread_ = std::thread([this] { io_.run(); });
  }
  void start(PowerDaemonOperations ops) { start(std::move(ops), settings()); }

  // Operations that switch nothing and count the switches.
  PowerDaemonOperations countingOperations() {
    PowerDaemonOperations ops;
    ops.setDisableSleep = [calls = switches_](bool) {
      ++*calls;
      return true;
    };
    ops.disableSleepActive = [] { return false; };
    ops.isOnAC = [] { return true; };
    ops.thermalState = [] { return 0; };
    return ops;
  }

  std::string socketPath() const { return dir_ + "/power.sock"; }

  bool waitForLine(std::string_view text, int count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return countLocked(text) >= count; });
  }
  int countLines(std::string_view text) {
    std::lock_guard lock(mu_);
    return countLocked(text);
  }
  std::string log() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

  std::string dir_;
  boost::asio::io_context io_;
  std::shared_ptr<PowerDaemon> daemon_;
  std::thread thread_;
  std::shared_ptr<std::atomic<int>> switches_ = std::make_shared<std::atomic<int>>(0);

 private:
  int countLocked(std::string_view text) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST_F(DaemonWithOperations, AFailedSwitchIsReportedAndNotRecordedAsEnabled) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  PowerDaemonOperations ops;
  ops.setDisableSleep = [calls](bool) {
    ++*calls;
    return false;
  };
  ops.disableSleepActive = [] { return false; };
  ops.isOnAC = [] { return true; };
  ops.thermalState = [] { return 0; };
  start(std::move(ops));

  testing::LineClient client(socketPath());
  struct Case {
    const char* op;
    const char* reason;
  } cases[] = {{"enable", "pmset_failed"}, {"disable", "pmset_failed"}, {"status", "status"}};
  int expectedCalls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    auto reply = client.call(c.op);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("ok"), std::string_view(c.reason) == "status");
    EXPECT_EQ(reply->at("reason"), c.reason);
    if (std::string_view(c.op) != "status") ++expectedCalls;
    EXPECT_EQ(calls->load(), expectedCalls);  // one switch per request, none for status
  }
}

// The connection belongs to the process that opened it. Here that process is the allowed
// program (this test binary); another process that holds the same socket, as a child
// does after fork, writes a request on it. Looking up the connecting pid would vouch for
// that request; the writer's own credentials do not.
TEST_F(DaemonWithOperations, ARequestWrittenByAnotherProcessOnAnAllowedConnectionIsRefused) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto requirement = fmt::format("uid={} exe={}", getuid(), self);
  auto s = settings();
  s.requirement = requirement;
  start(countingOperations(), s);

  struct Case {
    const char* writer;
    bool exec;  // the writer runs another program, or is a plain fork of this one
  } cases[] = {{"a child running another program", true}, {"a fork of the allowed program", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    testing::LineClient client(socketPath());
    auto status = client.call("status");  // the connecting process itself is served
    ASSERT_TRUE(status) << log();
    ASSERT_EQ(status->at("ok"), true);

    pid_t child = -1;
    if (c.exec) {
      int inherited = dup(client.fd());  // without close-on-exec, whatever number it gets
      ASSERT_GE(inherited, 0);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, inherited, 3);
      char sh[] = "/bin/sh", dashC[] = "-c", script[] = "printf '{\"op\":\"enable\"}\\n' >&3";
      char* argv[] = {sh, dashC, script, nullptr};
      ASSERT_EQ(posix_spawn(&child, sh, &actions, nullptr, argv, environ), 0);
      posix_spawn_file_actions_destroy(&actions);
      close(inherited);
    } else {
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        constexpr char request[] = "{\"op\":\"enable\"}\n";
        ssize_t n = ::send(client.fd(), request, sizeof request - 1, MSG_NOSIGNAL);
        _exit(n == static_cast<ssize_t>(sizeof request - 1) ? 0 : 1);
      }
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);

    // Closed without an answer, nothing switched, and the writer is named.
    EXPECT_TRUE(client.closedByPeer()) << log();
    EXPECT_EQ(switches_->load(), 0);
    EXPECT_TRUE(waitForLine(fmt::format("client rejected: written by another process pid={} connectionPid={}", child,
                                        getpid())))
        << log();
    EXPECT_EQ(countLines(fmt::format("client rejected: signing requirement failed pid={}", child)), 1);
  }

  testing::LineClient after(socketPath());  // the daemon goes on serving its own caller
  auto status = after.call("enable");
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(status->at("ok"), true);
  EXPECT_EQ(switches_->load(), 1);
}

// The kernel stamps each write with the writer's uid as it is then, so a process that gave
// up the allowed user after connecting is no longer served. Changing users needs root.
TEST_F(DaemonWithOperations, ARequestWrittenAfterTheConnectorChangedUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change users";
  start(countingOperations());  // uid=0

  // One process (a fork that connects on its own) is served as root, then drops to nobody
  // and asks again on the same connection.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    testing::LineClient own(socketPath());
    bool served = own.call("status").has_value();
    bool dropped = setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
    constexpr char request[] = "{\"op\":\"enable\"}\n";
    bool sent = own.send(request);
    // 0: served as root, refused as nobody; 1: answered as nobody; 2: the set-up failed.
    int code = !served || !dropped || !sent ? 2 : own.closedByPeer() ? 0 : 1;
    _exit(code);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << log();
  EXPECT_EQ(switches_->load(), 0);
  EXPECT_TRUE(waitForLine(fmt::format("client rejected: signing requirement failed pid={} checkStatus=", child)))
      << log();
}

// Sends requests without reading a single answer until the daemon stops taking them or
// closes; true when it closed.
bool floodWithoutReading(int fd) {
  std::string requests;
  for (int i = 0; i < 256; ++i) requests += "{\"op\":\"status\"}\n";
  for (;;) {
    ssize_t n = ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
  }
}

// A connection slot is held only while a request is on its way or being answered: one that
// says nothing, drips half a line or never reads its answers is closed after the idle limit.
TEST_F(DaemonWithOperations, ConnectionsThatHoldTheirSlotWithoutARequestAreClosed) {
  auto s = settings();
  s.idleTimeout = std::chrono::milliseconds(100);
  start(countingOperations(), s);

  struct Case {
    const char* holder;
    std::function<void(testing::LineClient&)> act;
  } cases[] = {
      {"says nothing", [](testing::LineClient&) {}},
      {"sends half a line", [](testing::LineClient& c) { c.send("{\"op\":"); }},
      {"never reads its answers", [](testing::LineClient& c) { floodWithoutReading(c.fd()); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    testing::LineClient client(socketPath());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(waitForLine("connection accepted pid=", ++n)) << log();
    c.act(client);
    EXPECT_TRUE(waitForLine("connection invalidated pid=", n)) << log();
  }
}

}  // namespace
}  // namespace tarn::power_daemon
