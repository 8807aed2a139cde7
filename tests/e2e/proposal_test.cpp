// AI tasks in apply mode with the real codex: it edits a disposable copy of the project
// (the scripted model API asks it for a patch), the phone sees the proposal and decides,
// and the agent applies the approved diff to the project. Coordinator, headless agent and
// phone are real processes on loopback; codex comes from tests/ai-clis/install.sh.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/files.h"
#include "harness.h"
#include "model_api_mock.h"

using namespace tarn;
using namespace tarn::e2e;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "proposal-phone-and-agent-secret";
constexpr const char* kAgent = "mac-proposal";

const json::object& payload(const json::object& e) { return e.at("payload").as_object(); }

std::string str(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

struct TaskRun {
  std::vector<json::object> events;
  std::vector<std::string> types;
  bool has(const std::string& t) const { return std::find(types.begin(), types.end(), t) != types.end(); }
  const json::object& last() const { return events.back(); }
  const json::object* find(const std::string& t) const {
    for (const auto& e : events) {
      if (str(e, "type") == t) return &e;
    }
    return nullptr;
  }
};

class ProposalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(aiBin() + "/codex")) {
      GTEST_SKIP() << "codex is not installed in " << TARN_AI_CLIS_DIR
                   << " (tests/ai-clis/install.sh does it once, from the npm registry)";
    }
    project = dir / "repo/app";
    fs::create_directories(project + "/sub");
    std::ofstream(project + "/hello.txt") << "hello\n";
    std::ofstream(project + "/sub/keep.txt") << "untouched\n";
    fs::create_directories(dir / "tmp");
    mock = std::make_unique<MockModelAPI>(dir / "mock.err");
    ASSERT_NE(mock->port(), 0) << "the mock model API did not start";
    port = freePort();
    startServer();
  }

  void startServer() {
    server = std::make_unique<ServerProcess>(
        dir.path(), std::map<std::string, std::string>{{"TARNWICK_SHARED_TOKEN", kToken},
                                                       {"TARNWICK_SERVER_PORT", std::to_string(port)},
                                                       {"TARNWICK_COORDINATOR_STATE_PATH", dir / "state.json"}});
  }

  std::string codexHome(unsigned short apiPort) {
    std::string home = dir / ("codex-" + std::to_string(apiPort));
    fs::create_directories(home);
    std::ofstream(home + "/config.toml") << "model_provider = \"mock\"\nmodel = \"gpt-5.5\"\n\n"
                                            "[analytics]\nenabled = false\n\n[features]\nplugins = false\n\n"
                                            "[model_providers.mock]\nname = \"mock\"\n"
                                            "base_url = \"http://127.0.0.1:"
                                         << apiPort
                                         << "/v1\"\nenv_key = \"MOCK_API_KEY\"\nwire_api = \"responses\"\n";
    return home;
  }

  void startAgent(const std::string& codexHomeDir) {
    std::string path = aiBin() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    agent = std::make_unique<AgentProcess>(dir / "home", *server, kAgent, kToken,
                                           std::map<std::string, std::string>{
                                               {"PATH", path},
                                               {"TMPDIR", dir / "tmp"},
                                               {"TARNWICK_REPO_ROOT", dir / "repo"},
                                               {"TARNWICK_PROJECTS", project},
                                               {"CODEX_HOME", codexHomeDir},
                                               {"MOCK_API_KEY", "mock-key"},
                                           });
    waitRegistered();
  }

  void waitRegistered() {
    ASSERT_TRUE(eventually(
        [&] {
          auto r = call("GET", server->base() + "/v1/agents", "", kToken);
          return r.status == 200 && r.body.find(kAgent) != std::string::npos &&
                 r.body.find("\"connected\":true") != std::string::npos;
        },
        30s))
        << agent->log();
  }

  std::string createTask(const std::string& prompt, int timeoutSec) {
    json::object body{{"agentId", kAgent}, {"projectPath", project}, {"system", "codex"},
                      {"mode", "apply"},   {"approvalMode", "on_request"}, {"prompt", prompt},
                      {"timeoutSec", timeoutSec}};
    auto r = call("POST", server->base() + "/v1/tasks/ai", toJSON(body), kToken);
    EXPECT_EQ(r.status, 202u) << r.body;
    return std::string(parseObject(r.body)["taskId"].as_string());
  }

  // Follows a task until one of `until` (or a terminal report) arrives.
  TaskRun follow(const std::string& taskId, std::vector<std::string> until = {}) {
    TaskStream stream(*server, taskId, "", kToken);
    TaskRun out;
    until.insert(until.end(), {"task.finished", "task.failed", "task.cancelled"});
    for (;;) {
      auto e = stream.next(120s);
      if (!e) {
        ADD_FAILURE() << "task did not get there; seen " << out.types.size() << " events; agent log:\n"
                      << agent->log();
        return out;
      }
      std::string type(e->at("type").as_string());
      if (type == "task.heartbeat") continue;
      out.types.push_back(type);
      out.events.push_back(*e);
      if (std::find(until.begin(), until.end(), type) != until.end()) return out;
    }
  }

  void decide(const std::string& taskId, const json::object& awaiting, const std::string& decision) {
    auto r = call("POST", server->base() + "/v1/tasks/" + taskId + "/approval",
                  toJSON(json::object{{"decision", decision}, {"proposalId", str(payload(awaiting), "proposalId")}}),
                  kToken);
    EXPECT_EQ(r.status, 202u) << r.body;
  }

  // The proposal as the phone sees it: the diff of hello.txt and notes/new.txt.
  void expectProposal(const TaskRun& run) {
    const json::object* ready = run.find("task.proposal_ready");
    ASSERT_NE(ready, nullptr) << agent->log();
    const json::object* awaiting = run.find("task.awaiting_approval");
    ASSERT_NE(awaiting, nullptr);
    std::string diff = str(payload(*awaiting), "proposalDiff");
    EXPECT_NE(diff.find("diff --git a/hello.txt b/hello.txt"), std::string::npos) << diff;
    EXPECT_NE(diff.find("+hello, proposal"), std::string::npos) << diff;
    EXPECT_NE(diff.find("diff --git a/notes/new.txt b/notes/new.txt"), std::string::npos) << diff;
    EXPECT_EQ(diff.find(dir.path().string()), std::string::npos) << "absolute paths in the diff: " << diff;
    EXPECT_EQ(toJSON(payload(*awaiting).at("proposalFiles")), R"(["hello.txt","notes/new.txt"])");
    EXPECT_EQ(str(payload(*awaiting), "proposalSummary"), "Greeting updated and a notes file added.");
    EXPECT_EQ(str(payload(*awaiting), "proposalCompletion"), "The greeting now reads hello, proposal.");
    EXPECT_EQ(str(payload(*ready), "proposalDiff"), diff);
    // codex worked on a copy: the project is as it was.
    expectUntouched();
  }

  void expectUntouched() {
    EXPECT_EQ(readFile(project + "/hello.txt").value_or(""), "hello\n");
    EXPECT_FALSE(fs::exists(project + "/notes"));
    EXPECT_EQ(readFile(project + "/sub/keep.txt").value_or(""), "untouched\n");
  }

  // No copy, patch or schema file outlives its task (the copy goes just after the report).
  bool noLeftovers() {
    return eventually(
        [&] {
          std::error_code ec;
          return leftovers().empty() && fs::is_empty(dir / "tmp/tarnwick-proposals", ec) && !ec;
        },
        20s);
  }
  // What the agent left in its temporary folder; the folder may change while it is read
  // (a copy being removed), which reads as "not yet".
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir / "tmp", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::string rel = fs::relative(it->path(), dir / "tmp", ec).string();
      if (ec) break;
      if (rel == "tarnwick-proposals") continue;
      if (rel.starts_with("tarnwick-")) out.push_back(rel);
    }
    if (ec) out.push_back("(changing: " + ec.message() + ")");
    return out;
  }

  static bool logged(const TaskRun& run, const std::string& line) {
    for (const auto& e : run.events) {
      if (str(e, "type") == "task.log" && str(payload(e), "line").starts_with(line)) return true;
    }
    return false;
  }

  std::string lastErrorCode(const TaskRun& run) { return str(payload(run.last()), "errorCode"); }

  TempDir dir;
  std::string project;
  unsigned short port = 0;
  std::unique_ptr<MockModelAPI> mock;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<AgentProcess> agent;
};

}  // namespace

TEST_F(ProposalTest, RejectedTimedOutThenApprovedProposals) {
  startAgent(codexHome(mock->port()));

  // Rejected: nothing reaches the project.
  std::string rejected = createTask("Please [[patch]]", 600);
  auto first = follow(rejected, {"task.awaiting_approval"});
  ASSERT_FALSE(first.events.empty());
  ASSERT_EQ(first.last().at("type"), "task.awaiting_approval") << agent->log();
  expectProposal(first);
  decide(rejected, first.last(), "reject");
  auto firstEnd = follow(rejected);
  ASSERT_FALSE(firstEnd.events.empty());
  EXPECT_EQ(firstEnd.last().at("type"), "task.failed");
  EXPECT_EQ(lastErrorCode(firstEnd), "APPROVAL_REJECTED");
  expectUntouched();
  EXPECT_TRUE(noLeftovers()) << leftovers().size();

  // No decision within the task's time limit: a refusal as well.
  std::string timedOut = createTask("Again [[patch]]", 15);
  auto second = follow(timedOut, {"task.awaiting_approval"});
  ASSERT_FALSE(second.events.empty());
  ASSERT_EQ(second.last().at("type"), "task.awaiting_approval") << agent->log();
  auto secondEnd = follow(timedOut);
  ASSERT_FALSE(secondEnd.events.empty());
  EXPECT_EQ(secondEnd.last().at("type"), "task.failed");
  EXPECT_EQ(lastErrorCode(secondEnd), "APPROVAL_REJECTED");
  EXPECT_TRUE(logged(secondEnd, "proposal.approval rejected_or_timed_out"));
  expectUntouched();
  EXPECT_TRUE(noLeftovers()) << leftovers().size();

  // Approved: the project holds exactly codex's change.
  std::string approved = createTask("Once more [[patch]]", 600);
  auto third = follow(approved, {"task.awaiting_approval"});
  ASSERT_FALSE(third.events.empty());
  ASSERT_EQ(third.last().at("type"), "task.awaiting_approval") << agent->log();
  expectProposal(third);
  decide(approved, third.last(), "approve");
  auto thirdEnd = follow(approved);
  ASSERT_FALSE(thirdEnd.events.empty());
  EXPECT_EQ(thirdEnd.last().at("type"), "task.finished") << agent->log();
  EXPECT_EQ(readFile(project + "/hello.txt").value_or(""), "hello, proposal\n");
  EXPECT_EQ(readFile(project + "/notes/new.txt").value_or(""), "a new note\n");
  EXPECT_EQ(readFile(project + "/sub/keep.txt").value_or(""), "untouched\n");
  EXPECT_TRUE(noLeftovers()) << leftovers().size();
}

TEST_F(ProposalTest, AModelAPIThatNeverAnswersEndsAtTheTimeLimit) {
  startAgent(codexHome(freePort()));
  std::string id = createTask("Please [[patch]]", 3);
  auto run = follow(id);
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.last().at("type"), "task.cancelled") << agent->log();
  EXPECT_EQ(payload(run.last()).at("exitCode"), 130);
  EXPECT_FALSE(run.has("task.proposal_ready"));
  // The agent is free again, and the copy is gone.
  EXPECT_TRUE(noLeftovers()) << leftovers().size();
  expectUntouched();
}

TEST_F(ProposalTest, ApprovedAfterTheCoordinatorRestartedIsApplied) {
  startAgent(codexHome(mock->port()));
  std::string id = createTask("Please [[patch]]", 600);
  auto run = follow(id, {"task.awaiting_approval"});
  ASSERT_FALSE(run.events.empty());
  ASSERT_EQ(run.last().at("type"), "task.awaiting_approval") << agent->log();
  json::object awaiting = run.last();

  ASSERT_TRUE(server->stop(SIGTERM).has_value());
  startServer();
  waitRegistered();
  // The agent let its wait go when the connection ended.
  ASSERT_TRUE(eventually([&] { return fs::is_empty(dir / "tmp/tarnwick-proposals"); }, 20s));
  expectUntouched();

  decide(id, awaiting, "approve");
  auto end = follow(id);
  ASSERT_FALSE(end.events.empty());
  EXPECT_EQ(end.last().at("type"), "task.finished") << agent->log() << server->log();
  EXPECT_EQ(readFile(project + "/hello.txt").value_or(""), "hello, proposal\n");
  EXPECT_EQ(readFile(project + "/notes/new.txt").value_or(""), "a new note\n");
  // Applied by the agent from the coordinator's stored proposal, not by the first run.
  EXPECT_TRUE(logged(end, "proposal.recovered_apply projectPath=")) << agent->log();
  EXPECT_FALSE(logged(end, "proposal.approval approved"));
  EXPECT_TRUE(noLeftovers()) << leftovers().size();
}
