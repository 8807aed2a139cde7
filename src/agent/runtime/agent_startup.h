#pragma once
// What every start of the agent makes first, headless or as the tray app: the log, the
// settings (filled in and written), and the program's own path.
#include <memory>
#include <string>

#include "agent/base/agent_log.h"
#include "agent/base/settings_store.h"
#include "agent/exec/shell_environment.h"

namespace tarn::agent {

struct AgentStartup {
  std::unique_ptr<OstrelLog> log;  // the settings' complaints go here: it outlives them
  std::shared_ptr<SettingsStore> settings;
  std::string executable;
  std::string executableDir;
};

AgentStartup startAgent(const EnvironmentMap& env);

}  // namespace tarn::agent
