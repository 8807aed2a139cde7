#pragma once
// The agent's configuration: the settings every start makes sure of, the agent's identity
// and token, and the getters that read a setting with its environment and default
// fallbacks. Values are read again on every use, so a changed setting counts at the next
// connection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/exec/shell_environment.h"
#include "agent/base/agent_log.h"
#include "agent/base/settings_store.h"

namespace tarn::agent::RuntimeDefaults {

inline constexpr const char* kDefaultProfileId = "ios-local";
inline constexpr std::int64_t kDefaultServerPort = 8080;
inline constexpr const char* kDefaultServerURL = "http://127.0.0.1:8080";
inline constexpr const char* kDefaultBuildTemplate = "./deploy.sh {{projectArg}} --no-password";
inline constexpr const char* kDefaultChatTemplate =
    "claude -p --verbose --permission-prompt-tool mcp__approver__request_permission --mcp-config "
    "{{mcpConfigPath}} --output-format stream-json {{prompt}}";
inline constexpr const char* kDefaultCodexChatTemplate =
    "codex -a on-request exec --json --skip-git-repo-check --color never {{prompt}}";
inline constexpr const char* kDefaultTerminalChatTemplate = "claude";
inline constexpr const char* kDefaultAIPlanTemplate =
    "codex exec -s workspace-write -c 'approval_policy=\"never\"' --skip-git-repo-check --color never --json "
    "{{prompt}}";
inline constexpr const char* kDefaultProjectFolderName = "OstrelProjects";

// "1", "true", "yes" or "on" after trimming and lower-casing; false when unset.
bool useHeadlessAgent(const EnvironmentMap& env);
bool useRemoteCoordinator(const EnvironmentMap& env);

// Fills and corrects the settings (profile, repository root, agent id, token, port, URL,
// project folder), then writes them to disk. Stored values win over the environment,
// except that with a remote coordinator the environment's repository root, agent id,
// token and URL replace the stored ones.
void ensure(SettingsStore& store, const EnvironmentMap& env, OstrelLog& log);
void ensure(SettingsStore& store, const EnvironmentMap& env, OstrelLog& log, const std::string& executablePath);

// The agent's identifier; stores its normalised form when the stored one is missing or
// not normalised. The only reader of the "agentId" setting.
std::string agentID(SettingsStore& store, OstrelLog& log);
// Accents and full-width forms folded, lower-cased; runs of anything but a-z, 0-9, "." and
// "_" become one "-", trimmed from the ends; a fresh lower-case UUID when nothing is left.
std::string normalizedAgentID(std::string_view raw);
// Printable ASCII as is; every other character as \u{...} with its code in at least four
// upper-case hexadecimal digits.
std::string debugForm(std::string_view raw);
void logAgentIDNormalization(OstrelLog& log, std::string_view raw, std::string_view normalized,
                             std::string_view source);
// 64 lower-case hexadecimal characters from the cryptographic random source.
std::string generateToken();
// The agent's own secret, presented beside the token when it connects so that nobody else
// holding the shared token can connect as this agent. Made once and kept in the settings
// (an owner-only file); empty, and the agent connects with its token alone, when the
// settings cannot be saved (a secret that is not kept would lock the agent out at its next
// start). Never logged.
std::string agentSecret(SettingsStore& store, OstrelLog& log);

// Path of the running executable.
std::string currentExecutablePath();
// The folder of the executable four or five levels up, or the current directory: the first
// holding deploy.sh; the current directory when none does.
std::string defaultRepoRoot(const std::string& executablePath);
std::string homeFolder(const EnvironmentMap& env);
// "OstrelProjects" in the home folder.
std::string defaultCreateProjectRootPath(const EnvironmentMap& env);
// Keeps a stored project folder, else takes TARNWICK_CREATE_PROJECT_ROOT, else creates
// and stores the default folder. Does not write the store to disk.
void ensureCreateProjectRoot(SettingsStore& store, const EnvironmentMap& env, OstrelLog& log);

// Getters: the stored value, else the environment, else the default. Empty counts as unset.
std::string profileId(const SettingsStore& store, const EnvironmentMap& env);
std::string repoRoot(const SettingsStore& store, const EnvironmentMap& env);
std::string token(const SettingsStore& store, const EnvironmentMap& env);
std::string serverURL(const SettingsStore& store, const EnvironmentMap& env);
// The coordinator certificate the agent pins: TARNWICK_SERVER_CERT_SHA256, else the stored
// "serverCertSHA256", in the pinned form (64 lower-case hex digits). A value that is not a
// fingerprint comes back trimmed as it is, so that connecting fails and says why.
std::string serverCertSHA256(const SettingsStore& store, const EnvironmentMap& env);
std::string buildTemplate(const SettingsStore& store, const EnvironmentMap& env);
std::string chatTemplate(const SettingsStore& store, const EnvironmentMap& env);
std::string codexChatTemplate(const SettingsStore& store, const EnvironmentMap& env);
std::string terminalChatTemplate(const SettingsStore& store, const EnvironmentMap& env);
std::string aiPlanTemplate(const SettingsStore& store, const EnvironmentMap& env);
std::string aiApplyTemplate(const SettingsStore& store, const EnvironmentMap& env);
// Stored, else TARNWICK_MCP_APPROVER_PATH, else PermitBroker beside the executable when it
// exists there, else ~/.tarnwick/bin/PermitBroker.
std::string mcpApproverPath(const SettingsStore& store, const EnvironmentMap& env, const std::string& executableDir);
// Stored, else TARNWICK_CODEX_PATH, trimmed; nothing when empty.
std::optional<std::string> codexPath(const SettingsStore& store, const EnvironmentMap& env);

// Decimal with an optional sign, digits only, within 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text);
// Absolute, with "." and ".." resolved and no trailing slash.
std::string standardizedPath(std::string_view path);

}  // namespace tarn::agent::RuntimeDefaults
