#pragma once
// Turns a task into the shell command line and the folder it runs in. Nothing here starts
// a process; failures are AgentError values whose text the coordinator shows the user.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/exec/shell_environment.h"
#include "agent/exec/shell_text.h"
#include "agent/base/agent_error.h"
#include "agent/config/agent_profile.h"

namespace tarn::agent {

struct ResolvedExecution {
  std::string shell;       // run by /bin/zsh -c
  std::string workingDir;
  // Added to the child's environment: the placeholder values the command line reads.
  EnvironmentMap environment;
};

// Resolution error codes.
enum ResolutionErrorCode : int {
  kUnsupportedAction = 1,
  kBuildMissingProjectPath = 2,
  kDeployScriptMissing = 3,
  kUnsupportedMode = 4,
  kAIMissingProjectPath = 5,
  kAIMissingPrompt = 6,
  kShellMissingCommand = 9,
  kProjectPathMissing = 12,
};

std::string normalizeAISystem(const std::optional<std::string>& system);
std::string normalizeApprovalMode(const std::optional<std::string>& mode);
std::string normalizeProjectArg(std::string_view projectPath);
std::string workspaceScopedPrompt(std::string_view projectPath, std::string_view prompt);
// True when the build template runs a script of the repository rather than a tool.
bool isRepositoryScriptTemplate(std::string_view buildTemplate);
std::string buildProjectTemplateArgument(std::string_view buildTemplate, std::string_view projectPath);

// Fills a command template with the project's placeholders (and the prompt, when given).
// The project values are always in the environment too (TARNWICK_PROJECT_PATH,
// TARNWICK_PROJECT_ARG, TARNWICK_PROJECT_KEY), so a template may read them itself; the
// prompt only where the template needs it there.
FilledTemplate fillProjectTemplate(std::string_view tmpl, std::string_view projectPath, std::string_view projectArg,
                                   const std::optional<std::string>& prompt = std::nullopt,
                                   std::vector<Placeholder> extra = {});

// Text put before the scoped prompt of a Codex run that edits a disposable copy.
extern const std::string_view kCodexExecutionPreamble;
// The JSON schema Codex's final answer must match.
extern const std::string_view kCodexResponseSchema;
inline constexpr const char* kCodexResponseSchemaFileName = "tarnwick-codex-response-schema.json";

struct ResolverContext {
  // Fresh profile on every call.
  std::function<AgentProfile()> loadProfile;
  // The stored "codexModel" setting, if any.
  std::function<std::optional<std::string>()> storedCodexModel;
  // Environment lookup; nullopt when unset.
  std::function<std::optional<std::string>(std::string_view)> getenv;
  // The per-user temporary folder.
  std::string tempDir;
  // Runtime diagnostic lines.
  std::function<void(std::string_view)> diag;
};

class ExecutionResolver {
 public:
  explicit ExecutionResolver(ResolverContext ctx);

  AgentResult<std::string> resolveWorkspacePath(std::string_view repoRoot, std::string_view projectArg) const;
  AgentResult<std::string> resolveBuildWorkingDir(std::string_view repoRoot, std::string_view buildTemplate,
                                                  std::string_view projectPath) const;
  // Every action other than "chat", "ai_task" and "shell".
  AgentResult<ResolvedExecution> resolveExecution(std::string_view action, std::string_view projectPath) const;
  AgentResult<ResolvedExecution> resolveShellExecution(std::string_view command, std::string_view projectPath) const;
  AgentResult<ResolvedExecution> resolveAITaskExecution(const std::optional<std::string>& system,
                                                        std::string_view mode,
                                                        const std::optional<std::string>& approvalMode,
                                                        std::string_view projectPath, std::string_view prompt) const;

  std::string codexModelOption() const;
  std::string codexExecCommandTemplate(const std::optional<std::string>& approvalMode,
                                       const std::optional<std::string>& resumeThreadId) const;
  // Writes the response schema file when it is missing or differs, and returns its path.
  std::string codexResponseSchemaPath() const;
  // A shell command run in the new-project folder may have created a project.
  bool shouldRefreshCapabilitiesAfterShellTask(std::string_view projectPath) const;

 private:
  void diag(std::string_view line) const;
  ResolverContext ctx_;
};

}  // namespace tarn::agent
