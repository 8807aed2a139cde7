// Who may connect as an agent when phones and agents share one token: a real server
// in-process, agents and phones on loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <thread>

#include "common/ids.h"
#include "net/async_ws_client.h"
#include "net/http_server.h"
#include "net/ws_client.h"
#include "server/app.h"

using namespace tarn;
using namespace tarn::server;
using namespace std::chrono_literals;

namespace {

constexpr const char* kShared = "shared-token";

class AgentTakeover : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tarn-agent-ws-" + newUUID());
    TaskStoreOptions opts;
    opts.logRoot = (dir_ / "logs").string();
    AppOptions options;
    options.agentLivePingWait = 200ms;
    app_ = App::NewAppWithStoreSecretsAndRelay(kShared, std::move(*TaskStore::NewPersistentTaskStore("", opts)),
                                               nullptr, nullptr, options);
    server_ = std::make_unique<net::HttpServer>(io_, app_->routes());
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    stale_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    server_.reset();
    app_->store->Close();
    std::filesystem::remove_all(dir_);
  }

  std::string url(const std::string& agentId) {
    return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/v1/ws/agent?agentId=" + agentId;
  }
  static net::Headers headers(const std::string& agentSecret) {
    net::Headers h;
    h.add("Authorization", std::string("Bearer ") + kShared);
    if (!agentSecret.empty()) h.add("X-Tarnwick-Agent-Secret", agentSecret);
    return h;
  }
  // A connection with the shared token and, when given, an agent secret. Its reader keeps
  // running, so it answers pings.
  net::WsDial dial(const std::string& agentId, const std::string& agentSecret = "") {
    auto d = net::WsClient::connect(url(agentId), headers(agentSecret));
    if (!d) {
      ADD_FAILURE() << d.error().message;
      return {};
    }
    return std::move(*d);
  }
  // Connected and greeted.
  std::unique_ptr<net::WsClient> agent(const std::string& agentId, const std::string& agentSecret = "") {
    auto d = dial(agentId, agentSecret);
    EXPECT_EQ(d.status, 101u) << d.body;
    if (!d.client) return nullptr;
    auto hello = d.client->read(10s);
    EXPECT_EQ(hello.kind, net::WsRead::Kind::Message);
    EXPECT_NE(hello.message.data.find("agent.hello"), std::string::npos);
    return std::move(d.client);
  }
  bool gone(const std::string& agentId) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (app_->agents.Get(agentId)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::filesystem::path dir_;
  boost::asio::io_context io_;
  std::unique_ptr<App> app_;
  std::unique_ptr<net::HttpServer> server_;
  std::vector<std::thread> threads_;
  std::shared_ptr<net::ClientWebSocket> stale_;
};

}  // namespace

TEST_F(AgentTakeover, SharedTokenAloneCannotConnectAsAnAgentThatRegisteredItsOwnSecret) {
  auto real = agent("local", "own-secret");
  ASSERT_TRUE(real);

  // While the agent is live: the shared token alone, or a guessed secret, is refused.
  for (const char* secret : {"", "guessed"}) {
    auto phone = dial("local", secret);
    EXPECT_EQ(phone.status, 401u) << secret;
    EXPECT_EQ(phone.body, "unauthorized for agent\n");
    EXPECT_FALSE(phone.client);
  }
  // The agent itself coming back before its old connection is noticed gone is let in.
  auto again = agent("local", "own-secret");
  ASSERT_TRUE(again);

  real->close();
  again->close();
  ASSERT_TRUE(gone("local"));
  // With the agent away its id is still not for the taking.
  auto phone = dial("local");
  EXPECT_EQ(phone.status, 401u);
  EXPECT_FALSE(phone.client);
  EXPECT_TRUE(agent("local", "own-secret"));
}

TEST_F(AgentTakeover, AgentWithoutASecretKeepsItsIdWhileItsConnectionAnswers) {
  // An agent from before agent secrets: the shared token is all it has.
  auto old = agent("local");
  ASSERT_TRUE(old);
  for (const char* secret : {"", "claimed-by-a-phone"}) {
    auto phone = dial("local", secret);
    EXPECT_EQ(phone.status, 409u) << secret;
    EXPECT_EQ(phone.body, "agent is already connected\n");
    EXPECT_FALSE(phone.client);
  }
  old->close();
  ASSERT_TRUE(gone("local"));
  // Once it is gone its reconnection is let in as before.
  EXPECT_TRUE(agent("local"));

  // A connection nobody reads any more answers no ping: it is stale and gives way.
  auto opened = boost::asio::co_spawn(io_, net::connectWebSocket(io_.get_executor(), url("mini"), headers("")),
                                      boost::asio::use_future);
  ASSERT_EQ(opened.wait_for(10s), std::future_status::ready);
  auto ws = opened.get();
  ASSERT_TRUE(ws) << ws.error().message;
  stale_ = *ws;
  EXPECT_TRUE(agent("mini"));
}
