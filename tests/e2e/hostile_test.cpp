// Hostile clients against the real coordinator: oversized headers and frames are refused,
// refused bodies are never waited for, and the process keeps serving.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "../net/raw_client.h"
#include "harness.h"

using namespace tarn;
using namespace tarn::e2e;
using tarn::testing::RawClient;
using ::testing::StartsWith;

TEST(Hostile, OversizedHeadersAndFramesLeaveTheServerServing) {
  TempDir dir;
  ServerProcess server(dir.path(), {});
  const std::string huge(70000, 'a');
  struct HttpCase {
    const char* name;
    std::string request;
  } httpCases[] = {
      {"header field", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + huge + "\r\n\r\n"},
      {"chunked trailer", "POST /v1/tasks/build HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "2\r\n{}\r\n0\r\nX-Big: " + huge + "\r\n\r\n"},
  };
  for (const auto& c : httpCases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);  // the server may stop reading part way
    auto head = client.readHead();
    ASSERT_TRUE(head) << c.name;
    EXPECT_THAT(*head, StartsWith("HTTP/1.1 431")) << c.name;
  }

  ScriptedAgent agent(server, "mac");
  agent.registerWith();
  auto created = call("POST", server.base() + "/v1/tasks/build",
                      R"({"agentId":"mac","projectPath":"/p","command":"make"})");
  ASSERT_EQ(created.status, 202u) << created.body;
  std::string taskId(parseObject(created.body)["taskId"].as_string());
  for (const std::string& path : {std::string("/v1/ws/agent?agentId=hostile"), "/v1/ws/client?taskId=" + taskId}) {
    RawClient client(server.port());
    ASSERT_TRUE(client.upgrade(path)) << path;
    ASSERT_TRUE(client.send(RawClient::frameHeader(0x1, 1ull << 36)));
    // A 1009 close, or at least the end of the connection; never a dead server.
    auto code = client.readCloseCode();
    if (code) {
      EXPECT_EQ(*code, 1009u) << path;
    }
    EXPECT_TRUE(client.waitClosed()) << path;
  }

  auto health = call("GET", server.base() + "/healthz");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(Hostile, RefusedRequestsAreAnsweredWithoutTheirBodies) {
  TempDir dir;
  ServerProcess server(dir.path(), {{"TARNWICK_SHARED_TOKEN", "phone-secret-1"}});
  struct Case {
    const char* name;
    std::string head;
    const char* status;
  } cases[] = {
      {"no token", "POST /v1/tasks/build HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3000000\r\n\r\n",
       "HTTP/1.1 401"},
      {"unknown route",
       "POST /v2/nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer phone-secret-1\r\n"
       "Content-Length: 3000000\r\n\r\n",
       "HTTP/1.1 404"},
      {"over the body limit",
       "POST /v1/tasks/build HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer phone-secret-1\r\n"
       "Content-Length: 60000000\r\n\r\n",
       "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.head)) << c.name;  // the body never follows
    auto head = client.readHead();
    ASSERT_TRUE(head) << c.name;
    EXPECT_THAT(*head, StartsWith(c.status)) << c.name;
  }
  EXPECT_NE(server.log().find("rejected=missing-token"), std::string::npos);
  EXPECT_EQ(server.stop(SIGTERM), 0);
}
