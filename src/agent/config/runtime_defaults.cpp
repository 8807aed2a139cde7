#include "agent/config/runtime_defaults.h"

#include <pwd.h>
#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cctype>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/files.h"
#include "common/ids.h"
#include "common/strings.h"

namespace tarn::agent::RuntimeDefaults {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> envValue(const EnvironmentMap& env, std::string_view key) {
  auto it = env.find(std::string(key));
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// The value when set and not empty.
std::optional<std::string> nonEmptyEnv(const EnvironmentMap& env, std::string_view key) {
  auto v = envValue(env, key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> nonEmptyStored(const SettingsStore& store, std::string_view key) {
  auto v = store.string(key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string storedEnvOrDefault(const SettingsStore& store, const EnvironmentMap& env, std::string_view key,
                               std::string_view envKey, std::string_view fallback) {
  if (auto v = nonEmptyStored(store, key)) return *v;
  if (auto v = nonEmptyEnv(env, envKey)) return *v;
  return std::string(fallback);
}

bool truthy(const EnvironmentMap& env, std::string_view key) {
  auto v = envValue(env, key);
  if (!v) return false;
  std::string value = toLowerASCII(trim(*v));
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

std::string currentDirectory() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? std::string("/") : cwd.string();
}

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}

// Accents dropped and compatibility forms (full-width letters, ligatures) decomposed,
// then lower-cased.
std::string foldAndLower(std::string_view raw) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), static_cast<int32_t>(raw.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString decomposed = nfkd->normalize(text, status);
    if (U_SUCCESS(status)) text = decomposed;
  }
  icu::UnicodeString kept;
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
    i += U16_LENGTH(c);
  }
  kept.toLower(icu::Locale::getRoot());
  std::string out;
  kept.toUTF8String(out);
  return out;
}

void synchronizeOrLog(SettingsStore& store, OstrelLog& log, std::string_view who) {
  auto synced = store.synchronize();
  if (!synced) log.write(fmt::format("{} failed to save settings: {}", who, synced.error().message));
}

}  // namespace

bool useHeadlessAgent(const EnvironmentMap& env) { return truthy(env, "TARNWICK_HEADLESS"); }

bool useRemoteCoordinator(const EnvironmentMap& env) { return truthy(env, "TARNWICK_USE_REMOTE_COORDINATOR"); }

std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number so the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

std::string standardizedPath(std::string_view path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(path)), ec);
  if (ec) abs = fs::path(std::string(path));
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string currentExecutablePath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string defaultRepoRoot(const std::string& executablePath) {
  std::string cwd = currentDirectory();
  std::vector<std::string> candidates;
  if (!executablePath.empty()) {
    std::string folder = parentDir(standardizedPath(executablePath));
    candidates.push_back(standardizedPath(folder + "/../../../../"));
    candidates.push_back(standardizedPath(folder + "/../../../../../"));
  }
  candidates.push_back(standardizedPath(cwd));
  for (const auto& candidate : candidates) {
    if (isRegularFile(candidate + "/deploy.sh")) return candidate;
  }
  return cwd;
}

std::string homeFolder(const EnvironmentMap& env) {
  if (auto home = nonEmptyEnv(env, "HOME")) return *home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

std::string defaultCreateProjectRootPath(const EnvironmentMap& env) {
  return standardizedPath(homeFolder(env) + "/" + kDefaultProjectFolderName);
}

void ensureCreateProjectRoot(SettingsStore& store, const EnvironmentMap& env, OstrelLog& log) {
  if (nonEmptyStored(store, "createProjectRoot")) return;
  std::string fromEnv = trim(envValue(env, "TARNWICK_CREATE_PROJECT_ROOT").value_or(""));
  if (!fromEnv.empty()) {
    store.set("createProjectRoot", fromEnv);
    return;
  }
  std::string path = defaultCreateProjectRootPath(env);
  auto made = makeDirs(path);
  if (!made) {
    log.print(fmt::format("[TarnwickMacAgent] failed to create default project root {}: {}", path,
                          made.error().message));
    return;
  }
  store.set("createProjectRoot", path);
}

std::string debugForm(std::string_view raw) {
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(raw.data());
  int32_t length = static_cast<int32_t>(raw.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) c = 0xFFFD;  // a stray byte
    if (c >= 32 && c <= 126) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\u{{{:04X}}}", static_cast<unsigned>(c));
    }
  }
  return out;
}

std::string normalizedAgentID(std::string_view raw) {
  std::string folded = foldAndLower(raw);
  std::string out;
  bool inRun = false;
  for (char ch : folded) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '_';
    if (keep) {
      out += ch;
      inRun = false;
    } else if (!inRun) {
      out += '-';
      inRun = true;
    }
  }
  std::size_t begin = out.find_first_not_of('-');
  if (begin == std::string::npos) return newUUID();
  std::size_t end = out.find_last_not_of('-');
  return out.substr(begin, end - begin + 1);
}

void logAgentIDNormalization(OstrelLog& log, std::string_view raw, std::string_view normalized,
                             std::string_view source) {
  if (raw == normalized) {
    log.write(fmt::format("RuntimeDefaults.agentId source={} value={}", source, normalized));
  } else {
    log.write(fmt::format("RuntimeDefaults.agentId normalized source={} raw={} normalized={}", source,
                          debugForm(raw), normalized));
  }
}

std::string generateToken() {
  std::string token;
  for (std::string uuid : {newUUID(), newUUID()}) {
    for (char c : uuid) {
      if (c != '-') token += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return token;
}

std::string agentID(SettingsStore& store, OstrelLog& log) {
  auto stored = store.string("agentId");
  std::string raw = stored ? *stored : newUUID();
  std::string normalized = normalizedAgentID(raw);
  if (stored && *stored == normalized) return normalized;
  logAgentIDNormalization(log, stored.value_or(""), normalized, "read");
  store.set("agentId", normalized);
  synchronizeOrLog(store, log, "RuntimeDefaults.agentId");
  return normalized;
}

std::string agentSecret(SettingsStore& store, OstrelLog& log) {
  if (auto stored = nonEmptyStored(store, "agentSecret")) return *stored;
  if (store.path().empty() || !store.writable()) return "";
  std::string secret = generateToken();
  store.set("agentSecret", secret);
  if (auto saved = store.synchronize(); !saved) {
    store.remove("agentSecret");
    log.write("RuntimeDefaults.agentSecret not kept, connecting with the token alone: " + saved.error().message);
    return "";
  }
  log.write("RuntimeDefaults.agentSecret generated");
  return secret;
}

void ensure(SettingsStore& store, const EnvironmentMap& env, OstrelLog& log) {
  ensure(store, env, log, currentExecutablePath());
}

void ensure(SettingsStore& store, const EnvironmentMap& env, OstrelLog& log, const std::string& executablePath) {
  // 1. With a remote coordinator the environment describes this agent; otherwise it only
  // seeds what is missing.
  const bool remote = useRemoteCoordinator(env);

  // 2. Profile.
  if (!nonEmptyStored(store, "profileId")) {
    if (auto v = nonEmptyEnv(env, "TARNWICK_PROFILE_ID")) store.set("profileId", *v);
    if (!nonEmptyStored(store, "profileId")) store.set("profileId", kDefaultProfileId);
  }

  // 3. Repository root.
  auto envRepoRoot = nonEmptyEnv(env, "TARNWICK_REPO_ROOT");
  if (remote && envRepoRoot) {
    store.set("repoRoot", *envRepoRoot);
  } else if (!nonEmptyStored(store, "repoRoot")) {
    store.set("repoRoot", envRepoRoot ? *envRepoRoot : defaultRepoRoot(executablePath));
  }

  // 4. Agent identifier.
  auto envAgentID = nonEmptyEnv(env, "TARNWICK_AGENT_ID");
  if (remote && envAgentID) {
    std::string normalized = normalizedAgentID(*envAgentID);
    logAgentIDNormalization(log, *envAgentID, normalized, "env-preferred");
    store.set("agentId", normalized);
  } else if (auto stored = nonEmptyStored(store, "agentId")) {
    std::string normalized = normalizedAgentID(*stored);
    logAgentIDNormalization(log, *stored, normalized, "stored");
    if (normalized != *stored) store.set("agentId", normalized);
  } else if (envAgentID) {
    std::string normalized = normalizedAgentID(*envAgentID);
    logAgentIDNormalization(log, *envAgentID, normalized, "env");
    store.set("agentId", normalized);
  } else {
    std::string generated = newUUID();
    log.write("RuntimeDefaults.agentId generated=" + generated);
    store.set("agentId", generated);
  }

  // 5. Shared token.
  auto envToken = nonEmptyEnv(env, "TARNWICK_SHARED_TOKEN");
  if (remote && envToken) {
    store.set("token", *envToken);
  } else if (!nonEmptyStored(store, "token")) {
    store.set("token", envToken ? *envToken : generateToken());
  }

  // 6. Port of the local coordinator, always written back.
  std::int64_t port = kDefaultServerPort;
  if (auto stored = store.integer("serverPort")) {
    port = *stored;
  } else if (auto parsed = parseInteger(envValue(env, "TARNWICK_SERVER_PORT").value_or(""))) {
    port = *parsed;
  }
  store.setInteger("serverPort", port);

  // 7. Coordinator URL.
  auto envURL = nonEmptyEnv(env, "TARNWICK_SERVER_URL");
  if (remote && envURL) {
    store.set("serverURL", *envURL);
  } else if (!nonEmptyStored(store, "serverURL")) {
    store.set("serverURL", envURL ? *envURL : "http://127.0.0.1:" + std::to_string(port));
  }

  // 8. Folder for new projects.
  ensureCreateProjectRoot(store, env, log);

  // 9.
  synchronizeOrLog(store, log, "RuntimeDefaults.ensure");
}

std::string profileId(const SettingsStore& store, const EnvironmentMap& env) {
  return storedEnvOrDefault(store, env, "profileId", "TARNWICK_PROFILE_ID", kDefaultProfileId);
}

std::string repoRoot(const SettingsStore& store, const EnvironmentMap& env) {
  return storedEnvOrDefault(store, env, "repoRoot", "TARNWICK_REPO_ROOT", currentDirectory());
}

std::string token(const SettingsStore& store, const EnvironmentMap& env) {
  return storedEnvOrDefault(store, env, "token", "TARNWICK_SHARED_TOKEN", "");
}

std::string serverURL(const SettingsStore& store, const EnvironmentMap& env) {
  return storedEnvOrDefault(store, env, "serverURL", "TARNWICK_SERVER_URL", kDefaultServerURL);
}

std::string serverCertSHA256(const SettingsStore& store, const EnvironmentMap& env) {
  auto value = nonEmptyEnv(env, "TARNWICK_SERVER_CERT_SHA256");
  if (!value) value = nonEmptyStored(store, "serverCertSHA256");
  if (!value) return "";
  return normalizeCertFingerprint(*value).value_or(trim(*value));
}

std::string buildTemplate(const SettingsStore& store, const EnvironmentMap& env) {
  return storedEnvOrDefault(store, env, "buildTemplate", "TARNWICK_BUILD_TEMPLATE", kDefaultBuildTemplate);
}

std::string chatTemplate(const SettingsStore& store, const EnvironmentMap& env) {
  return storedEnvOrDefault(store, env, "chatTemplate", "TARNWICK_CHAT_TEMPLATE", kDefaultChatTemplate);
}

std::string codexChatTemplate(const SettingsStore& store, const EnvironmentMap& env) {
  return storedEnvOrDefault(store, env, "codexChatTemplate", "TARNWICK_CODEX_CHAT_TEMPLATE",
                            kDefaultCodexChatTemplate);
}

std::string terminalChatTemplate(const SettingsStore& store, const EnvironmentMap& env) {
  return storedEnvOrDefault(store, env, "terminalChatTemplate", "TARNWICK_TERMINAL_CHAT_TEMPLATE",
                            kDefaultTerminalChatTemplate);
}

std::string aiPlanTemplate(const SettingsStore& store, const EnvironmentMap& env) {
  return storedEnvOrDefault(store, env, "aiPlanTemplate", "TARNWICK_AI_PLAN_TEMPLATE", kDefaultAIPlanTemplate);
}

std::string aiApplyTemplate(const SettingsStore& store, const EnvironmentMap& env) {
  return storedEnvOrDefault(store, env, "aiApplyTemplate", "TARNWICK_AI_APPLY_TEMPLATE", kDefaultAIPlanTemplate);
}

std::string mcpApproverPath(const SettingsStore& store, const EnvironmentMap& env, const std::string& executableDir) {
  if (auto v = nonEmptyStored(store, "mcpApproverPath")) return *v;
  if (auto v = nonEmptyEnv(env, "TARNWICK_MCP_APPROVER_PATH")) return *v;
  if (!executableDir.empty()) {
    std::string beside = executableDir;
    if (beside.back() != '/') beside += '/';
    beside += "PermitBroker";
    std::error_code ec;
    if (fs::exists(fs::path(beside), ec)) return beside;
  }
  return homeFolder(env) + "/.tarnwick/bin/PermitBroker";
}

std::optional<std::string> codexPath(const SettingsStore& store, const EnvironmentMap& env) {
  for (auto candidate : {store.string("codexPath"), envValue(env, "TARNWICK_CODEX_PATH")}) {
    if (!candidate) continue;
    std::string trimmed = trim(*candidate);
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

}  // namespace tarn::agent::RuntimeDefaults
