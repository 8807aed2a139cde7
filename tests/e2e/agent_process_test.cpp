// The real agent, headless, against the real coordinator: tasks created by a phone run as
// processes on this machine and come back as events and task log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "common/files.h"
#include "harness.h"

using namespace tarn;
using namespace tarn::e2e;

namespace {

constexpr const char* kToken = "phone-and-agent-secret";
constexpr const char* kAgent = "mac-1";

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = dir / "repo";
    project = dir / "repo/app";
    std::filesystem::create_directories(project);
    // The build script the build template runs: it says where it ran and for which project.
    std::ofstream(repo + "/deploy.sh") << "#!/bin/zsh\necho \"deploying $1 from $PWD\"\n";
    ::chmod((repo + "/deploy.sh").c_str(), 0755);
    statePath = dir / "state.json";
    startServer();
    agent = std::make_unique<AgentProcess>(dir / "home", *server, kAgent, kToken,
                                           std::map<std::string, std::string>{{"TARNWICK_REPO_ROOT", repo},
                                                                              {"TARNWICK_PROJECTS", project}});
    ASSERT_TRUE(registered()) << agent->log();
  }

  void startServer(std::optional<unsigned short> port = std::nullopt) {
    std::map<std::string, std::string> env{{"TARNWICK_SHARED_TOKEN", kToken},
                                           {"TARNWICK_COORDINATOR_STATE_PATH", statePath}};
    if (port) env["TARNWICK_SERVER_PORT"] = std::to_string(*port);
    server = std::make_unique<ServerProcess>(dir.path(), env);
  }

  std::optional<json::object> agentEntry() {
    auto r = call("GET", server->base() + "/v1/agents", "", kToken);
    if (r.status != 200) return std::nullopt;
    json::object list = parseObject(r.body);
    for (const auto& a : list["agents"].as_array()) {
      if (a.as_object().at("agentId") == kAgent) return a.as_object();
    }
    return std::nullopt;
  }
  // Connected and registered: the project list has arrived.
  bool registered() {
    return eventually(
        [&] {
          auto a = agentEntry();
          return a && a->contains("capabilities") && a->at("capabilities").as_object().contains("projects");
        },
        20s);
  }

  std::string create(const std::string& action, const std::string& command, int timeoutSec = 0) {
    json::object body{{"agentId", kAgent}, {"projectPath", project}, {"action", action}, {"command", command}};
    if (timeoutSec) body["timeoutSec"] = timeoutSec;
    auto r = call("POST", server->base() + "/v1/tasks/build", toJSON(body), kToken);
    EXPECT_EQ(r.status, 202u) << r.body;
    return std::string(parseObject(r.body)["taskId"].as_string());
  }

  // The task's events up to and including its final one.
  std::vector<json::object> eventsUntilEnd(const std::string& taskId) {
    TaskStream stream(*server, taskId, "", kToken);
    std::vector<json::object> events;
    for (;;) {
      auto e = stream.next(30s);
      if (!e) {
        ADD_FAILURE() << "no final event; agent log:\n" << agent->log();
        return events;
      }
      events.push_back(*e);
      auto type = (*e)["type"].as_string();
      if (type == "task.finished" || type == "task.failed" || type == "task.cancelled") return events;
    }
  }
  static std::vector<std::string> types(const std::vector<json::object>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.at("type").as_string());
    return out;
  }
  static const json::object& payload(const json::object& e) { return e.at("payload").as_object(); }

  TempDir dir;
  std::string repo, project, statePath;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<AgentProcess> agent;
};

}  // namespace

TEST_F(AgentProcessTest, BuildAndShellTasksRunToTheirEnd) {
  auto build = eventsUntilEnd(create("build_ios", ""));
  ASSERT_FALSE(build.empty());
  EXPECT_EQ(build.back().at("type"), "task.finished");
  bool deployed = false;
  std::string lines;
  for (const auto& e : build) {
    if (e.at("type") != "task.log") continue;
    std::string line(payload(e).at("line").as_string());
    lines += line + "\n";
    if (line.starts_with("deploying ") && line.ends_with(" from " + repo)) deployed = true;
  }
  EXPECT_TRUE(deployed) << lines;

  auto shell = eventsUntilEnd(create("shell", "pwd; echo done"));
  ASSERT_FALSE(shell.empty());
  EXPECT_EQ(shell.back().at("type"), "task.finished");

  auto failing = eventsUntilEnd(create("shell", "echo bad >&2; exit 3"));
  ASSERT_FALSE(failing.empty());
  const auto& last = failing.back();
  EXPECT_EQ(last.at("type"), "task.failed");
  EXPECT_EQ(payload(last).at("errorCode"), "COMMAND_EXIT_NONZERO");
  EXPECT_EQ(payload(last).at("exitCode"), 3);
}

TEST_F(AgentProcessTest, CancelEndsTheTaskCancelledAndTheStoppedProcessExitGoesOnlyToTheLog) {
  // The command takes its time to end after SIGTERM, so the coordinator, which frees the
  // agent on the cancellation, hands it the next task while the first still runs.
  std::string first = create("shell", "trap 'sleep 3; exit 7' TERM; echo started; sleep 60 & wait");
  TaskStream stream(*server, first, "", kToken);
  for (;;) {
    auto e = stream.next(30s);
    ASSERT_TRUE(e) << agent->log();
    if ((*e)["type"] == "task.log" && payload(*e).at("line") == "started") break;
  }
  std::string second = create("shell", "echo second");
  auto r = call("POST", server->base() + "/v1/tasks/" + first + "/cancel", "", kToken);
  ASSERT_EQ(r.status, 202u) << r.body;
  auto cancelled = stream.expect("task.cancelled", 30s);
  EXPECT_EQ(payload(cancelled).at("exitCode"), 130);

  // The stopped process's own exit (7, after its trap) is written to the task's log file...
  std::string logPath = dir / ("logs/tasks/" + first + ".log");
  ASSERT_TRUE(eventually([&] { return readFile(logPath).value_or("").find("exitCode=7") != std::string::npos; }, 30s))
      << agent->log();
  EXPECT_NE(readFile(logPath)->find("[after cancelled] [status] failed exitCode=7"), std::string::npos);
  // ... and changes neither the record nor the events: the user cancelled, nothing failed.
  json::object task = parseObject(call("GET", server->base() + "/v1/tasks/" + first, "", kToken).body);
  EXPECT_EQ(task["status"], "cancelled");
  EXPECT_EQ(task["error"], "cancelled");
  EXPECT_EQ(task["exitCode"], 130);
  TaskStream history(*server, first, "", kToken);
  for (;;) {  // the stored events, up to the snapshot that follows them
    auto e = history.next(10s);
    ASSERT_TRUE(e);
    if (e->at("type") == "task.snapshot") break;
    EXPECT_NE(e->at("type"), "task.failed");
  }

  auto busy = eventsUntilEnd(second);
  ASSERT_FALSE(busy.empty());
  EXPECT_EQ(payload(busy.back()).at("errorCode"), "AGENT_BUSY");
}

TEST_F(AgentProcessTest, TimeLimitEndsTheTaskAsCancelled) {
  std::string id = create("shell", "sleep 60", 1);
  auto events = eventsUntilEnd(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("type"), "task.cancelled") << agent->log();
  std::string logPath = dir / ("logs/tasks/" + id + ".log");
  ASSERT_TRUE(eventually(
      [&] { return readFile(logPath).value_or("").find("[after cancelled] [status] failed exitCode=15") != std::string::npos; },
      30s))
      << readFile(logPath).value_or("");
  json::object task = parseObject(call("GET", server->base() + "/v1/tasks/" + id, "", kToken).body);
  EXPECT_EQ(task["status"], "cancelled");
  EXPECT_EQ(task["error"], "cancelled");
}

TEST_F(AgentProcessTest, AHundredThousandLinesReachTheTaskLogInOrder) {
  std::string id = create("shell", "seq 1 100000");
  // A phone that cannot keep up loses events, so the end is read from the task record.
  ASSERT_TRUE(eventually(
      [&] {
        auto r = call("GET", server->base() + "/v1/tasks/" + id, "", kToken);
        return r.status == 200 && parseObject(r.body)["status"] == "succeeded";
      },
      120s))
      << agent->log();
  std::string logPath = dir / ("logs/tasks/" + id + ".log");
  // The task log file is written behind the events.
  int next = 1;
  ASSERT_TRUE(eventually(
      [&] {
        std::ifstream in(logPath);
        std::string line;
        next = 1;
        while (std::getline(in, line)) {
          auto space = line.find(' ');
          if (space == std::string::npos) continue;
          std::string text = line.substr(space + 1);
          if (text == std::to_string(next)) ++next;
        }
        return next == 100001;
      },
      30s))
      << "lines in order up to " << next - 1;
}

TEST_F(AgentProcessTest, AgentComesBackAfterTheCoordinatorRestarts) {
  unsigned short port = server->port();
  server->stop(SIGTERM);
  startServer(port);
  EXPECT_TRUE(registered()) << agent->log();
}

// The agent stops a task's command when its connection drops, so a task the coordinator still
// holds as running after a restart has nobody left to report on it: it ends when its agent
// registers again. Cases: the coordinator restarted alone, and both restarted.
TEST_F(AgentProcessTest, TaskRunningAcrossARestartEndsWhenItsAgentRegistersAgain) {
  for (bool agentToo : {false, true}) {
    SCOPED_TRACE(agentToo ? "coordinator and agent restarted" : "coordinator restarted");
    std::string id = create("shell", "echo started; sleep 60");
    TaskStream(*server, id, "", kToken).expect("task.started", 30s);
    unsigned short port = server->port();
    server->stop(SIGTERM);
    if (agentToo) agent->stop(SIGTERM);
    startServer(port);
    if (agentToo) {
      auto before = parseObject(call("GET", server->base() + "/v1/tasks/" + id, "", kToken).body);
      EXPECT_EQ(before["status"], "running");
      agent = std::make_unique<AgentProcess>(dir / "home", *server, kAgent, kToken,
                                             std::map<std::string, std::string>{{"TARNWICK_REPO_ROOT", repo},
                                                                                {"TARNWICK_PROJECTS", project}});
    }
    ASSERT_TRUE(registered()) << agent->log();
    json::object task;
    EXPECT_TRUE(eventually([&] {
      task = parseObject(call("GET", server->base() + "/v1/tasks/" + id, "", kToken).body);
      return task["status"] != "running";
    }, 20s));
    EXPECT_EQ(task["status"], "failed");
    EXPECT_EQ(task["error"], "agent disconnected");
    // The agent is free for the next task.
    auto next = eventsUntilEnd(create("shell", "echo next"));
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back().at("type"), "task.finished");
  }
}

TEST_F(AgentProcessTest, CancelOfATaskNoAgentRunsSettlesItAtOnce) {
  std::string id = create("shell", "echo started; sleep 60");
  TaskStream(*server, id, "", kToken).expect("task.started", 30s);
  unsigned short port = server->port();
  server->stop(SIGTERM);
  agent->stop(SIGKILL);  // gone for good: nothing will report on the task again
  startServer(port);
  ASSERT_EQ(parseObject(call("GET", server->base() + "/v1/tasks/" + id, "", kToken).body)["status"], "running");
  auto r = call("POST", server->base() + "/v1/tasks/" + id + "/cancel", "", kToken);
  EXPECT_EQ(r.status, 202u) << r.body;
  json::object task = parseObject(call("GET", server->base() + "/v1/tasks/" + id, "", kToken).body);
  EXPECT_EQ(task["status"], "cancelled");
  EXPECT_EQ(task["error"], "cancelled");
}

// The phone holds the same token as the agent; the agent's own secret keeps the phone from
// connecting in its place, whether the agent is connected or away.
TEST_F(AgentProcessTest, PhoneWithTheSharedTokenCannotTakeTheAgentsPlace) {
  auto whileLive = ScriptedAgent::dial(*server, kAgent, kToken);
  EXPECT_FALSE(whileLive.client);
  EXPECT_EQ(whileLive.status, 401u) << whileLive.body;
  ASSERT_TRUE(agentEntry());

  agent->stop(SIGKILL);
  ASSERT_TRUE(eventually([&] { return !agentEntry(); }));
  auto whileAway = ScriptedAgent::dial(*server, kAgent, kToken);
  EXPECT_FALSE(whileAway.client);
  EXPECT_EQ(whileAway.status, 401u) << whileAway.body;

  // The agent itself, started again with its settings, is let back in.
  agent = std::make_unique<AgentProcess>(dir / "home", *server, kAgent, kToken,
                                         std::map<std::string, std::string>{{"TARNWICK_REPO_ROOT", repo},
                                                                            {"TARNWICK_PROJECTS", project}});
  EXPECT_TRUE(registered()) << agent->log();
  // The secret sits in the agent's settings and nowhere in its log.
  auto settings = readFile(dir / "home/.config/ostrel/settings.json");
  ASSERT_TRUE(settings);
  std::string secret(parseObject(*settings)["agentSecret"].as_string());
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(agent->log().find(secret), std::string::npos);
}

TEST_F(AgentProcessTest, LostConnectionEndsTheRunningProcess) {
  std::string pidFile = dir / "pid";
  create("shell", "echo $$ > " + pidFile + "; exec sleep 60");
  pid_t pid = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(pidFile);
    return static_cast<bool>(in >> pid) && pid > 0;
  }, 20s));
  server->stop(SIGKILL);
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 20s)) << agent->log();
}

TEST_F(AgentProcessTest, KeepAwakeModeComesBackInTheAgentStatus) {
  auto r = call("PUT", server->base() + std::string("/v1/agents/") + kAgent + "/keep-awake",
                R"({"mode":"off"})", kToken);
  ASSERT_EQ(r.status / 100, 2u) << r.body;
  EXPECT_TRUE(eventually([&] {
    auto a = agentEntry();
    return a && a->contains("status") && a->at("status").as_object().contains("desiredMode") &&
           a->at("status").as_object().at("desiredMode") == "off";
  }, 20s)) << agent->log();
}

// The project `make run` gives its agent: made by the same script, it runs a build.
TEST(SampleProject, RunsABuildWithTheRealAgent) {
  TempDir dir;
  std::string project = dir / "sample-project";
  ASSERT_EQ(std::system((std::string(TARN_SOURCE_DIR) + "/scripts/sample-project '" + project + "'").c_str()), 0);
  ServerProcess server(dir.path(), {{"TARNWICK_SHARED_TOKEN", kToken}});
  AgentProcess agent(dir / "home", server, kAgent, kToken,
                     {{"TARNWICK_REPO_ROOT", project}, {"TARNWICK_PROJECTS", project}});
  json::object body{{"agentId", kAgent}, {"projectPath", project}, {"action", "build_ios"}};
  std::optional<net::HttpResult> created;
  // The agent may still be on its way in.
  ASSERT_TRUE(eventually([&] {
    created = call("POST", server.base() + "/v1/tasks/build", toJSON(body), kToken);
    return created->status == 202u;
  }, 20s)) << created->body << agent.log();
  std::string id(parseObject(created->body)["taskId"].as_string());
  TaskStream stream(server, id, "", kToken);
  std::vector<std::string> lines;
  for (;;) {
    auto e = stream.next(30s);
    ASSERT_TRUE(e) << agent.log();
    std::string type(e->at("type").as_string());
    if (type == "task.log") lines.emplace_back(e->at("payload").as_object().at("line").as_string());
    if (type == "task.finished" || type == "task.failed" || type == "task.cancelled") {
      EXPECT_EQ(type, "task.finished");
      break;
    }
  }
  EXPECT_THAT(lines, ::testing::Contains("deploy: done"));
}
