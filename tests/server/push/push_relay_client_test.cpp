// The install identity file and the client's requests, against a stand-in relay on loopback.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/files.h"
#include "common/ids.h"
#include "server/push/push_relay_client.h"
#include "server/push/relay_stand_in.h"

using namespace tarn;
using namespace tarn::server;
using namespace std::chrono_literals;
using tarn::testing::LogCapture;
using tarn::testing::RelayStandIn;

namespace {

class PushRelayFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::filesystem::temp_directory_path() / ("tarn-push-" + newUUID()); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name = "state/nested/install.json") { return (dir_ / name).string(); }
  void put(const std::string& p, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << text;
  }
  std::filesystem::path dir_;
};

RelayDeadline soon() { return std::chrono::steady_clock::now() + 10s; }

PushRelayEvent sampleEvent(const std::string& id) {
  PushRelayEvent e;
  e.eventId = id;
  e.type = "task.failed";
  e.agentId = "mac";
  e.taskId = "t1";
  e.occurredAt = "2026-01-02T03:04:05.5Z";
  return e;
}

}  // namespace

TEST_F(PushRelayFiles, NewIdentityIsWrittenPrivatelyAndKeptAcrossLoads) {
  std::string p = path();
  auto first = loadPushRelayInstallState(p);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(std::regex_match(first->installId,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(first->installToken, std::regex("[A-Za-z0-9_-]{43}")));

  EXPECT_EQ(*readFile(p), "{\n  \"installId\": \"" + first->installId + "\",\n  \"installToken\": \"" +
                              first->installToken + "\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(p).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));

  auto again = loadPushRelayInstallState(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->installId, first->installId);
  EXPECT_EQ(again->installToken, first->installToken);
}

TEST_F(PushRelayFiles, MissingPartsAreMadeUpAndPresentOnesKept) {
  std::string token(40, 't');
  std::string p = path("install.json");
  put(p, R"({"installToken":"  )" + token + R"(  ","installId":""})");
  auto s = loadPushRelayInstallState(p);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->installToken, token);
  EXPECT_EQ(s->installId.size(), 36u);
  EXPECT_NE(readFile(p)->find(s->installId), std::string::npos);

  // Without a path the identity lives in memory only.
  auto memory = loadPushRelayInstallState("");
  ASSERT_TRUE(memory);
  EXPECT_NE(memory->installId, s->installId);
}

TEST_F(PushRelayFiles, UnusableFilesFailAndAreLeftAsTheyAre) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{not json", "decode"},
      {R"(["installId"])", "decode"},
      {R"({"installId":7})", "decode"},
      {R"({"installId":"short","installToken":"0123456789012345678901234567890123"})",
       "invalid push relay install state"},
      {R"({"installId":"long enough id","installToken":"too short"})", "invalid push relay install state"},
  };
  for (const auto& c : cases) {
    std::string p = path("install.json");
    put(p, c.text);
    auto s = loadPushRelayInstallState(p);
    ASSERT_FALSE(s) << c.text;
    EXPECT_NE(s.error().message.find(c.error), std::string::npos) << c.text << ": " << s.error().message;
    EXPECT_EQ(*readFile(p), c.text);
  }

  // A path that cannot be read (a directory) is not replaced either.
  std::string p = path("dir.json");
  std::filesystem::create_directories(p);
  EXPECT_FALSE(loadPushRelayInstallState(p));
  EXPECT_TRUE(std::filesystem::is_directory(p));
}

TEST_F(PushRelayFiles, ClientIsAbsentWithoutURLOrUsableIdentity) {
  LogCapture log;
  EXPECT_EQ(PushRelayClient::NewPushRelayClientFromEnv("  ", path()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path())) << "no relay, no identity file";

  std::string p = path("install.json");
  put(p, "{oops");
  EXPECT_EQ(PushRelayClient::NewPushRelayClientFromEnv("http://127.0.0.1:9", p), nullptr);
  ASSERT_EQ(log.linesWith("push relay install state unavailable: ").size(), 1u);

  auto client = PushRelayClient::NewPushRelayClientFromEnv("http://127.0.0.1:9", path());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->installID(), loadPushRelayInstallState(path())->installId);
}

TEST(PushRelayClient, RegistersTheInstallOnceThenSendsWithTheBearerToken) {
  RelayStandIn relay;
  PushRelayInstallState id{"install-0001", std::string(43, 'k')};
  auto client = PushRelayClient::NewPushRelayClientFromEnv(relay.url() + "//", "");
  ASSERT_NE(client, nullptr);
  PushRelayClient direct(relay.url(), id);

  DeviceRegistrationRequest device{"host", "mac", "abcd", "sandbox", "app.bundle", "", "someone-elses-install"};
  ASSERT_TRUE(direct.RegisterDevice(soon(), device));
  ASSERT_TRUE(direct.SendEvent(soon(), sampleEvent("e1")));
  ASSERT_TRUE(direct.SendEvent(soon(), sampleEvent("e2")));
  EXPECT_TRUE(direct.registered());

  auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "/v1/installs/register");
  EXPECT_EQ(seen[0].body, R"({"installId":"install-0001","installToken":")" + id.installToken + "\"}");
  EXPECT_EQ(seen[0].authorization, "");
  EXPECT_EQ(seen[1].path, "/v1/devices/register");
  EXPECT_EQ(seen[1].body,
            R"({"hostId":"host","agentId":"mac","deviceToken":"abcd","environment":"sandbox",)"
            R"("bundleId":"app.bundle","installId":"install-0001"})");
  EXPECT_EQ(seen[2].path, "/v1/events");
  EXPECT_EQ(seen[2].body,
            R"({"eventId":"e1","type":"task.failed","installId":"install-0001","agentId":"mac",)"
            R"("taskId":"t1","occurredAt":"2026-01-02T03:04:05.5Z"})");
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].contentType, "application/json");
    if (i > 0) {
      EXPECT_EQ(seen[i].authorization, "Bearer " + id.installToken);
    }
  }

  // The trailing slashes of the configured URL are not doubled into the path.
  ASSERT_TRUE(client->SendEvent(soon(), sampleEvent("e3")));
  EXPECT_EQ(relay.requests().at(4).path, "/v1/installs/register");
  EXPECT_EQ(relay.requests().at(5).path, "/v1/events");
}

TEST(PushRelayClient, FailedInstallRegistrationIsTriedAgain) {
  RelayStandIn relay;
  PushRelayClient client(relay.url(), {"install-0001", std::string(43, 'k')});
  relay.answer(500);
  auto failed = client.SendEvent(soon(), sampleEvent("e1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "push relay returned HTTP 500");
  EXPECT_FALSE(client.registered());

  relay.answer(202);
  ASSERT_TRUE(client.SendEvent(soon(), sampleEvent("e1")));
  auto installs = relay.requestsTo("/v1/installs/register");
  EXPECT_EQ(installs.size(), 2u);
  EXPECT_EQ(relay.requestsTo("/v1/events").size(), 1u);
}

TEST(PushRelayClient, DeadlineEndsAHangingCallAndPasswordsStayOutOfErrors) {
  RelayStandIn relay;
  relay.hang();
  std::string url = relay.url();
  url.insert(url.find("//") + 2, "user:hunter2@");
  PushRelayClient client(url, {"install-0001", std::string(43, 'k')});
  auto r = client.SendEvent(std::chrono::steady_clock::now() + 200ms, sampleEvent("e1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find("hunter2"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("user:xxxxx@127.0.0.1"), std::string::npos) << r.error().message;

  auto late = client.SendEvent(std::chrono::steady_clock::now() - 1ms, sampleEvent("e1"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "context deadline exceeded");
  EXPECT_EQ(relay.requests().size(), 1u);
}
