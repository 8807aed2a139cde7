// Agents connect, receive their tasks one at a time and move them to their final status.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "common/files.h"
#include "harness.h"

using namespace tarn;
using namespace tarn::e2e;

namespace {

constexpr const char* kPhone = "phone-secret-1";

class AgentChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    statePath = dir / "state.json";
    // "mac" was paired before with a token of its own; other agents use the shared one.
    seedAgentSecrets(statePath + ".agents.json", {{"mac", "mac-token"}});
    server = std::make_unique<ServerProcess>(
        dir.path(), std::map<std::string, std::string>{{"TARNWICK_SHARED_TOKEN", kPhone},
                                                       {"TARNWICK_COORDINATOR_STATE_PATH", statePath}});
  }

  net::HttpResult post(const std::string& path, const std::string& body, const std::string& token = kPhone) {
    return call("POST", server->base() + path, body, token);
  }
  std::string createBuild(const std::string& command, const std::string& agentId = "mac") {
    auto r = post("/v1/tasks/build", R"({"agentId":")" + agentId + R"(","projectPath":" /Users/me/app ","action":"shell","command":")" + command + "\"}");
    EXPECT_EQ(r.status, 202u) << r.body;
    return std::string(parseObject(r.body)["taskId"].as_string());
  }
  json::object task(const std::string& id) {
    return parseObject(call("GET", server->base() + "/v1/tasks/" + id, "", kPhone).body);
  }
  bool statusIs(const std::string& id, const std::string& status) {
    return eventually([&] { return task(id)["status"] == status.c_str(); });
  }

  TempDir dir;
  std::string statePath;
  std::unique_ptr<ServerProcess> server;
};

}  // namespace

TEST_F(AgentChannel, TasksRunOneAtATimeInOrder) {
  ScriptedAgent agent(*server, "mac", "mac-token");
  EXPECT_EQ(agent.hello["payload"].at("agentId"), "mac");
  EXPECT_EQ(agent.hello["payload"].at("features"), json::array{"task.log.lines"});
  agent.registerWith({{"actions", json::array{"shell", "build_ios"}}, {"projects", json::array{"/Users/me/app"}}});

  std::string first = createBuild("make");
  std::string second = createBuild("make test");
  auto assign = agent.expect("task.assign");
  EXPECT_EQ(assign["taskId"], first.c_str());
  const auto& payload = assign["payload"].as_object();
  EXPECT_EQ(payload.at("command"), "make");
  EXPECT_EQ(payload.at("projectPath"), "/Users/me/app");
  EXPECT_EQ(payload.at("timeoutSec"), 1200);
  EXPECT_FALSE(agent.next(300ms)) << "second task assigned while the first runs";
  EXPECT_EQ(task(second)["status"], "queued");

  agent.report("task.started", first);
  agent.report("task.log", first, {{"line", "compiling   "}});
  // An agent told "task.log.lines" may send several lines in one report.
  agent.report("task.log", first, {{"lines", json::array{"linking", "done \"ok\""}}});
  agent.report("task.finished", first, {{"exitCode", 0.0}});
  auto assign2 = agent.expect("task.assign");
  EXPECT_EQ(assign2["taskId"], second.c_str());
  ASSERT_TRUE(statusIs(first, "succeeded"));

  agent.report("task.started", second);
  agent.report("task.failed", second, {{"exitCode", 2}, {"error", " tests failed "}, {"errorCode", " COMMAND_EXIT_NONZERO "}});
  ASSERT_TRUE(statusIs(second, "failed"));
  auto t2 = task(second);
  EXPECT_EQ(t2["error"], " tests failed ");
  EXPECT_EQ(t2["errorCode"], "COMMAND_EXIT_NONZERO");
  EXPECT_EQ(t2["exitCode"], 2);

  // The task log keeps the line as sent, trailing blanks included.
  std::string logPath = (dir.path() / "logs" / "tasks" / (first + ".log")).string();
  ASSERT_TRUE(eventually([&] {
    auto text = readFile(logPath);
    return text && text->find("exitCode=0") != std::string::npos;
  }));
  std::string log = *readFile(logPath);
  std::regex lines(R"(^\S+Z \[status\] queued\n\S+Z \[status\] assigned\n\S+Z \[status\] running\n)"
                   R"(\S+Z compiling   \n\S+Z linking\n\S+Z done "ok"\n\S+Z \[status\] succeeded exitCode=0\n$)");
  EXPECT_TRUE(std::regex_match(log, lines)) << log;

  // Once the coordinator has stopped, the state file itself carries the events (while it
  // runs, recent changes may still be in the journal beside it).
  ASSERT_EQ(server->stop(SIGTERM), 0);
  auto state = parseObject(*readFile(statePath));
  EXPECT_EQ(state["eventSeq"].at(second), 4);
  auto events = state["eventLog"].at(first).as_array();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[3].at("type"), "task.log");
  EXPECT_EQ(events[3].at("payload").at("line"), "compiling   ");
  EXPECT_EQ(events[5].at("type"), "task.log");
  EXPECT_EQ(events[5].at("payload").at("line"), "done \"ok\"");
  EXPECT_EQ(events[5].at("seq"), 6);
}

TEST_F(AgentChannel, TokensBindToTheFirstConnection) {
  ScriptedAgent agent(*server, "mac", "mac-token");
  auto refused = ScriptedAgent::dial(*server, "mac", kPhone);
  EXPECT_FALSE(refused.client);
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, "unauthorized for agent\n");
  EXPECT_EQ(ScriptedAgent::dial(*server, "mac", "made-up-token").body, "unauthorized\n");
  // A new agent's first token becomes its secret.
  ScriptedAgent mini(*server, "mini", kPhone);
  auto blank = ScriptedAgent::dial(*server, "%20", "mac-token");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(blank.body, "agentId is required\n");

  // The agent's own token authorises phone calls for that agent only.
  EXPECT_EQ(post("/v1/tasks/build", R"({"agentId":"mac","projectPath":"/p"})", "mac-token").status, 202u);
  EXPECT_EQ(post("/v1/tasks/build", R"({"agentId":"other","projectPath":"/p"})", "mac-token").status, 401u);
}

TEST_F(AgentChannel, CreationChecks) {
  ScriptedAgent agent(*server, "mac", "mac-token");
  agent.registerWith({{"actions", json::array{"shell", "ai_task"}}, {"taskKinds", json::array{"ai_task"}}});
  struct Case {
    const char* path;
    const char* body;
    unsigned status;
    const char* answer;
  } cases[] = {
      {"/v1/tasks/build", "[1]", 400, "invalid request\n"},
      {"/v1/tasks/build", R"({"agentId":5})", 400, "invalid request\n"},
      {"/v1/tasks/build", R"({"projectPath":"/p"})", 400, "agentId is required\n"},
      {"/v1/tasks/build", R"({"agentId":" ","projectPath":"/p"})", 409, "agent not connected\n"},
      {"/v1/tasks/build", R"({"agentId":"mac","projectPath":"  "})", 400, "projectPath is required\n"},
      {"/v1/tasks/build", R"({"agentId":"ghost","projectPath":"/p"})", 409, "agent not connected\n"},
      {"/v1/tasks/build", R"({"agentId":"mac","projectPath":"/p","action":"deploy"})", 409,
       "agent capabilities do not allow this action/project\n"},
      {"/v1/tasks/ai", R"({"agentId":"mac","projectPath":"/p"})", 400, "prompt is required\n"},
      {"/v1/tasks/ai", R"({"agentId":"mac","projectPath":"/p","prompt":"x","system":"gpt"})", 400,
       "system must be codex or claude\n"},
      {"/v1/tasks/ai", R"({"agentId":"mac","projectPath":"/p","prompt":"x","mode":"yolo"})", 400,
       "mode must be plan or apply\n"},
      {"/v1/tasks/ai", R"({"agentId":"mac","projectPath":"/p","prompt":"x","approvalMode":"always"})", 400,
       "approvalMode must be on_request or none\n"},
      {"/v1/tasks/chat", R"({"agentId":"mac","projectPath":"/p","prompt":"hi"})", 409,
       "agent capabilities do not allow chat for this project\n"},
  };
  for (const auto& c : cases) {
    auto r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.path << " " << c.body;
  }
  auto ai = post("/v1/tasks/ai", R"({"agentId":"mac","projectPath":"/p","prompt":"x","mode":"APPLY","approvalMode":" None "})");
  ASSERT_EQ(ai.status, 202u) << ai.body;
  auto stored = task(std::string(parseObject(ai.body)["taskId"].as_string()));
  EXPECT_EQ(stored["mode"], "apply");
  EXPECT_EQ(stored["system"], "codex");
  EXPECT_EQ(stored["approvalMode"], "none");
  EXPECT_EQ(stored["approvalState"], "not_required");
  EXPECT_EQ(stored["timeoutSec"], 1800);
}

TEST_F(AgentChannel, DisconnectFailsRunningTaskAndFreesWorkspace) {
  std::string aiTask;
  {
    ScriptedAgent agent(*server, "mac", "mac-token");
    agent.registerWith();
    auto r = post("/v1/tasks/ai", R"({"agentId":"mac","projectPath":"/Users/me/app","prompt":"fix it"})");
    ASSERT_EQ(r.status, 202u) << r.body;
    aiTask = std::string(parseObject(r.body)["taskId"].as_string());
    auto busy = post("/v1/tasks/ai", R"({"agentId":"mac","projectPath":"/Users/me/app","prompt":"again"})");
    EXPECT_EQ(busy.status, 409u);
    EXPECT_EQ(busy.body, "workspace is busy for this agent/project\n");
    EXPECT_EQ(post("/v1/tasks/ai", R"({"agentId":"mac","projectPath":"/Users/me/other","prompt":"x"})").status, 202u);
    agent.expect("task.assign");
    agent.report("task.started", aiTask);
    agent.close();
  }
  ASSERT_TRUE(statusIs(aiTask, "failed"));
  EXPECT_EQ(task(aiTask)["error"], "agent disconnected");
  EXPECT_TRUE(eventually([&] { return parseObject(call("GET", server->base() + "/v1/agents", "", kPhone).body)["agents"].as_array().empty(); }));

  ScriptedAgent again(*server, "mac", "mac-token");
  EXPECT_EQ(post("/v1/tasks/ai", R"({"agentId":"mac","projectPath":"/Users/me/app","prompt":"again"})").status, 202u);
  // The task queued while the agent was away is handed over first.
  auto assign = again.expect("task.assign");
  EXPECT_EQ(assign["payload"].at("projectPath"), "/Users/me/other");
}

TEST_F(AgentChannel, BadFrameEndsOnlyThatConnection) {
  ScriptedAgent good(*server, "good", kPhone);
  auto raw = net::WsClient::connect(server->wsBase() + "/v1/ws/agent?agentId=bad",
                                    [] { net::Headers h; h.set("Authorization", std::string("Bearer ") + kPhone); return h; }());
  ASSERT_TRUE(raw && raw->client);
  raw->client->read(5s);  // hello
  ASSERT_TRUE(raw->client->sendText(R"({"type":"agent.register"})"));
  ASSERT_TRUE(eventually([&] {
    return parseObject(call("GET", server->base() + "/v1/agents", "", kPhone).body)["agents"].as_array().size() == 2;
  }));
  ASSERT_TRUE(raw->client->sendText("[1,2]"));
  EXPECT_EQ(raw->client->read(5s).kind, net::WsRead::Kind::Closed);
  ASSERT_TRUE(eventually([&] {
    auto agents = parseObject(call("GET", server->base() + "/v1/agents", "", kPhone).body)["agents"].as_array();
    return agents.size() == 1 && agents[0].at("agentId") == "good";
  }));
}

TEST_F(AgentChannel, AgentApi) {
  ScriptedAgent agent(*server, "mac", "mac-token");
  agent.registerWith({{"projects", json::array{"/a"}},
                      {"status", json::object{{"desiredMode", "off"}, {"updatedAt", "2026-12-15T00:00:00Z"}}}});
  ASSERT_TRUE(eventually([&] {
    return !parseObject(call("GET", server->base() + "/v1/agents", "", kPhone).body)["events"].as_array().empty();
  }));
  auto list = parseObject(call("GET", server->base() + "/v1/agents", "", kPhone).body);
  const auto& entry = list["agents"].as_array()[0].as_object();
  EXPECT_EQ(entry.at("agentId"), "mac");
  EXPECT_EQ(entry.at("connected"), true);
  EXPECT_EQ(entry.at("capabilities").at("projects").as_array()[0], "/a");
  EXPECT_EQ(list["events"].as_array()[0].at("type"), "agent.online");

  auto put = [&](const std::string& body) { return call("PUT", server->base() + "/v1/agents/mac/keep-awake", body, kPhone); };
  EXPECT_EQ(put(R"({"mode":"ALWAYS_READY"})").body, "invalid keep-awake mode\n");
  EXPECT_EQ(call("POST", server->base() + "/v1/agents/mac/keep-awake", R"({"mode":"off"})", kPhone).status, 405u);
  auto ok = put(R"({"mode":"always_ready"})");
  EXPECT_EQ(ok.status, 202u);
  EXPECT_EQ(parseObject(ok.body)["status"], "requested");
  EXPECT_EQ(agent.expect("agent.keep_awake.set")["payload"].at("mode"), "always_ready");

  EXPECT_EQ(call("PUT", server->base() + "/v1/agents/ghost/keep-awake", "{}", kPhone).body, "agent not connected\n");
  EXPECT_EQ(call("GET", server->base() + "/v1/agents/mac/unknown", "", kPhone).status, 404u);

  auto added = post("/v1/agents/mac/projects", R"({"path":" /b "})");
  EXPECT_EQ(added.status, 202u);
  EXPECT_EQ(agent.expect("agent.projects.add")["payload"].at("path"), "/b");

  // The agent answers the refresh with a fresh registration.
  std::thread answer([&] {
    agent.expect("agent.projects.refresh");
    agent.registerWith({{"projects", json::array{"/a", "/b"}}});
  });
  auto refreshed = post("/v1/agents/mac/projects/refresh", "");
  answer.join();
  EXPECT_EQ(refreshed.status, 200u);
  auto body = parseObject(refreshed.body);
  EXPECT_EQ(body["status"], "refreshed");
  EXPECT_EQ(body["capabilities"].at("projects").as_array().size(), 2u);
}
