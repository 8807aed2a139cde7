// Chat turns from the phone with the real claude and codex tools: coordinator, headless
// agent, PermitBroker and a phone, with the tools' model APIs played by a scripted mock on
// loopback (nothing leaves the machine). The tools come from the pinned npm packages that
// tests/ai-clis/install.sh puts in the build folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "model_api_mock.h"

using namespace tarn;
using namespace tarn::e2e;

namespace {

constexpr const char* kToken = "chat-phone-and-agent-secret";
constexpr const char* kAgent = "mac-chat";

bool toolsInstalled() {
  namespace fs = std::filesystem;
  return fs::exists(aiBin() + "/claude") && fs::exists(aiBin() + "/codex");
}

struct TurnEvents {
  std::vector<json::object> events;
  std::string chunks;     // every task.chat.chunk, joined
  std::string finalText;  // task.chat.final
  std::string logText;    // every task.log line
  std::vector<std::string> types;

  bool has(const std::string& type) const { return std::find(types.begin(), types.end(), type) != types.end(); }
  const json::object& last() const { return events.back(); }
};

const json::object& payload(const json::object& e) { return e.at("payload").as_object(); }

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!toolsInstalled()) {
      GTEST_SKIP() << "claude and codex are not installed in " << TARN_AI_CLIS_DIR
                   << " (tests/ai-clis/install.sh does it once, from the npm registry)";
    }
    project = dir / "repo/app";
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(dir / "tmp");
    std::filesystem::create_directories(dir / "claude");
    mock = std::make_unique<MockModelAPI>(dir / "mock.err");
    ASSERT_NE(mock->port(), 0) << "the mock model API did not start";
    server = std::make_unique<ServerProcess>(
        dir.path(), std::map<std::string, std::string>{{"TARNWICK_SHARED_TOKEN", kToken},
                                                       {"TARNWICK_COORDINATOR_STATE_PATH", dir / "state.json"}});
  }

  // codex's settings: the mock as its model provider at `port`, nothing else reachable.
  std::string codexHome(unsigned short port) {
    std::string home = dir / ("codex-" + std::to_string(port));
    std::filesystem::create_directories(home);
    std::ofstream(home + "/config.toml") << "model_provider = \"mock\"\n"
                                            "model = \"gpt-5.5\"\n\n"
                                            "[analytics]\nenabled = false\n\n"
                                            "[features]\nplugins = false\n\n"
                                            "[model_providers.mock]\n"
                                            "name = \"mock\"\n"
                                            "base_url = \"http://127.0.0.1:"
                                         << port
                                         << "/v1\"\n"
                                            "env_key = \"MOCK_API_KEY\"\n"
                                            "wire_api = \"responses\"\n";
    return home;
  }

  void startAgent(const std::string& codexHomeDir) {
    std::string path = aiBin() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    std::string base = "http://127.0.0.1:" + std::to_string(mock->port());
    agent = std::make_unique<AgentProcess>(
        dir / "home", *server, kAgent, kToken,
        std::map<std::string, std::string>{
            {"PATH", path},
            {"TMPDIR", dir / "tmp"},
            {"TARNWICK_REPO_ROOT", dir / "repo"},
            {"TARNWICK_PROJECTS", project},
            {"TARNWICK_MCP_APPROVER_PATH", TARN_PERMIT_BROKER_BIN},
            {"ANTHROPIC_BASE_URL", base},
            {"ANTHROPIC_API_KEY", "mock-key"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
            {"CLAUDE_CONFIG_DIR", dir / "claude"},
            {"CODEX_HOME", codexHomeDir},
            {"MOCK_API_KEY", "mock-key"},
        });
    ASSERT_TRUE(eventually(
        [&] {
          auto r = call("GET", server->base() + "/v1/agents", "", kToken);
          return r.status == 200 && r.body.find("\"projects\"") != std::string::npos &&
                 r.body.find(kAgent) != std::string::npos;
        },
        20s))
        << agent->log();
  }

  std::string chat(const std::string& system, const std::string& prompt, const std::string& conversation,
                   const std::string& approvalMode, int timeoutSec = 0) {
    json::object body{{"agentId", kAgent},        {"projectPath", project},        {"system", system},
                      {"prompt", prompt},         {"conversationId", conversation}, {"approvalMode", approvalMode}};
    if (timeoutSec) body["timeoutSec"] = timeoutSec;
    auto r = call("POST", server->base() + "/v1/tasks/chat", toJSON(body), kToken);
    EXPECT_EQ(r.status, 202u) << r.body;
    return std::string(parseObject(r.body)["taskId"].as_string());
  }

  // Follows a turn to its end ("task.finished", "task.failed", or `until`). A tool call
  // that waits for the phone gets `decision` ("" fails the test).
  TurnEvents follow(const std::string& taskId, const std::string& decision = "", const std::string& until = "") {
    TaskStream stream(*server, taskId, "", kToken);
    TurnEvents out;
    for (;;) {
      auto e = stream.next(90s);
      if (!e) {
        ADD_FAILURE() << "turn did not end; seen " << out.types.size() << " events; agent log:\n" << agent->log();
        return out;
      }
      std::string type(e->at("type").as_string());
      if (type == "task.heartbeat") continue;
      out.types.push_back(type);
      out.events.push_back(*e);
      const auto& p = payload(*e);
      if (type == "task.chat.chunk") out.chunks += std::string(p.at("chunk").as_string());
      if (type == "task.chat.final") out.finalText = std::string(p.at("text").as_string());
      if (type == "task.log") out.logText += std::string(p.at("line").as_string()) + "\n";
      if (type == "task.awaiting_approval") {
        EXPECT_FALSE(decision.empty()) << "a tool call waits for the phone";
        EXPECT_EQ(p.at("toolDetails").at("toolName"), "Bash");
        std::string requestId(p.at("approvalRequestId").as_string());
        auto r = call("POST", server->base() + "/v1/tasks/" + taskId + "/approval",
                      toJSON(json::object{{"decision", decision}, {"approvalRequestId", requestId}}), kToken);
        EXPECT_EQ(r.status, 202u) << r.body;
      }
      if (type == until || type == "task.finished" || type == "task.failed") return out;
    }
  }

  // The approval configuration holds the token: none may outlive its turn.
  bool mcpConfigLeft() {
    for (const auto& entry : std::filesystem::directory_iterator(dir / "tmp")) {
      if (entry.path().filename().string().starts_with("tarnwick-mcp-")) return true;
    }
    return false;
  }

  TempDir dir;
  std::string project;
  std::unique_ptr<MockModelAPI> mock;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<AgentProcess> agent;
};

}  // namespace

TEST_F(ChatTest, ClaudeAsksThePhoneForEveryBashCallAndResumesItsSession) {
  startAgent(codexHome(mock->port()));

  // Approved: the command runs in the project.
  auto first = follow(chat("claude", "Please [[bash:echo approved > f1.txt]] [[m:alpha]]", "conv-1", "on_request"),
                      "approve");
  ASSERT_FALSE(first.events.empty());
  EXPECT_EQ(first.last().at("type"), "task.finished") << first.logText << agent->log();
  EXPECT_TRUE(first.has("task.awaiting_approval"));
  EXPECT_TRUE(first.has("task.approved"));
  EXPECT_TRUE(first.finalText.starts_with("Tool finished (ok)")) << first.finalText;
  EXPECT_TRUE(first.finalText.ends_with("| Mock reply: saw alpha")) << first.finalText;
  EXPECT_NE(first.chunks.find(first.finalText), std::string::npos) << first.chunks;
  std::ifstream f1(project + "/f1.txt");
  std::string written;
  std::getline(f1, written);
  EXPECT_EQ(written, "approved");
  EXPECT_FALSE(mcpConfigLeft());

  // Rejected, in the same session: the mock's second request carries the first turn.
  auto second = follow(chat("claude", "Now [[bash:echo rejected > f2.txt]] [[m:beta]]", "conv-1", "on_request"),
                       "reject");
  ASSERT_FALSE(second.events.empty());
  EXPECT_EQ(second.last().at("type"), "task.finished") << second.logText << agent->log();
  EXPECT_TRUE(second.has("task.rejected"));
  EXPECT_TRUE(second.finalText.starts_with("Tool finished (error)")) << second.finalText;
  EXPECT_TRUE(second.finalText.ends_with("| Mock reply: saw alpha,beta")) << second.finalText;
  EXPECT_NE(second.logText.find("[tool.error] Bash: "), std::string::npos) << second.logText;
  EXPECT_FALSE(std::filesystem::exists(project + "/f2.txt"));
  EXPECT_FALSE(mcpConfigLeft());
  EXPECT_EQ(agent->log().find(kToken), std::string::npos);

  // Chunks come before the final answer, and the final answer before the end.
  auto firstChunk = std::find(second.types.begin(), second.types.end(), "task.chat.chunk");
  auto final = std::find(second.types.begin(), second.types.end(), "task.chat.final");
  EXPECT_LT(firstChunk, final);
  EXPECT_EQ(final + 1, second.types.end() - 1);
}

TEST_F(ChatTest, CodexStreamsResumesItsThreadAndAsksThePhoneThroughTheApprover) {
  startAgent(codexHome(mock->port()));
  auto first = follow(chat("codex", "First [[m:alpha]]", "talk-1", "on_request"));
  ASSERT_FALSE(first.events.empty());
  EXPECT_EQ(first.last().at("type"), "task.finished") << first.logText << agent->log();
  EXPECT_EQ(first.finalText, "Mock reply: saw alpha");
  EXPECT_EQ(first.chunks, "Mock reply: saw alpha");

  // The resumed thread; the model asks the approver, which reaches the phone with the task
  // id, coordinator and token codex passed on from its environment.
  auto second = follow(chat("codex", "Second [[m:beta]] [[mcp]]", "talk-1", "on_request"), "approve");
  ASSERT_FALSE(second.events.empty());
  EXPECT_EQ(second.last().at("type"), "task.finished") << second.logText << agent->log();
  EXPECT_TRUE(second.has("task.awaiting_approval"));
  EXPECT_TRUE(second.has("task.approved"));
  EXPECT_TRUE(second.finalText.starts_with("Tool finished: ")) << second.finalText;
  EXPECT_NE(second.finalText.find(R"(\"behavior\":\"allow\")"), std::string::npos) << second.finalText;
  EXPECT_TRUE(second.finalText.ends_with("| Mock reply: saw alpha,beta")) << second.finalText;

  // Another conversation starts its own thread; approval "none" runs codex on its own.
  auto other = follow(chat("codex", "Elsewhere [[m:gamma]]", "talk-2", "none"));
  ASSERT_FALSE(other.events.empty());
  EXPECT_EQ(other.last().at("type"), "task.finished") << other.logText << agent->log();
  EXPECT_TRUE(other.finalText.find("saw gamma") != std::string::npos) << other.finalText;
  EXPECT_EQ(other.finalText.find("alpha"), std::string::npos) << other.finalText;
  // The approver's token went to codex in its environment, never on a command line.
  EXPECT_EQ(agent->log().find(kToken), std::string::npos);
}

TEST_F(ChatTest, CodexNotSignedInIsReportedAsSuch) {
  std::string empty = dir / "codex-empty";
  std::filesystem::create_directories(empty);
  startAgent(empty);
  auto turn = follow(chat("codex", "hello", "talk-1", "none"));
  ASSERT_FALSE(turn.events.empty());
  const auto& last = turn.last();
  ASSERT_EQ(last.at("type"), "task.failed") << turn.logText << agent->log();
  EXPECT_EQ(payload(last).at("errorCode"), "codex_not_authenticated");
  EXPECT_TRUE(turn.has("task.chat.error"));
}

TEST_F(ChatTest, AModelAPIThatNeverAnswersEndsAtTheTimeLimit) {
  startAgent(codexHome(freePort()));
  auto turn = follow(chat("codex", "hello", "talk-1", "none", 3), "", "task.cancelled");
  ASSERT_FALSE(turn.events.empty());
  EXPECT_EQ(turn.last().at("type"), "task.cancelled") << turn.logText << agent->log();
  EXPECT_EQ(payload(turn.last()).at("exitCode"), 130);
  EXPECT_FALSE(turn.has("task.chat.final"));
}
