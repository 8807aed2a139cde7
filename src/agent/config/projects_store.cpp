#include "agent/config/projects_store.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "agent/config/runtime_defaults.h"
#include "common/strings.h"

namespace tarn::agent {

namespace {

namespace fs = std::filesystem;

constexpr const char* kProjectsKey = "projects";
constexpr const char* kCreateProjectRootKey = "createProjectRoot";

// Serialises the compare-and-set of every update of the stored list.
std::mutex& projectsMutex() {
  static std::mutex mu;
  return mu;
}

std::optional<std::string> envValue(const EnvironmentMap& env, const char* key) {
  auto it = env.find(key);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}

std::string join(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

struct Configured {
  std::vector<std::string> storedExisting;  // stored folders that still exist
  bool storedHasMissing = false;            // the stored value names folders that do not
  std::vector<std::string> all;             // plus the environment's
};

Configured configuredFrom(const std::optional<std::string>& stored, const EnvironmentMap& env) {
  Configured c;
  auto parsed = AgentProjectsStore::parse(stored.value_or(""));
  c.storedExisting = AgentProjectsStore::normalizeExisting(parsed);
  c.storedHasMissing = c.storedExisting != AgentProjectsStore::normalize(parsed);
  auto all = AgentProjectsStore::parse(envValue(env, "TARNWICK_PROJECTS").value_or(""));
  all.insert(all.end(), c.storedExisting.begin(), c.storedExisting.end());
  c.all = AgentProjectsStore::normalizeExisting(std::move(all));
  return c;
}

// Read, merge, write: `merge` sees the stored value and returns the new one, or nothing
// to leave it. The folders are looked at outside the lock; the write happens only when
// the stored value is still the one merged, else the merge is redone. True when written.
template <class Merge>
bool updateProjects(SettingsStore& store, Merge&& merge) {
  for (;;) {
    auto before = store.string(kProjectsKey);
    std::optional<std::string> next = merge(before);
    if (!next) return false;
    std::lock_guard lock(projectsMutex());
    if (store.string(kProjectsKey) != before) continue;
    store.set(kProjectsKey, std::move(*next));
    return true;
  }
}

// The list stays in memory when the file cannot be written; the next write retries.
void flush(SettingsStore& store) { store.synchronizeOrLog("project folders"); }

}  // namespace

namespace AgentProjectsStore {

std::vector<std::string> parse(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;
    std::vector<std::string> parts;
    std::size_t eq = piece.find('=');
    std::vector<std::string_view> raw = eq == std::string_view::npos
                                            ? std::vector<std::string_view>{piece}
                                            : std::vector<std::string_view>{piece.substr(0, eq), piece.substr(eq + 1)};
    for (auto part : raw) {
      if (!part.empty()) parts.push_back(trim(part));
    }
    // A lone part is the path; with a label the path is the second.
    if (parts.empty() || parts.back().empty()) continue;
    out.push_back(std::move(parts.back()));
  }
  return out;
}

std::vector<std::string> normalize(std::vector<std::string> paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (auto& p : paths) {
    std::string trimmed = trim(p);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> normalizeExisting(std::vector<std::string> paths) {
  auto out = normalize(std::move(paths));
  std::erase_if(out, [](const std::string& p) { return !isDirectory(p); });
  return out;
}

void save(const std::vector<std::string>& paths, SettingsStore& store) {
  std::string value = join(normalize(paths));
  updateProjects(store, [&](const std::optional<std::string>&) { return std::optional<std::string>(value); });
  flush(store);
}

std::vector<std::string> loadConfigured(SettingsStore& store, const EnvironmentMap& env) {
  Configured configured;
  bool pruned = updateProjects(store, [&](const std::optional<std::string>& before) -> std::optional<std::string> {
    configured = configuredFrom(before, env);
    if (!configured.storedHasMissing) return std::nullopt;
    return join(configured.storedExisting);
  });
  if (pruned) flush(store);
  return configured.all;
}

std::vector<std::string> discoverProjects(const std::optional<std::string>& folder) {
  std::vector<std::string> out;
  if (!folder || !isDirectory(*folder)) return out;
  std::error_code ec;
  fs::directory_iterator it(fs::path(*folder), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    std::error_code dirEc;
    if (it->is_directory(dirEc)) out.push_back(it->path().string());
  }
  if (ec) return {};
  return out;
}

bool isExistingProjectPath(std::string_view path) {
  std::string trimmed = trim(path);
  return !trimmed.empty() && isDirectory(trimmed);
}

std::expected<std::string, AgentConfigurationError> addExisting(std::string_view path, SettingsStore& store,
                                                                const EnvironmentMap& env) {
  // An empty path would otherwise stand for the current folder.
  if (trimView(path).empty()) return std::unexpected(AgentConfigurationError{std::string(path)});
  std::string standardized = RuntimeDefaults::standardizedPath(path);
  if (!isExistingProjectPath(standardized)) return std::unexpected(AgentConfigurationError{standardized});
  updateProjects(store, [&](const std::optional<std::string>& before) {
    auto list = configuredFrom(before, env).all;
    list.push_back(standardized);
    return std::optional<std::string>(join(normalize(std::move(list))));
  });
  flush(store);
  return standardized;
}

std::optional<std::string> managedProjectPath(std::string_view output, std::string_view marker) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(start, nl - start);
    if (line.starts_with(marker)) last = line.substr(marker.size());
    start = nl + 1;
  }
  if (!last) return std::nullopt;
  std::string path = trim(*last);
  if (path.empty()) return std::nullopt;
  return path;
}

void registerManagedProjectIfPresent(std::string_view output, SettingsStore& store, const EnvironmentMap& env,
                                     const std::function<void(std::string_view)>& diag) {
  auto found = managedProjectPath(output, kManagedProjectMarker);
  if (!found) return;
  std::string path = RuntimeDefaults::standardizedPath(*found);
  // The folder is not checked here: one that is not there is pruned by the next load.
  bool added = updateProjects(store, [&](const std::optional<std::string>& before) -> std::optional<std::string> {
    auto configured = configuredFrom(before, env).all;
    if (std::binary_search(configured.begin(), configured.end(), path)) return std::nullopt;
    configured.push_back(path);
    return join(normalize(std::move(configured)));
  });
  if (!added) return;
  flush(store);
  if (diag) diag("registerManagedProjectIfPresent added project=" + path);
}

}  // namespace AgentProjectsStore

namespace CreateProjectRootStore {

std::optional<std::string> load(const SettingsStore& store, const EnvironmentMap& env) {
  auto fromEnv = envValue(env, "TARNWICK_CREATE_PROJECT_ROOT");
  std::optional<std::string> chosen;
  if (RuntimeDefaults::useRemoteCoordinator(env) && fromEnv && !trim(*fromEnv).empty()) {
    chosen = fromEnv;
  } else if (auto stored = store.string(kCreateProjectRootKey)) {
    chosen = stored;
  } else {
    chosen = fromEnv;
  }
  if (!chosen) return std::nullopt;
  std::string trimmed = trim(*chosen);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

void save(const std::optional<std::string>& path, SettingsStore& store) {
  std::string trimmed = trim(path.value_or(""));
  if (trimmed.empty()) {
    store.remove(kCreateProjectRootKey);
  } else {
    store.set(kCreateProjectRootKey, trimmed);
  }
  flush(store);
}

}  // namespace CreateProjectRootStore

}  // namespace tarn::agent
