#include "agent/runtime/agent_startup.h"

#include <filesystem>

#include "agent/config/runtime_defaults.h"

namespace tarn::agent {

AgentStartup startAgent(const EnvironmentMap& env) {
  auto getenv = ShellEnvironment::lookupIn(env);
  AgentStartup s;
  s.log = std::make_unique<OstrelLog>(OstrelLog::defaultPath(getenv));
  s.settings = SettingsStore::open(SettingsStore::defaultPath(getenv),
                                   [log = s.log.get()](std::string_view line) { log->write(line); });
  s.executable = RuntimeDefaults::currentExecutablePath();
  s.executableDir = std::filesystem::path(s.executable).parent_path().string();
  RuntimeDefaults::ensure(*s.settings, env, *s.log, s.executable);
  return s;
}

}  // namespace tarn::agent
