#include "agent/tasks/task_kind.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "agent/chat/chat_resolution.h"
#include "agent/tasks/task_assignment.h"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;

TaskAssignment decode(std::string_view payload) {
  auto cmd = decodeAgentCommand(R"({"type":"task.assign","taskId":"t-1","payload":)" + std::string(payload) + "}");
  EXPECT_TRUE(cmd.has_value());
  return decodeTaskAssignment("t-1", *cmd);
}

TEST(TaskAssignment, DefaultsAndNormalisesOnce) {
  struct Case {
    const char* payload;
    const char* action;
    const char* system;
    const char* mode;
    const char* approvalMode;
    std::int64_t timeoutSec;
  };
  for (const Case& c : {
           Case{"{}", "build_ios", "codex", "plan", "on_request", 1200},
           Case{R"({"action":"chat","system":" CLAUDE ","approvalMode":"None","timeoutSec":30})", "chat", "claude",
                "plan", "none", 30},
           Case{R"({"action":"ai_task","system":"gemini","mode":"apply","approvalMode":"always"})", "ai_task", "codex",
                "apply", "on_request", 1200},
           Case{R"({"action":7,"system":1,"timeoutSec":"9"})", "build_ios", "codex", "plan", "on_request", 1200},
       }) {
    SCOPED_TRACE(c.payload);
    TaskAssignment a = decode(c.payload);
    EXPECT_EQ(a.taskId, "t-1");
    EXPECT_EQ(a.action, c.action);
    EXPECT_EQ(a.system, c.system);
    EXPECT_EQ(a.mode, c.mode);
    EXPECT_EQ(a.approvalMode, c.approvalMode);
    EXPECT_EQ(a.timeoutSec, c.timeoutSec);
  }
  TaskAssignment full = decode(R"({"command":"ls","prompt":"hi","conversationId":"c-9","projectPath":"p"})");
  EXPECT_EQ(full.command, "ls");
  EXPECT_EQ(full.prompt, "hi");
  EXPECT_EQ(full.conversationId, "c-9");
  EXPECT_EQ(full.projectPath, "p");
}

TEST(TaskKinds, AdvertisedInOrderWithTheBuildKindNamedBuild) {
  EXPECT_EQ(advertisedTaskKinds(), (std::vector<std::string>{"build", "ai_task", "chat", "shell", "terminal_session"}));
}

// Each action reaches its own handler; one without a handler of its own goes to the
// profile's command template, which refuses what the profile does not offer.
class TaskKindDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-kinds-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/repo/proj");
    std::ofstream(root_ + "/repo/deploy.sh") << "#!/bin/sh\n";
    profile_.repoRoot = root_ + "/repo";
    profile_.buildTemplate = "./deploy.sh {{projectArg}}";
    profile_.aiPlanTemplate = "codex exec {{prompt}}";
    profile_.actions = {"build_ios", "ai_task", "chat", "shell", "terminal_session"};
    ResolverContext rc;
    rc.loadProfile = [this] { return profile_; };
    rc.storedCodexModel = [] { return std::optional<std::string>(); };
    rc.getenv = [](std::string_view) { return std::optional<std::string>(); };
    rc.tempDir = root_;
    rc.diag = [](std::string_view) {};
    resolver_.emplace(std::move(rc));
  }
  void TearDown() override { fs::remove_all(root_); }

  AgentResult<TaskLaunch> launch(std::string_view payload) {
    TaskAssignment a = decode(payload);
    TaskKindContext ctx{
        .resolver = *resolver_,
        .loadProfile = [this] { return profile_; },
        .serverURL = [] { return std::string("http://127.0.0.1:1"); },
        .token = [] { return std::string("tok"); },
        .tempDir = [this] { return root_; },
        .diag = [this](std::string_view line) { diag_.emplace_back(line); },
        .chatConversations = conversations_,
    };
    return taskHandlerFor(a.action)(a, ctx);
  }

  std::string root_;
  AgentProfile profile_;
  std::optional<ExecutionResolver> resolver_;
  ChatConversations conversations_;
  std::vector<std::string> diag_;
};

TEST_F(TaskKindDispatch, EachActionReachesItsHandler) {
  auto build = launch(R"({"projectPath":"proj"})");
  ASSERT_TRUE(build.has_value()) << build.error().description;
  EXPECT_EQ(build->workingDir, root_ + "/repo");
  EXPECT_FALSE(build->proposal);
  EXPECT_NE(build->resolveLine.find("workspace.resolve action=build_ios requestedProjectPath=proj"), std::string::npos);

  auto shell = launch(R"({"action":"shell","command":"ls","projectPath":"proj"})");
  ASSERT_TRUE(shell.has_value()) << shell.error().description;
  EXPECT_TRUE(shell->shell.ends_with("; ls")) << shell->shell;
  EXPECT_FALSE(shell->refreshCapabilitiesOnSuccess);
  EXPECT_EQ(shell->workingDir, root_ + "/repo/proj");

  auto plan = launch(R"({"action":"ai_task","mode":"plan","prompt":"why","projectPath":"proj"})");
  ASSERT_TRUE(plan.has_value()) << plan.error().description;
  EXPECT_FALSE(plan->proposal);
  ASSERT_EQ(plan->afterStarted.size(), 2u);
  EXPECT_EQ(plan->afterStarted[1].at("summary").as_string(), "why");

  auto apply = launch(R"({"action":"ai_task","mode":"apply","prompt":"fix","projectPath":"proj","approvalMode":"none"})");
  ASSERT_TRUE(apply.has_value()) << apply.error().description;
  ASSERT_TRUE(apply->proposal);
  EXPECT_FALSE(apply->proposal->requiresApproval);
  EXPECT_NE(apply->resolveLine.find("strategy=proposalApproval(requiresApproval=false)"), std::string::npos);
}

TEST_F(TaskKindDispatch, RefusalsCarryTheResolverError) {
  struct Case {
    const char* payload;
    int code;
  };
  for (const Case& c : {
           Case{R"({"action":"deploy","projectPath":"proj"})", kUnsupportedAction},
           Case{R"({"action":"shell","command":"  ","projectPath":"proj"})", kShellMissingCommand},
           Case{R"({"action":"ai_task","prompt":"","projectPath":"proj"})", kAIMissingPrompt},
       }) {
    SCOPED_TRACE(c.payload);
    auto refused = launch(c.payload);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, c.code);
  }
}

}  // namespace
}  // namespace tarn::agent
