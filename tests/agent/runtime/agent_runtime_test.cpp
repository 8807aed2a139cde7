#include "agent/runtime/agent_runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/exec/shell_environment.h"
#include "common/files.h"
#include "common/ids.h"
#include "net/http_server.h"

namespace tarn::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kWait = 10s;

// Plays the coordinator's side of "/v1/ws/agent": keeps what the agent sends, sends commands.
class FakeCoordinator {
 public:
  explicit FakeCoordinator(asio::io_context& io) {
    net::Router router;
    router.handle("/v1/ws/agent", [this](net::Exchange& ex) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu_);
        lastQuery_ = ex.request().rawQuery;
        lastAuth_ = ex.request().headers.get("Authorization");
        lastAgentSecret_ = ex.request().headers.get("X-Tarnwick-Agent-Secret");
      }
      auto ws = co_await ex.acceptWebSocket(64u << 20);
      if (!ws) co_return;
      {
        std::lock_guard lock(mu_);
        ws_ = ws;
        ++connections_;
      }
      // As the coordinator does, the connection's first frame greets the agent.
      (void)co_await ws->write(R"({"type":"agent.hello","payload":{"agentId":"agent-1"}})");
      cv_.notify_all();
      for (;;) {
        auto msg = co_await ws->read();
        if (!msg) break;
        auto parsed = parseJSON(msg->data);
        std::lock_guard lock(mu_);
        received_.push_back(parsed && parsed->is_object() ? parsed->as_object() : json::object{{"raw", msg->data}});
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      if (ws_ == ws) ws_.reset();
      cv_.notify_all();
    });
    server_ = std::make_unique<net::HttpServer>(io, std::move(router));
    EXPECT_TRUE(server_->listen("127.0.0.1:0"));
    server_->start();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  // The next message of this type (others before it are skipped), or nullopt.
  std::optional<json::object> expect(const std::string& type, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (!received_.empty()) {
        auto msg = std::move(received_.front());
        received_.pop_front();
        if (msg["type"] == json::value(type)) return msg;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && received_.empty()) return std::nullopt;
    }
  }
  // The next message whatever its type.
  std::optional<json::object> next(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !received_.empty(); })) return std::nullopt;
    auto msg = std::move(received_.front());
    received_.pop_front();
    return msg;
  }

  bool waitConnections(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return connections_ >= n && ws_ != nullptr; });
  }
  bool waitDisconnected() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return ws_ == nullptr; });
  }

  void send(asio::io_context& io, std::string text) {
    std::shared_ptr<net::WebSocket> ws;
    {
      std::lock_guard lock(mu_);
      ws = ws_;
    }
    ASSERT_TRUE(ws);
    auto done = asio::co_spawn(
        io, [ws, text]() -> asio::awaitable<bool> { co_return co_await ws->write(text); }, asio::use_future);
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    ASSERT_TRUE(done.get());
  }
  void send(asio::io_context& io, const json::object& command) { send(io, toJSON(command)); }

  void closeSocket(asio::io_context& io) {
    std::shared_ptr<net::WebSocket> ws;
    {
      std::lock_guard lock(mu_);
      ws = ws_;
    }
    if (!ws) return;
    auto done = asio::co_spawn(io, [ws]() -> asio::awaitable<void> { co_await ws->close(); }, asio::use_future);
    done.wait_for(kWait);
  }

  std::string lastQuery() {
    std::lock_guard lock(mu_);
    return lastQuery_;
  }
  std::string lastAuth() {
    std::lock_guard lock(mu_);
    return lastAuth_;
  }
  std::string lastAgentSecret() {
    std::lock_guard lock(mu_);
    return lastAgentSecret_;
  }

 private:
  std::unique_ptr<net::HttpServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json::object> received_;
  std::shared_ptr<net::WebSocket> ws_;
  int connections_ = 0;
  std::string lastQuery_, lastAuth_, lastAgentSecret_;
};

// A coordinator that takes the agent's upgrade and then never reads again, so the agent's
// messages and pings go unanswered. With `closeFirst` it sends a close frame first and never
// finishes the closing handshake: no answer, no end of stream.
class MuteCoordinator {
 public:
  MuteCoordinator(asio::io_context& io, bool closeFirst) : st_(std::make_shared<State>(io)) {
    tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    st_->acceptor.open(ep.protocol());
    st_->acceptor.bind(ep);
    st_->acceptor.listen();
    port_ = st_->acceptor.local_endpoint().port();
    asio::co_spawn(io, acceptLoop(st_, closeFirst), asio::detached);
  }
  ~MuteCoordinator() {
    asio::post(st_->acceptor.get_executor(), [st = st_] {
      boost::system::error_code ignored;
      st->acceptor.close(ignored);
      for (auto& ws : st->held) ws->next_layer().close(ignored);
    });
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // True once `n` upgrades were taken.
  bool waitConnections(int n) {
    std::unique_lock lock(st_->mu);
    return st_->cv.wait_for(lock, kWait, [&] { return st_->upgrades >= n; });
  }

 private:
  using Ws = websocket::stream<tcp::socket>;
  struct State {
    explicit State(asio::io_context& io) : acceptor(io) {}
    tcp::acceptor acceptor;
    std::vector<std::shared_ptr<Ws>> held;  // on the loop only
    std::mutex mu;
    std::condition_variable cv;
    int upgrades = 0;
  };

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> st, bool closeFirst) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(tuple);
      if (ec) co_return;
      auto ws = std::make_shared<Ws>(std::move(sock));
      auto [aec] = co_await ws->async_accept(tuple);
      if (aec) continue;
      if (closeFirst) {
        // A close frame, code 1000, written past the WebSocket layer so that nothing waits
        // for its answer.
        static const unsigned char frame[] = {0x88, 0x02, 0x03, 0xE8};
        auto [wec, n] = co_await asio::async_write(ws->next_layer(), asio::buffer(frame), tuple);
        if (wec) continue;
      }
      st->held.push_back(ws);
      {
        std::lock_guard lock(st->mu);
        ++st->upgrades;
      }
      st->cv.notify_all();
    }
  }

  std::shared_ptr<State> st_;
  unsigned short port_ = 0;
};

class FakeServices : public RuntimeServices {
 public:
  explicit FakeServices(std::string serverURL, std::string repoRoot)
      : url_(std::move(serverURL)), repoRoot_(std::move(repoRoot)),
        resolver_(ResolverContext{
            .loadProfile = [this] { return loadProfile(); },
            .storedCodexModel = [] { return std::optional<std::string>(); },
            .getenv = [](std::string_view) { return std::optional<std::string>(); },
            .tempDir = "/tmp",
            .diag = [](std::string_view) {},
        }) {}

  std::string serverURL() override { return url_; }
  std::string token() override { return "tok"; }
  std::string agentSecret() override { return "own-secret"; }
  std::string agentId() override { return "agent-1"; }
  AgentProfile loadProfile() override {
    AgentProfile p;
    p.profileId = "ios-local";
    p.repoRoot = repoRoot_;
    p.buildTemplate = buildTemplate;
    p.actions = {"build_ios", "ai_task", "chat", "shell", "terminal_session"};
    p.projects = {repoRoot_};
    p.createProjectRoot = repoRoot_;
    p.chatSystems = {"codex", "claude"};
    return p;
  }
  asio::awaitable<bool> codexAvailable(std::optional<std::string>) override { co_return false; }
  asio::awaitable<bool> claudeAvailable() override { co_return claudeFound; }
  AgentResult<std::string> addProject(const std::string& path) override {
    return agentFail(0, "Project folder does not exist or is not a directory: " + path);
  }
  void registerManagedProjectIfPresent(std::string_view output) override {
    std::lock_guard lock(mu);
    managedOutputs.emplace_back(output);
  }
  const ExecutionResolver& resolver() override { return resolver_; }
  EnvironmentMap childEnvironment() override {
    EnvironmentMap own = ShellEnvironment::current();
    for (const auto& [k, v] : agentEnvironment) own[k] = v;
    EnvironmentMap env = ShellEnvironment::withCLIPath(own);
    if (!toolDir.empty()) env["PATH"] = toolDir + ":" + env["PATH"];
    return env;
  }
  std::string tempDir() override { return toolDir.empty() ? "/tmp" : toolDir; }
  void diag(std::string_view line) override {
    std::lock_guard lock(mu);
    diags.emplace_back(line);
  }
  void startPower(std::function<void(json::object)>) override {}
  void stopPower() override {}
  json::object powerStatusPayload() override { return {{"desiredMode", "while_working"}}; }
  asio::awaitable<json::object> heartbeatPowerStatus() override { co_return powerStatusPayload(); }
  void setKeepAwakeMode(const std::optional<std::string>& mode) override {
    std::lock_guard lock(mu);
    modes.push_back(mode.value_or("<none>"));
  }
  void beginActivity(const std::string& r) override {
    std::lock_guard lock(mu);
    activities.push_back("+" + r);
  }
  void endActivity(const std::string& r) override {
    std::lock_guard lock(mu);
    activities.push_back("-" + r);
  }

  std::mutex mu;
  std::vector<std::string> diags, modes, activities, managedOutputs;
  // Stand-in AI tools found first on the children's PATH; also the temporary folder.
  std::string toolDir;
  // Set in the agent's own environment, before it is made the children's.
  EnvironmentMap agentEnvironment;
  std::string buildTemplate = "./deploy.sh {{projectArg}} --no-password";
  bool claudeFound = true;

 private:
  std::string url_, repoRoot_;
  ExecutionResolver resolver_;
};

class AgentRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    coordinator_ = std::make_unique<FakeCoordinator>(io_);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (runtime_) onLoop([&] { runtime_->stop(); });
    // The loop stops before the fakes go: its handlers use them.
    work_.reset();
    io_.stop();
    thread_.join();
    runtime_.reset();
    coordinator_.reset();
    fs::remove_all(dir_);
  }

  // Starts the agent against the fake coordinator, or against `serverURL` without waiting.
  void startAgent(AgentRuntimeOptions options = {}, std::optional<std::string> serverURL = {}) {
    services_ = std::make_shared<FakeServices>(serverURL.value_or(coordinator_->url()), dir_);
    options.reconnectInitial = 20ms;
    options.reconnectMax = 100ms;
    runtime_ = std::make_shared<AgentRuntime>(io_.get_executor(), services_, options);
    runtime_->setOnStatus([this](const std::string& s) {
      std::lock_guard lock(statusMu_);
      statuses_.push_back(s);
    });
    onLoop([&] { runtime_->start(); });
    if (serverURL) return;
    ASSERT_TRUE(coordinator_->waitConnections(1));
    ASSERT_TRUE(coordinator_->expect("agent.register"));
  }

  template <class F>
  void onLoop(F f) {
    auto done = asio::post(io_, asio::use_future(std::move(f)));
    done.wait();
  }

  void assign(const std::string& taskId, json::object payload) {
    coordinator_->send(io_, json::object{{"type", "task.assign"}, {"taskId", taskId}, {"payload", std::move(payload)}});
  }

  std::vector<std::string> statuses() {
    std::lock_guard lock(statusMu_);
    return statuses_;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::string dir_;
  std::unique_ptr<FakeCoordinator> coordinator_;
  std::shared_ptr<FakeServices> services_;
  std::shared_ptr<AgentRuntime> runtime_;
  std::mutex statusMu_;
  std::vector<std::string> statuses_;
};

TEST(AgentSocketURL, SchemePathAndQueryAreReplaced) {
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/v1/ws/agent?agentId=a%20b"},
      {"https://example.test/base?x=1#frag", "wss://example.test/v1/ws/agent?agentId=a%20b"},
      {"ftp://h:1/p", "ws://h:1/v1/ws/agent?agentId=a%20b"},
  };
  for (const auto& c : cases) {
    auto url = agentSocketURL(c.server, "a b");
    ASSERT_TRUE(url) << c.server;
    EXPECT_EQ(*url, c.want);
  }
  EXPECT_FALSE(agentSocketURL("not a url", "a"));
  // A pinned coordinator is reached over TLS even when its URL says http.
  EXPECT_EQ(agentSocketURL("http://192.168.1.9:8080", "a", true).value_or(""),
            "wss://192.168.1.9:8080/v1/ws/agent?agentId=a");
}

TEST_F(AgentRuntimeTest, RegistersOnceForEachHello) {
  startAgent();  // took the register answering the connection's hello
  EXPECT_EQ(coordinator_->lastQuery(), "agentId=agent-1");
  EXPECT_EQ(coordinator_->lastAuth(), "Bearer tok");
  EXPECT_EQ(coordinator_->lastAgentSecret(), "own-secret");
  // Nothing else was sent at the start: the next message answers this command.
  coordinator_->send(io_, R"({"type":"task.assign","taskId":"t0"})");
  auto answer = coordinator_->next();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["type"], json::value("task.failed"));

  coordinator_->send(io_, R"({"type":"agent.hello"})");
  auto reg = coordinator_->expect("agent.register");
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)["profiles"], json::array{"ios-local"});
  EXPECT_EQ((*reg)["taskKinds"].as_array().size(), 5u);
  EXPECT_EQ((*reg)["supportsApproval"], json::value(true));
  EXPECT_EQ((*reg)["status"].as_object().at("desiredMode"), json::value("while_working"));
  EXPECT_EQ((*reg)["currentTaskId"], json::value(""));
  EXPECT_THAT(statuses(), ::testing::Contains("Ready: agent-1"));
}

TEST_F(AgentRuntimeTest, RegisterNamesTheTaskStillRunning) {
  startAgent();
  assign("t1", {{"action", "shell"}, {"projectPath", dir_}, {"command", "sleep 30"}});
  ASSERT_TRUE(coordinator_->expect("task.started"));
  coordinator_->send(io_, R"({"type":"agent.projects.refresh"})");
  auto reg = coordinator_->expect("agent.register");
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)["currentTaskId"], json::value("t1"));
}

TEST_F(AgentRuntimeTest, StoppedStaysTheLastStatusWhenTheStoppedTaskEndsAfter) {
  startAgent();
  assign("t1", {{"action", "shell"}, {"projectPath", dir_}, {"command", "trap 'sleep 0.2; exit 3' TERM; sleep 30 & wait"}});
  ASSERT_TRUE(coordinator_->expect("task.started"));
  onLoop([&] { runtime_->stop(); });
  // The stopped command's end is handled after the stop; it must not say "Ready" again.
  auto ended = [&] {
    std::lock_guard lock(services_->mu);
    return std::find(services_->activities.begin(), services_->activities.end(), "-task:t1") !=
           services_->activities.end();
  };
  for (auto deadline = std::chrono::steady_clock::now() + kWait; !ended() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ended());
  onLoop([] {});  // whatever the end posted has run
  ASSERT_FALSE(statuses().empty());
  EXPECT_EQ(statuses().back(), "Stopped");
}

TEST_F(AgentRuntimeTest, AssignWithoutTaskIdIsIgnoredAndWithoutPayloadFailsResolution) {
  startAgent();
  coordinator_->send(io_, R"({"type":"task.assign","payload":{}})");
  coordinator_->send(io_, R"({"type":"task.assign","taskId":"t1"})");
  auto first = coordinator_->next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["type"], json::value("task.failed"));
  EXPECT_EQ((*first)["taskId"], json::value("t1"));
  EXPECT_EQ((*first)["errorCode"], json::value("AGENT_CONFIG_INVALID"));
  EXPECT_EQ((*first)["error"], json::value("Missing projectPath"));
  EXPECT_EQ((*first)["exitCode"], json::value(1));
}

// A task's lines arrive in order before its end: one per message, and once the coordinator's
// hello names "task.log.lines", those that waited leave together.
TEST_F(AgentRuntimeTest, ShellOutputArrivesInOrderBeforeTheExitReport) {
  startAgent();
  // `together` counts the messages that carried more than one line.
  auto run = [&](const std::string& taskId, std::size_t& together) {
    assign(taskId, {{"action", "shell"}, {"projectPath", dir_}, {"command", "seq 1 20000; echo oops >&2; exit 0"}});
    ASSERT_TRUE(coordinator_->expect("task.started"));
    int expected = 1;
    bool sawStderr = false;
    together = 0;
    for (;;) {
      auto msg = coordinator_->next();
      ASSERT_TRUE(msg);
      auto type = (*msg)["type"].as_string();
      if (type == "task.finished") break;
      ASSERT_EQ(type, "task.log") << toJSON(*msg);
      std::vector<std::string> lines;
      if (auto* many = msg->if_contains("lines")) {
        for (const auto& l : many->as_array()) lines.emplace_back(l.as_string());
        if (lines.size() > 1) ++together;
      } else {
        lines.emplace_back((*msg)["line"].as_string());
      }
      for (const auto& line : lines) {
        if (line.starts_with("workspace.resolve")) continue;
        if (line == "oops") {
          sawStderr = true;
          continue;
        }
        ASSERT_EQ(line, std::to_string(expected)) << "out of order";
        ++expected;
      }
    }
    EXPECT_EQ(expected, 20001);
    EXPECT_TRUE(sawStderr);
  };
  std::size_t together = 0;
  run("t1", together);
  if (HasFatalFailure()) return;
  EXPECT_EQ(together, 0u);

  coordinator_->send(io_, R"({"type":"agent.hello","payload":{"features":["task.log.lines"]}})");
  ASSERT_TRUE(coordinator_->expect("agent.register"));
  run("t2", together);
  if (HasFatalFailure()) return;
  EXPECT_GT(together, 0u);
  std::lock_guard lock(services_->mu);
  EXPECT_THAT(services_->activities, ::testing::ElementsAre("+task:t1", "-task:t1", "+task:t2", "-task:t2"));
}

TEST_F(AgentRuntimeTest, ShellTaskInTheNewProjectFolderRegistersAgainAfterSuccessOnly) {
  startAgent();
  // The project-creation folder is the fake profile's repository root.
  assign("t1", {{"action", "shell"}, {"projectPath", dir_}, {"command", "echo __QUISTERAL_SUCCESS__/x/new; exit 1"}});
  ASSERT_TRUE(coordinator_->expect("task.failed"));
  assign("t2", {{"action", "shell"}, {"projectPath", dir_}, {"command", "echo __QUISTERAL_SUCCESS__/x/new"}});
  ASSERT_TRUE(coordinator_->expect("task.finished"));
  ASSERT_TRUE(coordinator_->expect("agent.register"));
  std::lock_guard lock(services_->mu);
  ASSERT_EQ(services_->managedOutputs.size(), 1u);
  EXPECT_THAT(services_->managedOutputs[0], HasSubstr("__QUISTERAL_SUCCESS__/x/new"));
}

TEST_F(AgentRuntimeTest, BusyRefusalCancelAndTimeout) {
  startAgent();
  assign("t1", {{"action", "shell"}, {"projectPath", dir_}, {"command", "sleep 30"}});
  ASSERT_TRUE(coordinator_->expect("task.started"));
  assign("t2", {{"action", "shell"}, {"projectPath", dir_}, {"command", "true"}});
  auto busy = coordinator_->expect("task.failed");
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["taskId"], json::value("t2"));
  EXPECT_EQ((*busy)["errorCode"], json::value("AGENT_BUSY"));
  // A cancel for another task changes nothing.
  coordinator_->send(io_, json::object{{"type", "task.cancel"}, {"taskId", "t2"}});
  coordinator_->send(io_, json::object{{"type", "task.cancel"}, {"taskId", "t1"}});
  auto cancelled = coordinator_->next();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["type"], json::value("task.cancelled"));
  EXPECT_EQ((*cancelled)["taskId"], json::value("t1"));
  EXPECT_EQ((*cancelled)["exitCode"], json::value(130));
  auto failed = coordinator_->expect("task.failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["exitCode"], json::value(SIGTERM));
  EXPECT_EQ((*failed)["errorCode"], json::value("COMMAND_EXIT_NONZERO"));

  // A time limit ends the task the same way.
  assign("t3", {{"action", "shell"}, {"projectPath", dir_}, {"command", "sleep 30"}, {"timeoutSec", 1}});
  ASSERT_TRUE(coordinator_->expect("task.started"));
  auto timedOut = coordinator_->expect("task.cancelled");
  ASSERT_TRUE(timedOut);
  EXPECT_EQ((*timedOut)["taskId"], json::value("t3"));
  ASSERT_TRUE(coordinator_->expect("task.failed"));
}

// The task heartbeat sleeps while the agent is idle; each task that starts must wake it,
// the first after connecting and the next after an idle stretch alike.
TEST_F(AgentRuntimeTest, TaskHeartbeatsResumeForEachTaskAfterIdle) {
  AgentRuntimeOptions options;
  options.taskHeartbeat = 20ms;
  options.agentHeartbeat = std::chrono::hours(1);
  startAgent(options);
  for (const char* id : {"t1", "t2"}) {
    SCOPED_TRACE(id);
    assign(id, {{"action", "shell"}, {"projectPath", dir_}, {"command", "sleep 30"}});
    ASSERT_TRUE(coordinator_->expect("task.started"));
    auto beat = coordinator_->expect("task.heartbeat");
    ASSERT_TRUE(beat);
    EXPECT_EQ((*beat)["taskId"], json::value(id));
    coordinator_->send(io_, json::object{{"type", "task.cancel"}, {"taskId", id}});
    ASSERT_TRUE(coordinator_->expect("task.failed"));
  }
}

TEST_F(AgentRuntimeTest, BadFrameEndsTheConnectionAndTheAgentComesBack) {
  startAgent();
  coordinator_->send(io_, "this is not JSON");
  ASSERT_TRUE(coordinator_->waitConnections(2));
  ASSERT_TRUE(coordinator_->expect("agent.register"));
  auto seen = statuses();
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& s) { return s.starts_with("Disconnected: "); }));
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& s) { return s.starts_with("Reconnect in "); }));
}

// A coordinator that stops answering, or leaves a close unfinished, is given up on and the
// agent connects again.
TEST_F(AgentRuntimeTest, SilentCoordinatorOrUnfinishedCloseIsDroppedAndTheAgentReconnects) {
  struct Case {
    const char* name;
    bool closeFirst;
    std::chrono::milliseconds idle;
  } cases[] = {
      {"answers nothing", false, 200ms},
      // The silence limit stays long here: only the close's own limit may end it.
      {"never finishes the close", true, std::chrono::hours(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MuteCoordinator mute(io_, c.closeFirst);
    AgentRuntimeOptions options;
    options.idleTimeout = c.idle;
    options.closeTimeout = 100ms;
    startAgent(options, mute.url());
    ASSERT_TRUE(mute.waitConnections(1));
    EXPECT_TRUE(mute.waitConnections(2)) << "the agent never reconnected";
    onLoop([&] { runtime_->stop(); });
    runtime_.reset();
  }
}

TEST_F(AgentRuntimeTest, LostConnectionTerminatesTheRunningProcess) {
  startAgent();
  std::string pidFile = dir_ + "/pid";
  assign("t1", {{"action", "shell"}, {"projectPath", dir_}, {"command", "echo $$ > pid; exec sleep 30"}});
  ASSERT_TRUE(coordinator_->expect("task.started"));
  pid_t pid = 0;
  for (int i = 0; i < 1000 && pid == 0; ++i) {
    std::ifstream in(pidFile);
    in >> pid;
    if (pid == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(pid, 0);
  coordinator_->closeSocket(io_);
  ASSERT_TRUE(coordinator_->waitConnections(2));
  ASSERT_TRUE(coordinator_->expect("agent.register"));
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  bool idle = false;
  onLoop([&] { idle = !runtime_->currentTaskId(); });
  EXPECT_TRUE(idle);
}

TEST_F(AgentRuntimeTest, KeepAwakeModeIsPassedOnAndUnknownCommandsAreHarmless) {
  startAgent();
  coordinator_->send(io_, R"({"type":"agent.keep_awake.set","payload":{"mode":"always_ready"}})");
  coordinator_->send(io_, R"({"type":"agent.keep_awake.set","payload":{"mode":3}})");
  coordinator_->send(io_, R"({"type":"terminal.open","payload":{}})");
  coordinator_->send(io_, R"({"type":"something.new"})");
  coordinator_->send(io_, R"({"type":"agent.projects.refresh"})");
  ASSERT_TRUE(coordinator_->expect("agent.register"));
  std::lock_guard lock(services_->mu);
  EXPECT_THAT(services_->modes, ::testing::ElementsAre("always_ready", "<none>"));
}

// A stand-in for an AI tool: a shell script on the children's PATH.
void writeTool(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

TEST_F(AgentRuntimeTest, ChatTurnStreamsChunksThenTheFinalAnswerThenTheEnd) {
  startAgent();
  services_->toolDir = dir_;
  // Two messages of one turn, the second longer than a plain task's line, and a warning.
  std::string longText(100 * 1024, 'x');
  std::ofstream(dir_ + "/events.jsonl")
      << R"({"type":"system","subtype":"init"})" "\n"
      << R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Looking."}]}})" "\n"
      << R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{}}]}})" "\n"
      << R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"rejected by user"}]}})" "\n"
      << R"({"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":")" << longText << R"("}]}})" "\n"
      << R"({"type":"result","result":")" << longText << R"("})";
  writeTool(dir_ + "/claude", "echo careful >&2\ncat \"" + dir_ + "/events.jsonl\"\n");
  assign("c1", {{"action", "chat"}, {"projectPath", dir_}, {"system", "claude"}, {"approvalMode", "none"},
                {"prompt", "hi"}, {"conversationId", "conv"}});
  ASSERT_TRUE(coordinator_->expect("task.started"));
  std::vector<std::string> seen;
  std::string chunks, logs;
  for (;;) {
    auto msg = coordinator_->next();
    ASSERT_TRUE(msg) << ::testing::PrintToString(seen);
    std::string type((*msg)["type"].as_string());
    seen.push_back(type);
    if (type == "task.chat.chunk") {
      EXPECT_EQ((*msg)["conversationId"], json::value("conv"));
      chunks += (*msg)["chunk"].as_string();
    }
    if (type == "task.log") logs += std::string((*msg)["line"].as_string()) + "\n";
    if (type == "task.chat.final") {
      EXPECT_EQ((*msg)["text"], json::value(longText));
      EXPECT_EQ((*msg)["conversationId"], json::value("conv"));
    }
    if (type == "task.finished" || type == "task.failed") break;
  }
  EXPECT_EQ(chunks, "Looking.\n\n" + longText);
  EXPECT_THAT(logs, HasSubstr("careful\n"));
  EXPECT_THAT(logs, HasSubstr("[tool.error] Bash: rejected by user\n"));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2], "task.chat.final");
  EXPECT_EQ(seen.back(), "task.finished");

  // The session now exists: the next turn resumes it.
  assign("c2", {{"action", "chat"}, {"projectPath", dir_}, {"system", "claude"}, {"approvalMode", "none"},
                {"prompt", "again"}, {"conversationId", "conv"}});
  ASSERT_TRUE(coordinator_->expect("task.finished"));
  std::lock_guard lock(services_->mu);
  EXPECT_THAT(services_->diags,
              ::testing::Contains(StartsWith("task.assign resolved chat workingDir=" + dir_ + " shell=claude --resume ")));
}

TEST_F(AgentRuntimeTest, ChatFailuresAreReportedToTheChatFirst) {
  startAgent();
  services_->toolDir = dir_;
  writeTool(dir_ + "/codex", "echo 'Error: Not logged in. Run `codex login` or set CODEX_API_KEY.' >&2\nexit 1\n");
  writeTool(dir_ + "/claude", "echo 'Not logged in · Please run /login' >&2\nexit 1\n");
  struct Case {
    const char* system;
    const char* errorCode;
  } cases[] = {{"codex", "codex_not_authenticated"}, {"claude", "COMMAND_EXIT_NONZERO"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    assign(c.system, {{"action", "chat"}, {"projectPath", dir_}, {"system", c.system}, {"approvalMode", "none"},
                      {"prompt", "hi"}, {"conversationId", "conv"}});
    auto chatError = coordinator_->expect("task.chat.error");
    ASSERT_TRUE(chatError);
    EXPECT_EQ((*chatError)["errorCode"], json::value(c.errorCode));
    auto failed = coordinator_->next();
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["type"], json::value("task.failed"));
    EXPECT_EQ((*failed)["errorCode"], json::value(c.errorCode));
    EXPECT_EQ((*failed)["error"], (*chatError)["message"]);
    EXPECT_EQ((*failed)["exitCode"], json::value(1));
  }

  // Asking the phone through the approver needs the approver.
  assign("c3", {{"action", "chat"}, {"projectPath", dir_}, {"system", "claude"}, {"approvalMode", "on_request"},
                {"prompt", "hi"}});
  auto refused = coordinator_->expect("task.failed");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["errorCode"], json::value("AGENT_CONFIG_INVALID"));
  EXPECT_EQ((*refused)["error"], json::value("PermitBroker is required for Claude approvalMode=on_request"));
}

TEST_F(AgentRuntimeTest, RegisterOffersOnlyTheChatToolsFound) {
  startAgent();
  // The fake's codex is never found.
  services_->claudeFound = true;
  coordinator_->send(io_, R"({"type":"agent.hello"})");
  auto reg = coordinator_->expect("agent.register");
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)["chatSystems"], json::array{"claude"});
  EXPECT_EQ((*reg)["codexAvailable"], json::value(false));
  services_->claudeFound = false;
  coordinator_->send(io_, R"({"type":"agent.hello"})");
  reg = coordinator_->expect("agent.register");
  ASSERT_TRUE(reg);
  EXPECT_EQ((*reg)["chatSystems"], json::array{});
}

// The token that lets the agent in stays with the agent: a task that prints its whole
// environment shows no trace of it.
TEST_F(AgentRuntimeTest, TasksNeverInheritTheSharedToken) {
  startAgent();
  services_->agentEnvironment["TARNWICK_SHARED_TOKEN"] = "secret-token-value";
  assign("t1", {{"action", "shell"}, {"projectPath", dir_}, {"command", "env; echo env-done"}});
  std::string logs;
  for (;;) {
    auto msg = coordinator_->next();
    ASSERT_TRUE(msg);
    std::string type((*msg)["type"].as_string());
    if (type == "task.log") logs += std::string((*msg)["line"].as_string()) + "\n";
    if (type == "task.finished" || type == "task.failed") break;
  }
  EXPECT_THAT(logs, HasSubstr("env-done"));
  EXPECT_THAT(logs, HasSubstr("ZDOTDIR=/var/empty"));
  EXPECT_THAT(logs, ::testing::Not(HasSubstr("secret-token-value")));
  EXPECT_THAT(logs, ::testing::Not(HasSubstr("TARNWICK_SHARED_TOKEN")));
}

// A folder name with shell syntax in it, in a build template that quotes it in double
// quotes, reaches deploy.sh as one literal argument and runs nothing.
TEST_F(AgentRuntimeTest, DoubleQuotedProjectPlaceholderRunsNoShellFromTheFolderName) {
  startAgent();
  services_->buildTemplate = "./deploy.sh \"{{projectArg}}\" --no-password";
  std::ofstream(dir_ + "/deploy.sh") << "#!/bin/sh\nprintf 'arg=[%s] count=%s\\n' \"$1\" \"$#\"\n";
  fs::permissions(dir_ + "/deploy.sh", fs::perms::owner_all);
  const std::string name = "App$(touch pwned)`touch pwned2`;:>pwned3";
  assign("b1", {{"action", "build_ios"}, {"projectPath", name}});
  std::string logs;
  for (;;) {
    auto msg = coordinator_->next();
    ASSERT_TRUE(msg);
    std::string type((*msg)["type"].as_string());
    if (type == "task.log") logs += std::string((*msg)["line"].as_string()) + "\n";
    if (type == "task.finished" || type == "task.failed") {
      EXPECT_EQ(type, "task.finished") << logs;
      break;
    }
  }
  EXPECT_THAT(logs, HasSubstr("arg=[" + name + "] count=2\n"));
  for (const char* f : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(fs::exists(dir_ + "/" + f)) << f;
}

// Without the tool the chat says so in the task's error, not as a bare exit status.
TEST_F(AgentRuntimeTest, AMissingAIToolIsNamedInTheError) {
  for (const char* tool : {"claude", "codex"}) {
    if (std::system((std::string("PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin command -v ") +
                     tool + " >/dev/null 2>&1").c_str()) == 0) {
      GTEST_SKIP() << tool << " is installed here";
    }
  }
  startAgent();
  services_->agentEnvironment["PATH"] = "/usr/bin:/bin";
  for (const char* tool : {"claude", "codex"}) {
    SCOPED_TRACE(tool);
    assign(std::string("m-") + tool, {{"action", "chat"}, {"projectPath", dir_}, {"system", tool},
                                      {"approvalMode", "none"}, {"prompt", "hi"}, {"conversationId", "conv"}});
    auto chatError = coordinator_->expect("task.chat.error");
    ASSERT_TRUE(chatError);
    std::string want = std::string(tool) + " is not installed or not on PATH";
    EXPECT_EQ((*chatError)["message"], json::value(want));
    auto failed = coordinator_->expect("task.failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["error"], json::value(want));
    EXPECT_EQ((*failed)["exitCode"], json::value(127));
  }
  // An AI task that runs the tool directly says the same.
  assign("ai-1", {{"action", "ai_task"}, {"projectPath", dir_}, {"system", "claude"}, {"mode", "plan"},
                  {"prompt", "hi"}});
  auto failed = coordinator_->expect("task.failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"], json::value("claude is not installed or not on PATH"));
}

}  // namespace
}  // namespace tarn::agent

namespace tarn::agent {
namespace {

// A stand-in codex: edits file.txt in its folder when the prompt says EDIT and answers with
// the proposal JSON; NOAUTH fails as an unsigned codex does, GENERIC answers with a
// template sentence.
void writeStandInCodex(const std::string& dir) {
  writeTool(dir + "/codex",
            "for last; do :; done\n"
            "case \"$last\" in *NOAUTH*) echo 'unexpected status 401 Unauthorized: Missing bearer or basic "
            "authentication in header' >&2; exit 1;; esac\n"
            "case \"$last\" in *EDIT*) printf 'changed\\n' > file.txt;; esac\n"
            "resp='Changed the file.'\n"
            "case \"$last\" in *GENERIC*) resp='Proposed changes for the file';; esac\n"
            "printf '{\"type\":\"item.completed\",\"item\":{\"id\":\"i\",\"type\":\"agent_message\",\"text\":"
            "\"{\\\\\"response\\\\\":\\\\\"%s\\\\\",\\\\\"completion_draft\\\\\":\\\\\"\\\\\"}\"}}\\n' \"$resp\"\n");
}

TEST_F(AgentRuntimeTest, ProposalWaitEndsOnceWhateverEndsIt) {
  startAgent();
  services_->toolDir = dir_;
  writeStandInCodex(dir_);
  std::string project = dir_ + "/proj";
  fs::create_directories(project);
  std::ofstream(project + "/file.txt") << "original\n";
  auto proposal = [&](const std::string& id, const std::string& prompt) {
    assign(id, {{"action", "ai_task"}, {"projectPath", project}, {"system", "codex"}, {"mode", "apply"},
                {"approvalMode", "on_request"}, {"prompt", prompt}});
  };

  // The proposal copy is named after the task: ids are the coordinator's UUIDs.
  const std::string p1 = newUUID(), p2 = newUUID();
  // Cancelled while it waits: one "task.cancelled", nothing after it, the copy gone.
  proposal(p1, "EDIT please");
  auto awaiting = coordinator_->expect("task.awaiting_approval");
  ASSERT_TRUE(awaiting);
  EXPECT_EQ((*awaiting)["proposalFiles"], json::array{"file.txt"});
  EXPECT_EQ((*awaiting)["proposalCompletion"], json::value("Applied approved changes to file.txt."));
  proposal("busy", "EDIT");
  auto busy = coordinator_->expect("task.failed");
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)["taskId"], json::value("busy"));
  // A decision for another task leaves the wait alone.
  coordinator_->send(io_, json::object{{"type", "task.approval"}, {"taskId", "busy"}, {"payload", {{"decision", "approve"}}}});
  coordinator_->send(io_, json::object{{"type", "task.cancel"}, {"taskId", p1}});
  auto cancelled = coordinator_->next();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["type"], json::value("task.cancelled")) << toJSON(*cancelled);
  // A late decision finds no wait.
  coordinator_->send(io_, json::object{{"type", "task.approval"}, {"taskId", p1}, {"payload", {{"decision", "approve"}}}});

  // The agent is free again; "APPROVE" in any case approves.
  proposal(p2, "EDIT again");
  auto started = coordinator_->next();
  while (started && (*started)["type"] == json::value("task.log")) started = coordinator_->next();
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["type"], json::value("task.started")) << "after the cancel: " << toJSON(*started);
  EXPECT_EQ((*started)["taskId"], json::value(p2));
  ASSERT_TRUE(coordinator_->expect("task.awaiting_approval"));
  EXPECT_EQ(readFile(project + "/file.txt").value_or(""), "original\n");
  coordinator_->send(io_, json::object{{"type", "task.approval"}, {"taskId", p2}, {"payload", {{"decision", "APPROVE"}}}});
  auto finished = coordinator_->expect("task.finished");
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["taskId"], json::value(p2));
  EXPECT_EQ(readFile(project + "/file.txt").value_or(""), "changed\n");

  // Failures of the run and its answer, each with its code; none touches the project.
  struct Case {
    std::string prompt, approvalMode, type, errorCode;
  };
  for (const Case& c : std::vector<Case>{{"NOAUTH", "none", "task.failed", "codex_not_authenticated"},
                                         {"EDIT GENERIC", "none", "task.failed", "PROPOSAL_REASONING_MISSING"},
                                         {"nothing to change", "on_request", "task.finished", ""}}) {
    SCOPED_TRACE(c.prompt);
    std::ofstream(project + "/file.txt") << "kept\n";
    assign(newUUID(), {{"action", "ai_task"}, {"projectPath", project}, {"system", "codex"}, {"mode", "apply"},
                             {"approvalMode", c.approvalMode}, {"prompt", c.prompt}});
    std::optional<json::object> end;
    for (;;) {
      end = coordinator_->next();
      ASSERT_TRUE(end);
      std::string type((*end)["type"].as_string());
      EXPECT_NE(type, "task.awaiting_approval");
      if (type == "task.finished" || type == "task.failed") break;
    }
    EXPECT_EQ((*end)["type"], json::value(c.type));
    if (!c.errorCode.empty()) {
      EXPECT_EQ((*end)["errorCode"], json::value(c.errorCode));
    }
    EXPECT_EQ(readFile(project + "/file.txt").value_or(""), "kept\n");
  }
  // Every copy went with its task.
  ASSERT_TRUE(fs::exists(dir_ + "/tarnwick-proposals"));
  for (int i = 0; i < 200 && !fs::is_empty(dir_ + "/tarnwick-proposals"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::is_empty(dir_ + "/tarnwick-proposals"));
}

}  // namespace
}  // namespace tarn::agent
