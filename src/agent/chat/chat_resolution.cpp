#include "agent/chat/chat_resolution.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "agent/exec/shell_text.h"
#include "common/files.h"
#include "common/ids.h"
#include "common/json.h"
#include "common/log_value.h"
#include "common/strings.h"

namespace tarn::agent {

namespace {

constexpr std::string_view kPrompt = "{{prompt}}";
constexpr std::string_view kMCPConfigPath = "{{mcpConfigPath}}";

constexpr const char* kNeverAsk = "-c 'approval_policy=\"never\"'";
constexpr const char* kClaudeFallbackTemplate = "claude -p --verbose --output-format stream-json {{prompt}}";

// Name-based ids of conversations live under this namespace (the URL namespace).
constexpr unsigned char kSessionNamespace[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                                 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool isExecutableFile(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Inside a TOML basic string.
std::string tomlEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string configOption(std::string_view keyValue) { return " -c " + shellQuote(keyValue); }

// A prompt at the end of claude's options never reads as an option, nor as one more value
// of --mcp-config (which takes several).
std::string promptAfterOptionEnd(std::string tmpl) {
  while (!tmpl.empty() && (tmpl.back() == ' ' || tmpl.back() == '\n' || tmpl.back() == '\t')) tmpl.pop_back();
  if (!tmpl.ends_with(kPrompt)) return tmpl;
  auto at = tmpl.size() - kPrompt.size();
  std::string_view before = std::string_view(tmpl).substr(0, at);
  while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
  if (before.ends_with(" --")) return tmpl;
  tmpl.insert(at, "-- ");
  return tmpl;
}

}  // namespace

std::string codexNativeChatTemplate(const ExecutionResolver& resolver, std::string_view approvalMode,
                                    const std::optional<std::string>& resumeThreadId) {
  bool none = approvalMode == "none";
  std::string out = none ? "codex exec " : "codex -a on-request exec ";
  std::string model = resolver.codexModelOption();
  if (!model.empty()) out += model + " ";
  std::string schema = shellQuote(resolver.codexResponseSchemaPath());
  // Without approvals codex works in the project folder and never stops to ask; a resumed
  // thread takes neither -s nor its earlier sandbox, so it is told again.
  if (resumeThreadId && !resumeThreadId->empty()) {
    out += "resume --json --output-schema " + schema + " --skip-git-repo-check ";
    if (none) out += "-c " + shellQuote("sandbox_mode=\"workspace-write\"") + " " + kNeverAsk + " ";
    out += shellQuote(*resumeThreadId) + " {{prompt}}";
  } else {
    if (none) out += std::string("-s workspace-write ") + kNeverAsk + " ";
    out += "--json --output-schema " + schema + " --skip-git-repo-check --color never {{prompt}}";
  }
  return out;
}

const std::string_view kChatPolicyPreamble =
    "System policy for this task:\n"
    "- Before any command execution or any file modification, call the MCP tool `request_permission` from server "
    "`approver`.\n"
    "- Treat shell commands, file writes, file edits, notebook edits, and patch application as approval-gated "
    "actions.\n"
    "- Pass the pending tool name in `tool_name` and the intended arguments in `tool_input`.\n"
    "- If the MCP tool denies the request, do not perform that action and explain that it was rejected.\n\n"
    "User request:\n";

bool ChatConversations::hasEstablishedChatSession(std::string_view conversationId) const {
  std::string id = trim(conversationId);
  return !id.empty() && established_.contains(id);
}

void ChatConversations::markChatSessionEstablished(std::string_view conversationId) {
  std::string id = trim(conversationId);
  if (!id.empty()) established_.insert(std::move(id));
}

void ChatConversations::recordCodexThreadID(std::string_view threadId, std::string_view conversationId,
                                            std::string_view projectFolder) {
  auto key = scopedConversationKey(projectFolder, conversationId);
  std::string thread = trim(threadId);
  if (!key || thread.empty()) return;
  codexThreads_[*key] = std::move(thread);
}

std::optional<std::string> ChatConversations::codexThreadID(std::string_view projectFolder,
                                                            std::string_view conversationId) const {
  auto key = scopedConversationKey(projectFolder, conversationId);
  if (!key) return std::nullopt;
  auto it = codexThreads_.find(*key);
  if (it == codexThreads_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> scopedConversationKey(std::string_view projectFolder, std::string_view conversationId) {
  std::string folder = trim(projectFolder);
  std::string id = trim(conversationId);
  if (folder.empty() || id.empty()) return std::nullopt;
  return folder + "::" + id;
}

std::string claudeSessionId(std::string_view conversationId) {
  if (isUUID(conversationId)) return std::string(conversationId);
  std::string data(reinterpret_cast<const char*>(kSessionNamespace), sizeof kSessionNamespace);
  data += "tarnwick-chat:";
  data += conversationId;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  md[6] = static_cast<unsigned char>((md[6] & 0x0F) | 0x50);  // version 5
  md[8] = static_cast<unsigned char>((md[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

std::string codexMCPConfigOverrides(std::string_view approverPath, bool pinnedCertificate) {
  std::string names;
  for (const char* name : kApproverEnvNames) {
    if (!names.empty()) names += ',';
    names += '"' + std::string(name) + '"';
  }
  if (pinnedCertificate) names += ",\"TARNWICK_SERVER_CERT_SHA256\"";
  return configOption("mcp_servers.approver.command=\"" + tomlEscaped(approverPath) + "\"") +
         configOption("mcp_servers.approver.args=[]") + configOption("mcp_servers.approver.env_vars=[" + names + "]") +
         // codex exec cancels MCP calls that are not approved ahead: the approver itself is the approval.
         configOption("mcp_servers.approver.default_tools_approval_mode=\"approve\"");
}

namespace {

// Each approval configuration this process wrote, with the descriptor that holds its lock.
std::mutex heldConfigsMu;
std::map<std::string, int> heldConfigs;

std::string errnoDescription(int err) {
  const char* text = strerrordesc_np(err);
  return text ? text : "unknown error";
}

}  // namespace

Result<std::string> writeMCPConfig(std::string_view tempDir, std::string_view taskId, std::string_view approverPath,
                                   std::string_view serverURL, std::string_view token,
                                   std::string_view serverCertSHA256) {
  std::string name(taskId);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  std::string dir(tempDir.empty() ? "/tmp" : tempDir);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string path = dir + "/tarnwick-mcp-" + name + ".json";
  json::object env{{"TARNWICK_SERVER_URL", serverURL}, {"TARNWICK_TASK_ID", taskId}, {"TARNWICK_TOKEN", token}};
  if (!serverCertSHA256.empty()) env["TARNWICK_SERVER_CERT_SHA256"] = serverCertSHA256;
  json::object approver{{"command", approverPath}, {"args", json::array{}}, {"env", std::move(env)}};
  json::object config{{"mcpServers", json::object{{"approver", std::move(approver)}}}};
  std::string text = toIndentedJSON(config) + "\n";

  // Written beside the target with owner-only permissions, then renamed: never readable by
  // others. The file stays locked for as long as this process keeps it, so an agent that
  // starts later can tell a live one from one left by an agent that was killed.
  std::string temp = path + ".tmp-" + newUUID();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("open " + temp + ": " + errnoDescription(errno));
  auto failWith = [&](const std::string& what) -> Result<std::string> {
    int err = errno;
    ::unlink(temp.c_str());
    ::close(fd);
    return fail(what + ": " + errnoDescription(err));
  };
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return failWith("lock " + temp);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failWith("write " + temp);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return failWith("fsync " + temp);
  if (::rename(temp.c_str(), path.c_str()) != 0) return failWith("rename " + temp);
  std::lock_guard lock(heldConfigsMu);
  if (auto old = heldConfigs.find(path); old != heldConfigs.end()) ::close(old->second);
  heldConfigs[path] = fd;
  return path;
}

void removeMCPConfig(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  std::lock_guard lock(heldConfigsMu);
  if (auto held = heldConfigs.find(path); held != heldConfigs.end()) {
    ::close(held->second);
    heldConfigs.erase(held);
  }
}

std::size_t sweepStaleMCPConfigs(std::string_view tempDir) {
  std::string dir(tempDir.empty() ? "/tmp" : tempDir);
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("tarnwick-mcp-")) continue;
    std::string path = it->path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // Unlocked: the agent that wrote it is gone (a lock ends with its process).
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0) ++removed;
    ::close(fd);
  }
  return removed;
}

bool codexSignInMissing(std::string_view output) {
  std::string text = toLowerASCII(output);
  if (text.find("401 unauthorized") != std::string::npos) {
    for (const char* hint : {"missing bearer or basic authentication", "missing bearer", "invalid api key",
                             "incorrect api key", "api key"}) {
      if (text.find(hint) != std::string::npos) return true;
    }
  }
  // Today's codex, never signed in: "Error: Not logged in. Run `codex login` or set CODEX_API_KEY."
  return text.find("not logged in") != std::string::npos && text.find("codex login") != std::string::npos;
}

std::optional<std::string> missingToolMessage(int exitCode, std::string_view output) {
  if (exitCode != 127) return std::nullopt;
  // zsh says "zsh:1: command not found: claude", or names the path it could not run.
  for (std::string_view marker : {"command not found: ", "no such file or directory: "}) {
    for (auto at = output.find(marker); at != std::string_view::npos; at = output.find(marker, at + 1)) {
      std::string_view rest = output.substr(at + marker.size());
      rest = rest.substr(0, rest.find('\n'));
      std::string name = trim(rest);
      if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
      if (name == "claude" || name == "codex") return name + " is not installed or not on PATH";
    }
  }
  return std::nullopt;
}

AgentResult<ChatExecution> resolveChatExecution(const ChatResolverContext& ctx, const ChatConversations& conversations,
                                                const ChatRequest& request) {
  auto diag = [&](std::string_view line) {
    if (ctx.diag) ctx.diag(line);
  };
  AgentProfile profile = ctx.loadProfile();
  if (trim(request.projectPath).empty()) return agentFail(kChatMissingProjectPath, "Missing projectPath");
  if (trim(request.prompt).empty()) return agentFail(kChatMissingPrompt, "Missing prompt");
  std::string projectArg = normalizeProjectArg(request.projectPath);
  auto folder = ctx.resolver->resolveWorkspacePath(profile.repoRoot, request.projectPath);
  if (!folder) return std::unexpected(folder.error());
  std::string system = normalizeAISystem(request.system);
  std::string approval = normalizeApprovalMode(request.approvalMode);
  std::string conversation = trim(request.conversationId);
  bool approverReady = isExecutableFile(profile.mcpApproverPath);

  ChatExecution out;
  out.workingDir = *folder;
  std::string tmpl;
  std::vector<Placeholder> extra;
  if (system == "claude") {
    out.provider = ChatJSONProvider::Claude;
    if (approval == "on_request" && !approverReady) {
      return agentFail(kChatApproverMissing, "PermitBroker is required for Claude approvalMode=on_request");
    }
    if (approval == "on_request" && profile.claudeChatTemplate.find(kMCPConfigPath) != std::string::npos) {
      auto path = writeMCPConfig(ctx.tempDir, request.taskId, profile.mcpApproverPath,
                                 ctx.serverURL ? ctx.serverURL() : "", ctx.token ? ctx.token() : "",
                                 ctx.serverCertSHA256);
      if (!path) return agentFail(kChatMCPConfigFailed, path.error().message);
      out.mcpConfigPath = *path;
      extra.push_back({kMCPConfigPath, *path});
      tmpl = profile.claudeChatTemplate;
      diag("resolveChatExecution using Claude MCP approval approverPath=" + profile.mcpApproverPath);
    } else {
      tmpl = kClaudeFallbackTemplate;
      if (approval == "none") diag("resolveChatExecution approvalMode=none, running Claude chat without MCP approval");
    }
    if (!conversation.empty() && tmpl.find("--session-id") == std::string::npos &&
        tmpl.find("--resume") == std::string::npos) {
      std::string option = conversations.hasEstablishedChatSession(conversation) ? "--resume " : "--session-id ";
      option += shellQuote(claudeSessionId(conversation));
      std::string trimmed = trim(tmpl);
      if (trimmed == "claude") {
        tmpl = "claude " + option;
      } else if (trimmed.starts_with("claude ")) {
        tmpl = "claude " + option + " " + trimmed.substr(7);
      } else {
        tmpl = "claude " + option + " " + trimmed;
      }
    }
    tmpl = promptAfterOptionEnd(std::move(tmpl));
  } else {
    out.provider = ChatJSONProvider::Codex;
    auto thread = conversations.codexThreadID(*folder, conversation);
    bool resume = thread && !thread->empty();
    if (approval == "on_request" && approverReady) {
      std::string model = ctx.resolver->codexModelOption();
      if (!model.empty()) model += " ";
      if (resume) {
        tmpl = "codex exec " + model + "resume --json --skip-git-repo-check " + shellQuote(*thread) + " {{prompt}}";
      } else {
        tmpl = "codex exec " + model + "--json --skip-git-repo-check --color never {{prompt}}";
      }
      tmpl += codexMCPConfigOverrides(profile.mcpApproverPath, !ctx.serverCertSHA256.empty());
      // What the phone approves must be able to run: the default sandbox is read-only, and a
      // resumed thread falls back to it.
      tmpl += configOption("sandbox_mode=\"workspace-write\"");
      out.environment["TARNWICK_SERVER_URL"] = ctx.serverURL ? ctx.serverURL() : "";
      out.environment["TARNWICK_TASK_ID"] = request.taskId;
      out.environment["TARNWICK_TOKEN"] = ctx.token ? ctx.token() : "";
      if (!ctx.serverCertSHA256.empty()) out.environment["TARNWICK_SERVER_CERT_SHA256"] = ctx.serverCertSHA256;
      diag("resolveChatExecution using Codex MCP approval approverPath=" + profile.mcpApproverPath);
    } else {
      tmpl = codexNativeChatTemplate(*ctx.resolver, approval, thread);
      diag("resolveChatExecution using native Codex approvalMode=" + approval);
    }
  }

  std::string prompt = workspaceScopedPrompt(request.projectPath, request.prompt);
  if (system == "codex" && tmpl.find("mcp_servers.approver.command") != std::string::npos) {
    prompt = std::string(kChatPolicyPreamble) + prompt;
  }
  FilledTemplate filled = fillProjectTemplate(tmpl, request.projectPath, projectArg, prompt, std::move(extra));
  out.shell = std::move(filled.shell);
  for (auto& [name, value] : filled.environment) out.environment[name] = std::move(value);
  diag("resolveChatExecution projectPath=" + cutForLog(request.projectPath) + " workspace=" + out.workingDir + " system=" +
       system + " approvalMode=" + approval);
  return out;
}

}  // namespace tarn::agent
