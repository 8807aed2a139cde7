#include "agent/config/resolution.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "agent/exec/shell_text.h"
#include "common/files.h"
#include "common/log_value.h"
#include "common/strings.h"
#include "wire/ai_system.h"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProjectKey = "{{projectKey}}";
constexpr std::string_view kProjectPath = "{{projectPath}}";
constexpr std::string_view kProjectArg = "{{projectArg}}";
constexpr std::string_view kPrompt = "{{prompt}}";

constexpr std::string_view kWorkspaceRules =
    "\n\nWorkspace rules:\n"
    "- Treat only this project path as the active workspace for this request.\n"
    "- Do not rely on memory or context from any other project or repository.\n"
    "- Do not state file paths, repo structure, sandbox limits, or write restrictions unless they are "
    "confirmed from this workspace or runtime.\n"
    "- If something about the current workspace is unconfirmed, say that explicitly.\n\n"
    "User request:\n";

constexpr std::string_view kShellPathExport =
    "export PATH=\"/opt/homebrew/bin:/usr/local/bin:$HOME/.local/bin:$HOME/bin:$HOME/.claude/bin:$PATH\"; ";

// Last component of a slash-separated path, ignoring trailing slashes; "/" stays "/".
std::string lastPathComponent(std::string_view p) {
  if (p.empty()) return {};
  size_t end = p.size();
  while (end > 1 && p[end - 1] == '/') --end;
  std::string_view s = p.substr(0, end);
  if (s == "/") return "/";
  auto slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

// base + "/" + component with exactly one slash between them.
std::string appendPathComponent(std::string_view base, std::string_view component) {
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  std::string out(base);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (component.empty()) return out;
  if (out.empty() || out.back() != '/') out += '/';
  out += component;
  return out;
}

bool pathExists(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(fs::path(p), ec);
}

std::string standardizedPath(std::string_view p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(p)), ec);
  if (ec) abs = fs::path(std::string(p));
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

const std::string_view kCodexExecutionPreamble =
    "System execution mode for this task:\n"
    "- You are running inside a disposable proposal workspace copy of the project.\n"
    "- Inspect the project and decide whether the user's request requires actual file changes.\n"
    "- If file changes are required, modify the relevant files in this workspace now using the available "
    "edit/write tools.\n"
    "- Do not only describe the patch or ask for write access. Make the edits directly in the sandbox copy.\n"
    "- Keep edits minimal and scoped to the latest request.\n"
    "- The system will compute a diff from your file changes and ask the user to approve that diff before "
    "anything is applied to the real project.\n"
    "- Your final response must be JSON matching the configured schema.\n"
    "- `response` is the one natural, concise message shown to the user before approval (or the final answer "
    "when no files change). explain in normal chat language the relevant finding and proposed change, but "
    "never narrate commands, temporary workspaces, or step-by-step tool use.\n"
    "- `completion_draft` is a separate natural message for after a successful apply. It must describe only "
    "the intended changed result and must not claim tests passed. Use an empty string when no files change.\n"
    "- Do not use a fixed template or generic placeholders.\n"
    "- If no file changes are required, leave the files untouched and answer the user directly in "
    "`response`.\n\n"
    "User request:\n";

const std::string_view kCodexResponseSchema =
    "{\"type\":\"object\",\"additionalProperties\":false,\"required\":[\"response\",\"completion_draft\"],"
    "\"properties\":{\"response\":{\"type\":\"string\"},\"completion_draft\":{\"type\":\"string\"}}}";

// The agent runs codex for a system it does not know, and asks for approval unless told not to.
std::string normalizeAISystem(const std::optional<std::string>& system) {
  return wire::normalizeAISystem(system.value_or("")).value_or("codex");
}

std::string normalizeApprovalMode(const std::optional<std::string>& mode) {
  return wire::normalizeApprovalMode(mode.value_or("")).value_or("on_request");
}

std::string normalizeProjectArg(std::string_view projectPath) {
  std::string s = trim(projectPath);
  if (s.empty()) return s;
  if (s.back() == '/') s.pop_back();
  std::string last = lastPathComponent(s);
  return last.empty() ? s : last;
}

std::string workspaceScopedPrompt(std::string_view projectPath, std::string_view prompt) {
  std::string path = trim(projectPath);
  std::string request = trim(prompt);
  if (path.empty()) return request;
  std::string out = "Confirmed active project path for this request:\n";
  out += path;
  out += kWorkspaceRules;
  out += request;
  return out;
}

bool isRepositoryScriptTemplate(std::string_view buildTemplate) {
  std::string t = trim(buildTemplate);
  return t.starts_with("./") || t.find(" ./") != std::string::npos || t.find("deploy.sh") != std::string::npos;
}

std::string buildProjectTemplateArgument(std::string_view buildTemplate, std::string_view projectPath) {
  if (isRepositoryScriptTemplate(buildTemplate)) return std::string(projectPath);
  return normalizeProjectArg(projectPath);
}

FilledTemplate fillProjectTemplate(std::string_view tmpl, std::string_view projectPath, std::string_view projectArg,
                                   const std::optional<std::string>& prompt, std::vector<Placeholder> extra) {
  std::vector<Placeholder> placeholders{{kProjectKey, std::string(projectPath)},
                                        {kProjectPath, std::string(projectPath)},
                                        {kProjectArg, std::string(projectArg)}};
  if (prompt) placeholders.push_back({kPrompt, *prompt});
  for (auto& p : extra) placeholders.push_back(std::move(p));
  FilledTemplate filled = fillTemplate(tmpl, placeholders);
  for (std::size_t i = 0; i < 3; ++i) {
    filled.environment[placeholderVariable(placeholders[i].name)] = placeholders[i].value;
  }
  return filled;
}

ExecutionResolver::ExecutionResolver(ResolverContext ctx) : ctx_(std::move(ctx)) {}

void ExecutionResolver::diag(std::string_view line) const {
  if (ctx_.diag) ctx_.diag(line);
}

AgentResult<std::string> ExecutionResolver::resolveWorkspacePath(std::string_view repoRoot,
                                                                 std::string_view projectArg) const {
  std::string arg(projectArg);
  if (arg.starts_with("/") && pathExists(arg)) return arg;
  std::string direct = appendPathComponent(repoRoot, arg);
  std::string inProj = appendPathComponent(appendPathComponent(repoRoot, "proj"), arg);
  if (pathExists(direct)) return direct;
  if (pathExists(inProj)) return inProj;
  diag("resolveWorkspacePath failed projectArg=" + cutForLog(arg) + " repoRoot=" + std::string(repoRoot) +
       " direct=" + cutForLog(direct) + " inProj=" + cutForLog(inProj));
  return agentFail(kProjectPathMissing, "Project path does not exist: " + arg);
}

AgentResult<std::string> ExecutionResolver::resolveBuildWorkingDir(std::string_view repoRoot,
                                                                   std::string_view buildTemplate,
                                                                   std::string_view projectPath) const {
  if (isRepositoryScriptTemplate(buildTemplate)) return std::string(repoRoot);
  return resolveWorkspacePath(repoRoot, projectPath);
}

AgentResult<ResolvedExecution> ExecutionResolver::resolveExecution(std::string_view action,
                                                                   std::string_view projectPath) const {
  AgentProfile profile = ctx_.loadProfile();
  if (std::find(profile.actions.begin(), profile.actions.end(), action) == profile.actions.end()) {
    return agentFail(kUnsupportedAction, "Unsupported action: " + std::string(action));
  }
  if (trim(projectPath).empty()) return agentFail(kBuildMissingProjectPath, "Missing projectPath");
  std::string projectArg = buildProjectTemplateArgument(profile.buildTemplate, projectPath);
  // Every build goes through the repository, whatever its template.
  if (!pathExists(appendPathComponent(profile.repoRoot, "deploy.sh"))) {
    return agentFail(kDeployScriptMissing, "deploy.sh not found in repoRoot: " + profile.repoRoot);
  }
  FilledTemplate filled = fillProjectTemplate(profile.buildTemplate, projectPath, projectArg);
  auto dir = resolveBuildWorkingDir(profile.repoRoot, profile.buildTemplate, projectPath);
  if (!dir) return std::unexpected(dir.error());
  diag("resolveExecution action=" + std::string(action) + " projectPath=" + cutForLog(projectPath) +
       " workingDir=" + *dir);
  return ResolvedExecution{std::move(filled.shell), std::move(*dir), std::move(filled.environment)};
}

AgentResult<ResolvedExecution> ExecutionResolver::resolveShellExecution(std::string_view command,
                                                                        std::string_view projectPath) const {
  if (trim(command).empty()) return agentFail(kShellMissingCommand, "shell action requires non-empty command");
  AgentProfile profile = ctx_.loadProfile();
  std::string projectArg = normalizeProjectArg(projectPath);
  auto dir = resolveWorkspacePath(profile.repoRoot, projectPath);
  if (!dir) return std::unexpected(dir.error());
  diag("resolveShellExecution projectPath=" + cutForLog(projectPath) + " workingDir=" + *dir +
       " command=" + cutForLog(command));
  std::string line(kShellPathExport);
  line += "export TARNWICK_REPO_ROOT=" + shellQuote(profile.repoRoot) + "; ";
  line += "export TARNWICK_CREATE_PROJECT_ROOT=" + shellQuote(profile.createProjectRoot.value_or("")) + "; ";
  line += command;
  FilledTemplate filled = fillProjectTemplate(line, projectPath, projectArg);
  return ResolvedExecution{std::move(filled.shell), std::move(*dir), std::move(filled.environment)};
}

AgentResult<ResolvedExecution> ExecutionResolver::resolveAITaskExecution(
    const std::optional<std::string>& system, std::string_view mode,
    const std::optional<std::string>& approvalMode, std::string_view projectPath, std::string_view prompt) const {
  (void)approvalMode;  // a proposal run never asks: it edits a disposable copy
  AgentProfile profile = ctx_.loadProfile();
  std::string m = toLowerASCII(trim(mode));
  if (m != "plan" && m != "apply") return agentFail(kUnsupportedMode, "Unsupported mode: " + std::string(mode));
  if (trim(projectPath).empty()) return agentFail(kAIMissingProjectPath, "Missing projectPath");
  if (trim(prompt).empty()) return agentFail(kAIMissingPrompt, "Missing prompt");
  std::string projectArg = normalizeProjectArg(projectPath);
  std::string sys = normalizeAISystem(system);
  std::string tmpl;
  std::string fullPrompt = workspaceScopedPrompt(projectPath, prompt);
  if (sys == "claude") {
    tmpl = "claude -p --verbose {{prompt}}";
  } else if (m == "apply") {
    tmpl = codexExecCommandTemplate(std::string("none"), std::nullopt);
    fullPrompt = std::string(kCodexExecutionPreamble) + fullPrompt;
  } else {
    tmpl = profile.aiPlanTemplate;
  }
  FilledTemplate filled = fillProjectTemplate(tmpl, projectPath, projectArg, fullPrompt);
  auto dir = resolveWorkspacePath(profile.repoRoot, projectPath);
  if (!dir) return std::unexpected(dir.error());
  diag("resolveAITaskExecution projectPath=" + cutForLog(projectPath) + " workspace=" + *dir + " mode=" + m);
  return ResolvedExecution{std::move(filled.shell), std::move(*dir), std::move(filled.environment)};
}

std::string ExecutionResolver::codexModelOption() const {
  std::string model;
  if (ctx_.storedCodexModel) {
    if (auto stored = ctx_.storedCodexModel()) model = trim(*stored);
  }
  for (const char* name : {"TARNWICK_CODEX_MODEL", "CODEX_MODEL"}) {
    if (!model.empty() || !ctx_.getenv) break;
    if (auto v = ctx_.getenv(name)) model = trim(*v);
  }
  if (model.empty()) return {};
  return "--model " + shellQuote(model);
}

std::string ExecutionResolver::codexExecCommandTemplate(const std::optional<std::string>& approvalMode,
                                                        const std::optional<std::string>& resumeThreadId) const {
  std::string a = normalizeApprovalMode(approvalMode);
  std::string out = a == "on_request" ? "codex -a on-request exec " : "codex exec ";
  std::string model = codexModelOption();
  if (!model.empty()) out += model + " ";
  std::string schema = shellQuote(codexResponseSchemaPath());
  if (resumeThreadId && !resumeThreadId->empty()) {
    out += "resume --json --output-schema " + schema + " --skip-git-repo-check " + shellQuote(*resumeThreadId) +
           " {{prompt}}";
  } else {
    // Today's codex has no --full-auto: it edits its folder without asking with these.
    if (a == "none") out += "-s workspace-write -c 'approval_policy=\"never\"' ";
    out += "--json --output-schema " + schema + " --skip-git-repo-check --color never {{prompt}}";
  }
  return out;
}

std::string ExecutionResolver::codexResponseSchemaPath() const {
  std::string path = appendPathComponent(ctx_.tempDir.empty() ? "/tmp" : ctx_.tempDir, kCodexResponseSchemaFileName);
  auto existing = readFile(path);
  if (!existing || *existing != kCodexResponseSchema) {
    auto written = writeFileAtomic(path, kCodexResponseSchema);
    if (!written) diag("codexResponseSchemaPath write failed path=" + path + " error=" + written.error().message);
  }
  return path;
}

bool ExecutionResolver::shouldRefreshCapabilitiesAfterShellTask(std::string_view projectPath) const {
  AgentProfile profile = ctx_.loadProfile();
  if (!profile.createProjectRoot || trim(*profile.createProjectRoot).empty()) return false;
  return standardizedPath(projectPath) == standardizedPath(*profile.createProjectRoot);
}

}  // namespace tarn::agent
