#pragma once
// The project folders this agent offers and the folder new projects are created in. Both
// live in the settings; the environment adds to them and the project folder's direct
// sub-folders are offered too. Every update of the list is a read, a merge and a write
// made under one process-wide lock, so concurrent updates never lose each other's entries.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/exec/shell_environment.h"
#include "agent/base/settings_store.h"

namespace tarn::agent {

// A folder offered as a project that is not there.
struct AgentConfigurationError {
  std::string path;  // the offending path, standardised
  std::string description() const { return "Project folder does not exist or is not a directory: " + path; }
};

namespace AgentProjectsStore {

inline constexpr const char* kManagedProjectMarker = "__QUISTERAL_SUCCESS__";

// "path,label=path,..." into paths, trimmed; blank entries dropped.
std::vector<std::string> parse(std::string_view text);
// Trimmed, without blanks or duplicates, sorted.
std::vector<std::string> normalize(std::vector<std::string> paths);
// normalize, keeping only existing directories.
std::vector<std::string> normalizeExisting(std::vector<std::string> paths);
// Stores the normalised list and writes the settings.
void save(const std::vector<std::string>& paths, SettingsStore& store);
// The stored folders that still exist (pruning the others from the settings) plus those
// of TARNWICK_PROJECTS.
std::vector<std::string> loadConfigured(SettingsStore& store, const EnvironmentMap& env);
// The direct, non-hidden sub-folders of `folder`; empty when it is missing or unreadable.
std::vector<std::string> discoverProjects(const std::optional<std::string>& folder);
bool isExistingProjectPath(std::string_view path);
// Adds an existing folder to the stored list (with the environment's folders) and returns
// its standardised path.
std::expected<std::string, AgentConfigurationError> addExisting(std::string_view path, SettingsStore& store,
                                                                const EnvironmentMap& env);
// The path after the marker on the last output line that begins with it; nothing when
// there is no such line or nothing follows the marker.
std::optional<std::string> managedProjectPath(std::string_view output,
                                              std::string_view marker = kManagedProjectMarker);
// Adds the project a command reported creating, unless it is already configured; `diag`
// hears about an addition.
void registerManagedProjectIfPresent(std::string_view output, SettingsStore& store, const EnvironmentMap& env,
                                     const std::function<void(std::string_view)>& diag);

}  // namespace AgentProjectsStore

namespace CreateProjectRootStore {

// With a remote coordinator a non-empty TARNWICK_CREATE_PROJECT_ROOT wins; otherwise the
// stored folder, else the environment's. Trimmed; nothing when empty.
std::optional<std::string> load(const SettingsStore& store, const EnvironmentMap& env);
// Stores the trimmed folder, or removes the setting when empty; writes the settings.
void save(const std::optional<std::string>& path, SettingsStore& store);

}  // namespace CreateProjectRootStore

}  // namespace tarn::agent
