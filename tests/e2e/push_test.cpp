// The coordinator with a push relay configured: its identity file, and what reaches the relay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <thread>

#include "common/files.h"
#include "harness.h"
#include "net/http_server.h"

using namespace tarn;
using namespace tarn::e2e;

namespace {

// Records what the coordinator sends; answers 200.
class Relay {
 public:
  struct Seen {
    std::string path, authorization;
    json::object body;
  };

  Relay() {
    net::Router router;
    router.handle("/", [this](net::Exchange& ex) -> net::asio::awaitable<void> {
      const auto& req = ex.request();
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.path, req.headers.get("Authorization"), parseObject(req.body)});
      }
      ex.response().status = 200;
      co_return;
    });
    server_ = std::make_unique<net::HttpServer>(io_, std::move(router));
    EXPECT_TRUE(server_->listen("127.0.0.1:0"));
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Relay() {
    work_.reset();
    io_.stop();
    thread_.join();
    server_.reset();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  std::vector<Seen> to(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<net::HttpServer> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace

TEST(PushRelay, IdentityPersistsAndNoticesReachTheRelay) {
  TempDir dir;
  Relay relay;
  std::string statePath = dir / "state.json";
  std::map<std::string, std::string> env{{"OSTREL_PUSH_RELAY_URL", " " + relay.url() + "/ "},
                                         {"TARNWICK_COORDINATOR_STATE_PATH", statePath}};
  auto server = std::make_unique<ServerProcess>(dir.path(), env);

  std::string identityPath = statePath + ".push-relay.json";
  struct stat st {};
  ASSERT_EQ(::stat(identityPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto identity = parseObject(*readFile(identityPath));
  std::string installId(identity["installId"].as_string());
  std::string bearer = "Bearer " + std::string(identity["installToken"].as_string());

  ScriptedAgent agent(*server, "mac");
  agent.registerWith({{"actions", json::array{"shell"}}, {"projects", json::array{"/p"}}});
  auto created = call("POST", server->base() + "/v1/tasks/build",
                      R"({"hostId":"host-1","agentId":"mac","projectPath":"/p","action":"shell","command":"make"})");
  ASSERT_EQ(created.status, 202u) << created.body;
  std::string taskId(parseObject(created.body)["taskId"].as_string());
  agent.expect("task.assign");
  agent.report("task.started", taskId);
  agent.report("task.failed", taskId, {{"exitCode", 2}, {"error", "boom"}});

  ASSERT_TRUE(eventually([&] { return !relay.to("/v1/events").empty(); }));
  auto events = relay.to("/v1/events");
  ASSERT_EQ(events.size(), 1u) << "only the failure is a notice";
  auto& e = events[0].body;
  EXPECT_EQ(e["type"], "task.failed");
  EXPECT_EQ(e["taskId"], taskId.c_str());
  EXPECT_EQ(e["hostId"], "host-1");
  EXPECT_EQ(e["installId"], installId.c_str());
  EXPECT_EQ(events[0].authorization, bearer);

  auto registered = call("POST", server->base() + "/v1/devices/register",
                         R"({"hostId":"host-1","agentId":"mac","deviceToken":"AB CD","environment":"prod","bundleId":"b"})");
  EXPECT_EQ(registered.status, 202u);
  EXPECT_EQ(registered.body, "{\"registered\":true,\"relayConfigured\":true}\n");
  ASSERT_EQ(relay.to("/v1/devices/register").size(), 1u);
  EXPECT_EQ(relay.to("/v1/devices/register")[0].body["deviceToken"], "abcd");
  EXPECT_EQ(relay.to("/v1/installs/register").size(), 1u);

  // A restarted coordinator registers again, as the same install.
  agent.close();
  EXPECT_EQ(server->stop(SIGTERM), 0);
  server = std::make_unique<ServerProcess>(dir.path(), env);
  EXPECT_EQ(call("POST", server->base() + "/v1/devices/register",
                 R"({"hostId":"h","agentId":"mac","deviceToken":"ab","environment":"sandbox","bundleId":"b"})")
                .status,
            202u);
  auto installs = relay.to("/v1/installs/register");
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_EQ(installs[1].body["installId"], installId.c_str());
  EXPECT_EQ(installs[1].body, installs[0].body);
  EXPECT_EQ(server->stop(SIGTERM), 0);
}
