#pragma once
// "Open at Login" on a Linux desktop: an XDG autostart entry that starts the tray app when
// the user's session begins.
#include <optional>
#include <string>

#include "agent/exec/shell_environment.h"

namespace tarn::agent {

// $XDG_CONFIG_HOME/autostart/ostrel-agent.desktop; XDG_CONFIG_HOME defaults to ~/.config.
std::string autostartEntryPath(const EnvironmentMap& env);

// The entry's text for a program path (quoted as desktop entries require).
std::string autostartEntry(const std::string& executablePath);

// Writes (enabled) or removes the entry; the error's description on failure. Removing an
// entry that is not there succeeds.
std::optional<std::string> setOpenAtLogin(bool enabled, const EnvironmentMap& env, const std::string& executablePath);

}  // namespace tarn::agent
