// The coordinator as a whole: start-up, routing, authentication, files, shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include "common/files.h"
#include "harness.h"

using namespace tarn;
using namespace tarn::e2e;

TEST(Coordinator, RoutesWithoutToken) {
  TempDir dir;
  ServerProcess server(dir.path(), {});
  auto health = call("GET", server.base() + "/healthz");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "ok");

  auto missing = call("GET", server.base() + "/nope");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.headers.get("X-Content-Type-Options"), "nosniff");

  // "/v1/tasks" is the task list now, not a redirect into its subtree.
  auto list = call("GET", server.base() + "/v1/tasks?x=1");
  EXPECT_EQ(list.status, 400u);
  EXPECT_EQ(list.body, "agentId is required\n");

  // No token configured: every route works without one.
  auto agents = call("GET", server.base() + "/v1/agents");
  EXPECT_EQ(agents.status, 200u);
  EXPECT_EQ(agents.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(agents.body, "{\"agents\":[],\"events\":[]}\n");
  EXPECT_NE(server.log().find("auth=disabled"), std::string::npos);
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(Coordinator, TokenAndTransportPolicy) {
  TempDir dir;
  ServerProcess server(dir.path(), {{"TARNWICK_SHARED_TOKEN", "phone-secret-1"}});
  EXPECT_EQ(call("GET", server.base() + "/healthz").body, "ok");

  struct Case {
    const char* name;
    std::string token;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    const char* body;
  } cases[] = {
      {"no token", "", {}, 401, "unauthorized\n"},
      {"wrong token", "phone-secret-2", {}, 401, "unauthorized\n"},
      {"basic scheme", "", {{"Authorization", "Basic cGhvbmU="}}, 401, "unauthorized\n"},
      {"right token", "phone-secret-1", {}, 200, nullptr},
      {"capitalised scheme", "", {{"Authorization", "BEARER phone-secret-1"}}, 200, nullptr},
      {"host name not local", "phone-secret-1", {{"Host", "coordinator.example:8080"}}, 426,
       "TLS is required for non-localhost connections\n"},
      {"local TLS proxy", "phone-secret-1", {{"Host", "coordinator.example"}, {"X-Forwarded-Proto", "HTTPS"}}, 200,
       nullptr},
  };
  for (const auto& c : cases) {
    auto r = call("GET", server.base() + "/v1/agents", "", c.token, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
  std::string log = server.log();
  EXPECT_NE(log.find("rejected=tls-required tokenPresent=true"), std::string::npos);
  EXPECT_NE(log.find("rejected=missing-token"), std::string::npos);
  EXPECT_NE(log.find("token=phone-..."), std::string::npos);
  EXPECT_EQ(log.find("phone-secret"), std::string::npos) << "a token reached the log";
}

TEST(Coordinator, UnreadableStateFileIsLeftUntouched) {
  TempDir dir;
  std::string statePath = dir / "state.json";
  ASSERT_TRUE(writeFileAtomic(statePath, "{not json"));
  ServerProcess server(dir.path(), {{"TARNWICK_COORDINATOR_STATE_PATH", statePath}});
  EXPECT_NE(server.log().find("failed to load coordinator state from " + statePath), std::string::npos);
  EXPECT_NE(server.log().find("using in-memory state"), std::string::npos);

  ScriptedAgent agent(server, "mac");
  agent.registerWith();
  auto created = call("POST", server.base() + "/v1/tasks/build",
                      R"({"agentId":"mac","projectPath":"/p","action":"shell","command":"true"})");
  ASSERT_EQ(created.status, 202u) << created.body;
  std::string taskId(parseObject(created.body).at("taskId").as_string());
  agent.expect("task.assign");
  agent.report("task.finished", taskId, {{"exitCode", 0}});
  ASSERT_TRUE(eventually([&] {
    return parseObject(call("GET", server.base() + "/v1/tasks/" + taskId).body)["status"] == "succeeded";
  }));
  EXPECT_EQ(*readFile(statePath), "{not json");
  // The task log is still written below the working directory.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "logs" / "tasks" / (taskId + ".log")); }));
}

TEST(Coordinator, SecretsFileFollowsStatePathAndShutdownDoesNotWaitForAgents) {
  TempDir dir;
  std::string statePath = dir / "var/state.json";
  ServerProcess server(dir.path(), {{"TARNWICK_COORDINATOR_STATE_PATH", statePath},
                                    {"TARNWICK_SHARED_TOKEN", "phone-secret-1"}});
  ScriptedAgent agent(server, "mac", "phone-secret-1");
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(statePath + ".agents.json"); }));
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

TEST(Coordinator, ListenAddresses) {
  TempDir dir;
  ServerProcess v6(dir.path(), {{"TARNWICK_SERVER_HOST", "::1"}});
  EXPECT_EQ(call("GET", v6.base() + "/healthz").body, "ok");
  EXPECT_NE(v6.log().find("listening on [::1]:" + std::to_string(v6.port())), std::string::npos);

  // The port is taken: the second coordinator reports it and exits with status 1.
  ServerProcess first(dir.path(), {});
  ServerProcess second(dir.path(), {{"TARNWICK_SERVER_PORT", std::to_string(first.port())}}, false);
  EXPECT_EQ(second.waitExit(), 1);
  EXPECT_NE(second.log().find("server failed: "), std::string::npos) << second.log();
}
