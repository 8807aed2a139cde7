#include "platform/sleep_inhibitor.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "agent/power/power_manager.h"

namespace tarn {
namespace {

// Points the system bus at a socket that does not exist, for the length of a test.
class NoSystemBus : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-bus-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-bus").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::optional<std::string> saved_;
};

TEST_F(NoSystemBus, TakingAnInhibitorFailsWithItsReason) {
  auto inhibitor = platform::SleepInhibitor::take("Ostrel", "tests");
  ASSERT_FALSE(inhibitor);
  EXPECT_FALSE(inhibitor.error().what().empty());
}

TEST_F(NoSystemBus, DefaultAssertionsReportFailureAndKeepNoId) {
  std::vector<std::string> lines;
  auto assertions = agent::logindAssertions([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(assertions.create(std::string(agent::kAssertionName)), std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("power.assertion.inhibitor error=")) << lines[0];
  assertions.release(12345);  // releasing an id never handed out is harmless
}

// A private system bus with python-dbusmock's logind on it, for the length of a test. The
// helper prints the bus address once logind answers and tears both down when its standard
// input closes; it exits with 77 when dbusmock or dbus-daemon is not installed.
constexpr const char* kLogindMock = R"PY(
import os, shutil, subprocess, sys
try:
    from dbusmock import DBusTestCase
except ImportError:
    sys.exit(77)
if not shutil.which('dbus-daemon'):
    sys.exit(77)
DBusTestCase.start_system_bus()
try:
    server, _ = DBusTestCase.spawn_server_template('logind', {}, stdout=subprocess.DEVNULL)
    print(os.environ['DBUS_SYSTEM_BUS_ADDRESS'], flush=True)
    sys.stdin.read()
    server.terminate()
    server.wait()
finally:
    DBusTestCase.stop_dbus(DBusTestCase.system_bus_pid)
)PY";

class MockLogind : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string script = kLogindMock;
    char python[] = "/usr/bin/python3", dashC[] = "-c";
    char* argv[] = {python, dashC, script.data(), nullptr};
    int rc = posix_spawn(&pid_, python, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toHelper_ = in[1];
    fromHelper_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      GTEST_SKIP() << "no /usr/bin/python3";
    }

    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      ASSERT_GT(left.count(), 0) << "the logind mock did not come up";
      pollfd p{fromHelper_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      ssize_t n = read(fromHelper_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, n);
    }
    if (line.find('\n') == std::string::npos) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "python3-dbusmock or dbus-daemon missing";
      FAIL() << "the logind mock ended early";
    }
    line.erase(line.find('\n'));
    setenv("DBUS_SYSTEM_BUS_ADDRESS", line.c_str(), 1);
  }

  void TearDown() override {
    if (toHelper_ >= 0) close(toHelper_);
    if (fromHelper_ >= 0) close(fromHelper_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (saved_) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // Sleep block inhibitors logind holds for `who`; -1 when it cannot be asked.
  static int sleepInhibitors(std::string_view who) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return -1;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int count = -1;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply, "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
      count = 0;
      const char *what, *by, *why, *mode;
      uint32_t uid, pid;
      while (sd_bus_message_read(reply, "(ssssuu)", &what, &by, &why, &mode, &uid, &pid) > 0) {
        if (std::string_view(what) == "sleep" && by == who && std::string_view(mode) == "block") ++count;
      }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return count;
  }

  // logind notices a closed descriptor on its own time.
  static bool waitForInhibitors(std::string_view who, int expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sleepInhibitors(who) != expected) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  pid_t pid_ = -1;
  int toHelper_ = -1;
  int fromHelper_ = -1;
  std::optional<std::string> saved_;
};

TEST_F(MockLogind, InhibitorLastsAsLongAsItsDescriptor) {
  auto inhibitor = platform::SleepInhibitor::take("Ostrel", "tests");
  ASSERT_TRUE(inhibitor) << inhibitor.error().what();
  EXPECT_TRUE(inhibitor->held());
  EXPECT_EQ(sleepInhibitors("Ostrel"), 1);

  platform::SleepInhibitor moved = std::move(*inhibitor);
  EXPECT_FALSE(inhibitor->held());
  EXPECT_TRUE(moved.held());
  EXPECT_EQ(sleepInhibitors("Ostrel"), 1);  // moving hands it over without dropping it

  moved.release();
  EXPECT_FALSE(moved.held());
  EXPECT_TRUE(waitForInhibitors("Ostrel", 0));
}

TEST_F(MockLogind, DefaultAssertionsMapIdsToInhibitors) {
  std::vector<std::string> lines;
  auto assertions = agent::logindAssertions([&](std::string_view line) { lines.emplace_back(line); });
  auto first = assertions.create(std::string(agent::kAssertionName));
  auto second = assertions.create(std::string(agent::kAssertionName));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(sleepInhibitors("Ostrel"), 2);
  assertions.release(*first);
  EXPECT_TRUE(waitForInhibitors("Ostrel", 1));
  assertions.release(*second);
  EXPECT_TRUE(waitForInhibitors("Ostrel", 0));
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace tarn
