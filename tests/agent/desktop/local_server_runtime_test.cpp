#include "agent/desktop/local_server_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/files.h"
#include "net/http_client.h"
#include "net/server_tls.h"

namespace tarn::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeScript(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// A port held open on 127.0.0.1 for the test's length.
struct HeldPort {
  int fd = -1;
  int port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

class LocalServerRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarn-lsr-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    options_.environment = {{"HOME", dir_.string()}, {"PATH", "/usr/bin:/bin"}};
    options_.workingDirectory = (dir_ / "server").string();
    options_.terminateGrace = 300ms;
    options_.stopPoll = 10ms;
    log_ = std::make_unique<OstrelLog>((dir_ / "state" / "Ostrel.log").string(), [](std::string_view) {});
  }
  void TearDown() override {
    runtime_.reset();
    fs::remove_all(dir_);
  }

  std::shared_ptr<LocalServerRuntime> make() {
    runtime_ = std::make_shared<LocalServerRuntime>(io_.get_executor(), *log_, options_);
    runtime_->setOnUnexpectedExit([this](int code) { unexpected_.push_back(code); });
    return runtime_;
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    std::optional<T> result;
    asio::co_spawn(io_, std::move(work), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result = std::move(value);
    });
    runUntil([&] { return result.has_value(); });
    return *result;
  }
  void run(asio::awaitable<void> work) {
    bool done = false;
    asio::co_spawn(io_, std::move(work), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    runUntil([&] { return done; });
  }
  bool runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      io_.run_for(10ms);
    }
    return true;
  }
  std::string logText() {
    auto text = readFile(log_->path());
    return text ? *text : std::string();
  }
  LocalServerRuntime::Status recordStatus() {
    return [this](const std::string& s) { statuses_.push_back(s); };
  }

  fs::path dir_;
  asio::io_context io_;
  LocalServerOptions options_;
  std::unique_ptr<OstrelLog> log_;
  std::shared_ptr<LocalServerRuntime> runtime_;
  std::vector<std::string> statuses_;
  std::vector<int> unexpected_;
};

TEST_F(LocalServerRuntimeTest, TakenPortMovesTheRealCoordinatorToTheNextFreeOne) {
  HeldPort taken;
  options_.environment["TARNWICK_SERVER_PATH"] = TARN_SERVER_BIN;
  options_.firstFallbackPort = taken.port;
  options_.lastFallbackPort = taken.port + 10;
  auto r = make();
  int port = run(r->start(taken.port, std::string(64, 'b'), recordStatus()));
  EXPECT_NE(port, taken.port);
  EXPECT_GT(port, taken.port);
  ASSERT_EQ(statuses_, std::vector<std::string>{"Server on :" + std::to_string(port)});
  // It answers there, and what it prints reaches the agent's log.
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    auto res = net::httpRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/healthz", {}, {}, 1s);
    up = res && res->status == 200;
    if (!up) runUntil([&, until = std::chrono::steady_clock::now() + 25ms] { return std::chrono::steady_clock::now() > until; });
  }
  ASSERT_TRUE(up);
  // The certificate made before the launch is the one the coordinator serves.
  auto made = net::pemCertificateFingerprint(options_.workingDirectory + "/tarnwick.tls-cert.pem");
  ASSERT_TRUE(made) << made.error().message;
  auto served = net::httpRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/v1/tls", {}, {}, 5s);
  ASSERT_TRUE(served);
  EXPECT_NE(served->body.find(*made), std::string::npos) << served->body;
  EXPECT_TRUE(runUntil([&] { return logText().find("TarnwickServer: ") != std::string::npos; }));
  EXPECT_NE(logText().find("LocalServerRuntime.start binary=" + std::string(TARN_SERVER_BIN)), std::string::npos);

  run(r->stop());
  EXPECT_FALSE(r->running());
  EXPECT_TRUE(unexpected_.empty());
  EXPECT_NE(logText().find("LocalServerRuntime.stop finished pid="), std::string::npos);
  EXPECT_EQ(logText().find("LocalServerRuntime.stop kill"), std::string::npos);  // SIGTERM was enough
}

TEST_F(LocalServerRuntimeTest, ACoordinatorIgnoringSigtermIsKilledAfterTheGrace) {
  // An ignored signal stays ignored across exec.
  writeScript(dir_ / "stubborn", "trap '' TERM\necho ready\nexec sleep 60");
  options_.environment["TARNWICK_SERVER_PATH"] = (dir_ / "stubborn").string();
  auto r = make();
  run(r->start(18080, "t", recordStatus()));
  ASSERT_TRUE(runUntil([&] { return logText().find("TarnwickServer: ready") != std::string::npos; }));
  run(r->stop());
  std::string log = logText();
  EXPECT_NE(log.find("LocalServerRuntime.stop terminate pid="), std::string::npos);
  EXPECT_NE(log.find("LocalServerRuntime.stop kill pid="), std::string::npos);
  EXPECT_NE(log.find(" code=9"), std::string::npos);
  EXPECT_TRUE(unexpected_.empty());  // a stop is not a crash
}

TEST_F(LocalServerRuntimeTest, AnExitNobodyAskedForIsReportedOnceWithItsStatus) {
  writeScript(dir_ / "crash", "exit 3");
  options_.environment["TARNWICK_SERVER_PATH"] = (dir_ / "crash").string();
  auto r = make();
  run(r->start(18080, "t", recordStatus()));
  ASSERT_TRUE(runUntil([&] { return !unexpected_.empty(); }));
  EXPECT_EQ(unexpected_, std::vector<int>{3});
  EXPECT_EQ(statuses_.back(), "Server stopped (3)");
  EXPECT_FALSE(r->running());
  EXPECT_NE(logText().find("LocalServerRuntime.termination pid="), std::string::npos);

  // No program at all: said so, nothing started.
  options_.environment["TARNWICK_SERVER_PATH"] = (dir_ / "missing").string();
  options_.executablePath = (dir_ / "bin" / "TarnwickMacAgent").string();
  auto bare = make();
  statuses_.clear();
  run(bare->start(18080, "t", recordStatus()));
  EXPECT_EQ(statuses_, std::vector<std::string>{"Bundled server not found"});
  EXPECT_FALSE(bare->running());
}

TEST_F(LocalServerRuntimeTest, ProgramSearchTakesTheFirstExecutableInOrder) {
  fs::path agent = dir_ / "prefix" / "bin" / "TarnwickMacAgent";
  options_.executablePath = agent.string();
  options_.installedServerPath = (dir_ / "installed" / "tarnwick-server").string();
  options_.repoRoot = (dir_ / "repo").string();
  // From last to first: each one found wins over those before it in this list.
  const fs::path candidates[] = {
      dir_ / "repo" / "server" / "tarnwick-server",
      dir_ / "installed" / "tarnwick-server",
      dir_ / "prefix" / "libexec" / "ostrel" / "tarnwick-server",
      dir_ / "prefix" / "bin" / "tarnwick-server",
  };
  EXPECT_EQ(make()->resolveServerBinaryPath(), std::nullopt);
  for (const auto& c : candidates) {
    writeScript(c, "exit 0");
    EXPECT_EQ(make()->resolveServerBinaryPath(), c.string());
  }
  // Not executable: passed over.
  fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "x";
  options_.environment["TARNWICK_SERVER_PATH"] = plain.string();
  EXPECT_EQ(make()->resolveServerBinaryPath(), candidates[3].string());
  writeScript(dir_ / "named", "exit 0");
  options_.environment["TARNWICK_SERVER_PATH"] = (dir_ / "named").string();
  EXPECT_EQ(make()->resolveServerBinaryPath(), (dir_ / "named").string());
}

TEST_F(LocalServerRuntimeTest, CoordinatorEnvironment) {
  options_.environment["TARNWICK_SHARED_TOKEN"] = "inherited-secret";
  options_.environment["OSTREL_PUSH_RELAY_URL"] = "https://relay.example.invalid/base";
  auto env = make()->serverEnvironment(8081, "tok", "/w");
  EXPECT_EQ(env["TARNWICK_SERVER_PORT"], "8081");
  EXPECT_EQ(env["TARNWICK_SHARED_TOKEN"], "tok");
  EXPECT_EQ(env["TARNWICK_ALLOW_INSECURE_NONLOCAL"], "1");
  EXPECT_EQ(env["TARNWICK_TLS"], "auto");
  EXPECT_EQ(env["TARNWICK_SERVER_THREADS"], "1");
  EXPECT_EQ(env["OSTREL_PUSH_RELAY_URL"], "https://relay.example.invalid/base");  // passed through unchanged
  EXPECT_EQ(env["OSTREL_PUSH_RELAY_INSTALL_PATH"], "/w/push-relay-install.json");

  // Blank relay: the build's default, or none at all; no folder, no default install path;
  // TLS required drops the plain-text allowance.
  options_.environment["OSTREL_PUSH_RELAY_URL"] = "  ";
  options_.defaultPushRelayURL = "https://push.example.invalid";
  options_.requireTLS = true;
  options_.environment["TARNWICK_SERVER_THREADS"] = "4";
  env = make()->serverEnvironment(8080, "tok", "");
  EXPECT_EQ(env["TARNWICK_SERVER_THREADS"], "4");  // the user's choice stands
  EXPECT_EQ(env["OSTREL_PUSH_RELAY_URL"], "https://push.example.invalid");
  EXPECT_EQ(env.count("OSTREL_PUSH_RELAY_INSTALL_PATH"), 0u);
  EXPECT_EQ(env.count("TARNWICK_ALLOW_INSECURE_NONLOCAL"), 0u);
  options_.defaultPushRelayURL.clear();
  env = make()->serverEnvironment(8080, "tok", "");
  EXPECT_EQ(env.count("OSTREL_PUSH_RELAY_URL"), 0u);
}

}  // namespace
}  // namespace tarn::agent
