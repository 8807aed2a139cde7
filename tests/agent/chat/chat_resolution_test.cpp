// Chat command lines for claude and codex, the approver wiring, and the conversation state
// later turns continue from.
#include "agent/chat/chat_resolution.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/exec/shell_text.h"
#include "common/files.h"
#include "common/json.h"

using namespace tarn;
using namespace tarn::agent;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "s3cret-token-value";
constexpr const char* kClaudeTemplate =
    "claude -p --verbose --permission-prompt-tool mcp__approver__request_permission --mcp-config "
    "{{mcpConfigPath}} --output-format stream-json {{prompt}}";

class ChatResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-chat-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/repo/app");
    fs::create_directories(root_ + "/tmp");
    profile_.repoRoot = root_ + "/repo";
    profile_.claudeChatTemplate = kClaudeTemplate;
    profile_.mcpApproverPath = root_ + "/missing/PermitBroker";
    ResolverContext rc;
    rc.loadProfile = [this] { return profile_; };
    rc.storedCodexModel = [] { return std::optional<std::string>(); };
    rc.getenv = [](std::string_view) { return std::optional<std::string>(); };
    rc.tempDir = root_ + "/tmp";
    resolver_ = std::make_unique<ExecutionResolver>(std::move(rc));
  }
  void TearDown() override { fs::remove_all(root_); }

  // An executable approver; a name may carry characters that need escaping.
  void installApprover(const std::string& name = "PermitBroker") {
    profile_.mcpApproverPath = root_ + "/" + name;
    std::ofstream(profile_.mcpApproverPath) << "#!/bin/sh\n";
    ::chmod(profile_.mcpApproverPath.c_str(), 0755);
  }

  AgentResult<ChatExecution> resolve(const std::string& system, const std::string& approval,
                                     const std::string& conversation = "c1", const std::string& prompt = "hi there",
                                     const std::string& project = "app") {
    ChatResolverContext ctx;
    ctx.loadProfile = [this] { return profile_; };
    ctx.resolver = resolver_.get();
    ctx.serverURL = [] { return std::string("http://127.0.0.1:9"); };
    ctx.token = [] { return std::string(kToken); };
    ctx.tempDir = root_ + "/tmp";
    ctx.diag = [this](std::string_view line) { diag_.emplace_back(line); };
    return resolveChatExecution(ctx, conversations_, ChatRequest{system, project, prompt, "T1", conversation, approval});
  }

  std::string scoped(const std::string& prompt = "hi there") { return workspaceScopedPrompt("app", prompt); }

  std::string root_;
  AgentProfile profile_;
  std::unique_ptr<ExecutionResolver> resolver_;
  ChatConversations conversations_;
  std::vector<std::string> diag_;
};

}  // namespace

TEST_F(ChatResolutionTest, ClaudeStartsThenResumesOneSessionPerConversation) {
  std::string session = claudeSessionId("c1");
  auto first = resolve("claude", "none");
  ASSERT_TRUE(first) << first.error().description;
  EXPECT_EQ(first->shell, "claude --session-id '" + session + "' -p --verbose --output-format stream-json -- " +
                              shellQuote(scoped()));
  EXPECT_EQ(first->workingDir, root_ + "/repo/app");
  EXPECT_EQ(first->provider, ChatJSONProvider::Claude);
  EXPECT_FALSE(first->mcpConfigPath);

  conversations_.markChatSessionEstablished(" c1 ");
  auto second = resolve("claude", "none");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->shell.starts_with("claude --resume '" + session + "' -p --verbose ")) << second->shell;

  // Without a conversation there is nothing to continue.
  auto lone = resolve("claude", "none", "  ");
  ASSERT_TRUE(lone);
  EXPECT_TRUE(lone->shell.starts_with("claude -p --verbose --output-format stream-json -- ")) << lone->shell;
}

TEST_F(ChatResolutionTest, ClaudeSessionIdsAreUUIDs) {
  const std::string uuid = "2a7372e4-ccfd-4717-8b66-b9f4d57f667c";
  EXPECT_EQ(claudeSessionId(uuid), uuid);
  std::string mapped = claudeSessionId("c1");
  EXPECT_EQ(mapped, claudeSessionId("c1"));
  EXPECT_NE(mapped, claudeSessionId("c2"));
  ASSERT_EQ(mapped.size(), 36u);
  EXPECT_EQ(mapped[14], '5');  // name-based
  EXPECT_NE(std::string("89ab").find(mapped[19]), std::string::npos);
  EXPECT_NE(claudeSessionId("2a7372e4-ccfd-4717-8b66-b9f4d57f667"), "2a7372e4-ccfd-4717-8b66-b9f4d57f667");
}

TEST_F(ChatResolutionTest, ClaudeOnRequestNeedsTheApproverAndWritesAnOwnerOnlyConfig) {
  auto refused = resolve("claude", "on_request");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 17);
  EXPECT_EQ(refused.error().description, "PermitBroker is required for Claude approvalMode=on_request");
  EXPECT_TRUE(fs::is_empty(root_ + "/tmp"));

  installApprover();
  auto r = resolve("claude", "on_request");
  ASSERT_TRUE(r) << r.error().description;
  std::string path = root_ + "/tmp/tarnwick-mcp-T1.json";
  ASSERT_EQ(r->mcpConfigPath, path);
  EXPECT_EQ(r->shell, "claude --session-id '" + claudeSessionId("c1") +
                          "' -p --verbose --permission-prompt-tool mcp__approver__request_permission --mcp-config '" +
                          path + "' --output-format stream-json -- " + shellQuote(scoped()));
  EXPECT_EQ(r->shell.find(kToken), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto config = parseJSON(*readFile(path));
  ASSERT_TRUE(config);
  const auto& approver = config->at("mcpServers").at("approver").as_object();
  EXPECT_EQ(approver.at("command"), profile_.mcpApproverPath.c_str());
  EXPECT_TRUE(approver.at("args").as_array().empty());
  EXPECT_EQ(approver.at("env").at("TARNWICK_SERVER_URL"), "http://127.0.0.1:9");
  EXPECT_EQ(approver.at("env").at("TARNWICK_TASK_ID"), "T1");
  EXPECT_EQ(approver.at("env").at("TARNWICK_TOKEN"), kToken);
  removeMCPConfig(path);
  EXPECT_FALSE(fs::exists(path));

  // Options after the prompt stay options.
  profile_.claudeChatTemplate = "claude -p --mcp-config {{mcpConfigPath}} {{prompt}} --output-format stream-json";
  auto later = resolve("claude", "on_request");
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->shell.ends_with(shellQuote(scoped()) + " --output-format stream-json")) << later->shell;
  EXPECT_EQ(later->shell.find(" -- "), std::string::npos) << later->shell;

  // A template without the config placeholder runs claude without the approver.
  profile_.claudeChatTemplate = "claude -p {{prompt}}";
  auto plain = resolve("claude", "on_request");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->mcpConfigPath);
  EXPECT_NE(plain->shell.find("-p --verbose --output-format stream-json -- "), std::string::npos);
}

TEST_F(ChatResolutionTest, CodexThroughTheApproverKeepsTheTokenOffTheCommandLine) {
  installApprover("Permit\"Broker");
  auto r = resolve("codex", "on_request");
  ASSERT_TRUE(r) << r.error().description;
  const std::string overrides =
      " -c 'mcp_servers.approver.command=\"" + root_ +
      "/Permit\\\"Broker\"' -c 'mcp_servers.approver.args=[]'"
      " -c 'mcp_servers.approver.env_vars=[\"TARNWICK_SERVER_URL\",\"TARNWICK_TASK_ID\",\"TARNWICK_TOKEN\"]'"
      " -c 'mcp_servers.approver.default_tools_approval_mode=\"approve\"'";
  EXPECT_EQ(codexMCPConfigOverrides(profile_.mcpApproverPath), overrides);
  EXPECT_EQ(r->shell, "codex exec --json --skip-git-repo-check --color never " +
                          shellQuote(std::string(kChatPolicyPreamble) + scoped()) + overrides +
                          " -c 'sandbox_mode=\"workspace-write\"'");
  EXPECT_EQ(r->shell.find(kToken), std::string::npos);
  EXPECT_EQ(r->environment, (EnvironmentMap{{"TARNWICK_PROJECT_ARG", "app"},
                                            {"TARNWICK_PROJECT_KEY", "app"},
                                            {"TARNWICK_PROJECT_PATH", "app"},
                                            {"TARNWICK_SERVER_URL", "http://127.0.0.1:9"},
                                            {"TARNWICK_TASK_ID", "T1"},
                                            {"TARNWICK_TOKEN", kToken}}));
  EXPECT_EQ(r->provider, ChatJSONProvider::Codex);
  EXPECT_FALSE(r->mcpConfigPath);

  // The thread reported for this folder and conversation is resumed; others start afresh.
  conversations_.recordCodexThreadID(" thr-1 ", "c1", root_ + "/repo/app");
  auto resumed = resolve("codex", "on_request");
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->shell.starts_with("codex exec resume --json --skip-git-repo-check 'thr-1' 'System policy"))
      << resumed->shell;
  auto other = resolve("codex", "on_request", "c2");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->shell.starts_with("codex exec --json")) << other->shell;
}

TEST_F(ChatResolutionTest, CodexOwnApprovalModes) {
  std::string schema = shellQuote(resolver_->codexResponseSchemaPath());
  auto none = resolve("codex", "none");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->shell, "codex exec -s workspace-write -c 'approval_policy=\"never\"' --json --output-schema " +
                             schema + " --skip-git-repo-check --color never " + shellQuote(scoped()));
  // Only the project's own values: no approver settings.
  EXPECT_EQ(none->environment, (EnvironmentMap{{"TARNWICK_PROJECT_ARG", "app"},
                                               {"TARNWICK_PROJECT_KEY", "app"},
                                               {"TARNWICK_PROJECT_PATH", "app"}}));

  conversations_.recordCodexThreadID("thr-9", "c1", root_ + "/repo/app");
  auto resumed = resolve("codex", "none");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->shell, "codex exec resume --json --output-schema " + schema +
                                " --skip-git-repo-check -c 'sandbox_mode=\"workspace-write\"' "
                                "-c 'approval_policy=\"never\"' 'thr-9' " +
                                shellQuote(scoped()));

  // No approver: codex keeps its own approvals, and says so in the log.
  auto asks = resolve("codex", "on_request", "c2");
  ASSERT_TRUE(asks);
  EXPECT_TRUE(asks->shell.starts_with("codex -a on-request exec --json --output-schema ")) << asks->shell;
  EXPECT_NE(std::find(diag_.begin(), diag_.end(), "resolveChatExecution using native Codex approvalMode=on_request"),
            diag_.end());
}

TEST_F(ChatResolutionTest, RefusedRequests) {
  struct Case {
    const char* project;
    const char* prompt;
    int code;
    std::string description;
  } cases[] = {
      {" ", "hi", 7, "Missing projectPath"},
      {"app", " \n", 8, "Missing prompt"},
      {"nowhere", "hi", 12, "Project path does not exist: nowhere"},
  };
  for (const auto& c : cases) {
    for (const char* system : {"claude", "codex"}) {
      auto r = resolve(system, "none", "c1", c.prompt, c.project);
      ASSERT_FALSE(r) << c.project;
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().description, c.description);
    }
  }
}

TEST(ChatConversationsTest, KeysAreTrimmedAndEmptyOnesIgnored) {
  ChatConversations c;
  c.markChatSessionEstablished("  ");
  EXPECT_FALSE(c.hasEstablishedChatSession(""));
  c.recordCodexThreadID("t", " c ", " /p ");
  EXPECT_EQ(c.codexThreadID("/p", "c"), "t");
  c.recordCodexThreadID("  ", "c", "/p");
  EXPECT_EQ(c.codexThreadID("/p", "c"), "t");
  c.recordCodexThreadID("u", "", "/p");
  EXPECT_FALSE(c.codexThreadID("/p", ""));
  EXPECT_EQ(scopedConversationKey(" /p ", " c "), "/p::c");
}

TEST(CodexSignIn, RecognisesTheToolsWaysOfSayingItIsNotSignedIn) {
  struct Case {
    const char* output;
    bool missing;
  } cases[] = {
      {"Reading additional input from stdin...\nError: Not logged in. Run `codex login` or set CODEX_API_KEY.", true},
      {"unexpected status 401 Unauthorized: Incorrect API key provided", true},
      {"401 unauthorized: missing bearer token", true},
      {"401 Unauthorized", false},
      {"Invalid API key", false},
      {"Not logged in · Please run /login", false},  // claude's wording is not codex's
  };
  for (const auto& c : cases) EXPECT_EQ(codexSignInMissing(c.output), c.missing) << c.output;
}

TEST(MissingTool, NamesTheToolTheShellCouldNotFind) {
  struct Case {
    int exitCode;
    const char* output;
    std::optional<std::string> message;
  } cases[] = {
      {127, "zsh:1: command not found: claude\n", "claude is not installed or not on PATH"},
      {127, "warming up\nzsh:1: command not found: codex", "codex is not installed or not on PATH"},
      {127, "zsh:1: no such file or directory: /opt/tools/claude\n", "claude is not installed or not on PATH"},
      {127, "zsh:1: command not found: make\n", std::nullopt},
      {1, "zsh:1: command not found: claude\n", std::nullopt},
      {127, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(missingToolMessage(c.exitCode, c.output), c.message) << c.output;
}

// The approval configuration holds the token. One left behind by an agent that was killed
// goes when the next agent starts; one a live agent still uses stays.
TEST(MCPConfigSweep, RemovesOnlyWhatNoLiveAgentHolds) {
  char tmpl[] = "/tmp/tarn-sweep-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // A killed agent: it wrote its file and ended without removing it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto written = writeMCPConfig(dir, "dead-task", "/bin/true", "http://127.0.0.1:9", kToken);
    ::_exit(written ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string dead = dir + "/tarnwick-mcp-dead-task.json";
  ASSERT_TRUE(fs::exists(dead));
  // A crash between writing and renaming leaves a temporary file of the same family.
  std::ofstream(dir + "/tarnwick-mcp-x.json.tmp-1") << "{}";
  // This process is a live agent with a task running.
  auto live = writeMCPConfig(dir, "live-task", "/bin/true", "http://127.0.0.1:9", kToken);
  ASSERT_TRUE(live) << live.error().message;
  // Another live agent that holds its file the same way.
  const std::string other = dir + "/tarnwick-mcp-other.json";
  std::ofstream(other) << "{}";
  int otherFd = ::open(other.c_str(), O_RDONLY);
  ASSERT_GE(otherFd, 0);
  ASSERT_EQ(::flock(otherFd, LOCK_EX), 0);
  std::ofstream(dir + "/unrelated.json") << "{}";

  EXPECT_EQ(sweepStaleMCPConfigs(dir), 2u);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(dir + "/tarnwick-mcp-x.json.tmp-1"));
  EXPECT_TRUE(fs::exists(*live));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(dir + "/unrelated.json"));
  ::close(otherFd);
  removeMCPConfig(*live);
  EXPECT_FALSE(fs::exists(*live));
  // Once its agent let go of it, the other one is stale too.
  EXPECT_EQ(sweepStaleMCPConfigs(dir), 1u);
  EXPECT_FALSE(fs::exists(other));
  fs::remove_all(dir);
}
