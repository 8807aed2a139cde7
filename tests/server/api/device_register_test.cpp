// "/v1/devices/register" through the real route table, with a stand-in relay on loopback.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <optional>
#include <thread>

#include "common/ids.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "server/api/device_register.h"
#include "server/app.h"
#include "server/push/relay_stand_in.h"

using namespace tarn;
using namespace tarn::server;
using namespace std::chrono_literals;
using tarn::testing::LogCapture;
using tarn::testing::RelayStandIn;

namespace {

const std::string kInstall = "install-0001";
const std::string kToken(43, 'k');

class DeviceRegister : public ::testing::Test {
 protected:
  void start(bool withRelay, std::string sharedToken = "") {
    dir_ = std::filesystem::temp_directory_path() / ("tarn-devices-" + newUUID());
    TaskStoreOptions opts;
    opts.logRoot = (dir_ / "logs").string();
    std::shared_ptr<PushRelayClient> client;
    if (withRelay) client = std::make_shared<PushRelayClient>(relay.url(), PushRelayInstallState{kInstall, kToken});
    app = App::NewAppWithStoreSecretsAndRelay(sharedToken, std::move(*TaskStore::NewPersistentTaskStore("", opts)),
                                              nullptr, client);
    server = std::make_unique<net::HttpServer>(io, app->routes());
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    relay.release();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    server.reset();
    if (app) app->store->Close();
    app.reset();
    std::filesystem::remove_all(dir_);
  }

  net::HttpResult call(const std::string& body, const std::string& method = "POST", const std::string& bearer = "") {
    net::Headers h;
    if (!bearer.empty()) h.set("Authorization", "Bearer " + bearer);
    auto r = net::httpRequest(method, "http://127.0.0.1:" + std::to_string(server->port()) + "/v1/devices/register",
                              h, body, 10s);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : net::HttpResult{};
  }

  RelayStandIn relay;
  LogCapture log;
  std::filesystem::path dir_;
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::unique_ptr<App> app;
  std::unique_ptr<net::HttpServer> server;
  std::vector<std::thread> threads;
};

const char* kGood =
    R"({"hostId":" host-1 ","agentId":" mac ","deviceToken":" <ABCD EF01 2345> ","environment":" Development ",)"
    R"("bundleId":" app.ostrel ","appVersion":" 1.2 ","installId":"ignored"})";

}  // namespace

TEST(PushDeviceNormalising, TokensAndEnvironments) {
  EXPECT_EQ(normalizePushDeviceToken(" <ABCD ef01\t2345> "), "abcdef012345");
  EXPECT_EQ(normalizePushDeviceToken("<<>>"), "");
  struct {
    const char* given;
    const char* normal;
  } envs[] = {{"dev", "sandbox"},          {" Development ", "sandbox"}, {"SANDBOX", "sandbox"},
              {"prod", "production"},      {"Production", "production"}, {"staging", "staging"}};
  for (const auto& e : envs) EXPECT_EQ(normalizePushEnvironment(e.given), e.normal) << e.given;
}

TEST_F(DeviceRegister, ChecksComeInOrderAndReachNoRelay) {
  start(true);
  struct Case {
    const char* method;
    const char* body;
    unsigned status;
    const char* answer;
  } cases[] = {
      {"GET", kGood, 405, "method not allowed"},
      {"POST", "[1]", 400, "invalid request"},
      {"POST", R"({"hostId":5})", 400, "invalid request"},
      {"POST", R"({"hostId":" ","agentId":"mac"})", 400, "hostId is required"},
      {"POST", R"({"hostId":"h","agentId":""})", 400, "agentId is required"},
      {"POST", R"({"hostId":"h","agentId":"mac","deviceToken":" < > "})", 400, "deviceToken is required"},
      {"POST", R"({"hostId":"h","agentId":"mac","deviceToken":"ab","environment":"staging"})", 400,
       "environment must be sandbox or production"},
      {"POST", R"({"hostId":"h","agentId":"mac","deviceToken":"ab","environment":"prod","bundleId":" "})", 400,
       "bundleId is required"},
  };
  for (const auto& c : cases) {
    auto r = call(c.body, c.method);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, std::string(c.answer) + "\n") << c.body;
  }
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(DeviceRegister, RegistrationIsForwardedNormalised) {
  start(true);
  auto r = call(kGood);
  EXPECT_EQ(r.status, 202u);
  EXPECT_EQ(r.body, "{\"registered\":true,\"relayConfigured\":true}\n");
  auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/v1/installs/register");
  EXPECT_EQ(seen[1].path, "/v1/devices/register");
  EXPECT_EQ(seen[1].authorization, "Bearer " + kToken);
  EXPECT_EQ(seen[1].body,
            R"({"hostId":"host-1","agentId":"mac","deviceToken":"abcdef012345","environment":"sandbox",)"
            R"("bundleId":"app.ostrel","appVersion":"1.2","installId":")" + kInstall + "\"}");

  // The install is registered once per process.
  EXPECT_EQ(call(kGood).status, 202u);
  EXPECT_EQ(relay.requestsTo("/v1/installs/register").size(), 1u);
  EXPECT_EQ(relay.requestsTo("/v1/devices/register").size(), 2u);
}

TEST_F(DeviceRegister, RelayFailureAnswers502) {
  start(true);
  relay.answer(500);
  auto r = call(kGood);
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body, "push relay registration failed\n");
  EXPECT_EQ(log.linesWith("push relay device registration failed agentId=mac hostId=host-1 env=sandbox: "
                          "push relay returned HTTP 500")
                .size(),
            1u);

  // A relay that never answers ends the same way, once the call's time is up.
  relay.answer(200);
  relay.hang();
  EXPECT_EQ(call(kGood).status, 502u);
}

TEST_F(DeviceRegister, WithoutRelayNothingIsRegistered) {
  start(false);
  auto r = call(kGood);
  EXPECT_EQ(r.status, 202u);
  EXPECT_EQ(r.body, "{\"registered\":false,\"relayConfigured\":false}\n");
}

TEST_F(DeviceRegister, OnlyThatAgentsTokenOrTheSharedOneRegisters) {
  start(true, "shared");
  ASSERT_TRUE(app->secrets->VerifyOrRegister("mac", "mac-token"));
  ASSERT_TRUE(app->secrets->VerifyOrRegister("other", "other-token"));
  auto refused = call(kGood, "POST", "other-token");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, "unauthorized for agent\n");
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_EQ(call(kGood, "POST", "mac-token").status, 202u);
  EXPECT_EQ(call(kGood, "POST", "shared").status, 202u);
}
