#include "agent/exec/shell_environment.h"

#include <unistd.h>

#include <string_view>

namespace tarn::agent::ShellEnvironment {

EnvironmentMap withCLIPath(EnvironmentMap env) {
  auto it = env.find("PATH");
  if (it == env.end() || it->second.empty()) {
    env["PATH"] = kCLIPathPrefix;
  } else {
    it->second = std::string(kCLIPathPrefix) + ":" + it->second;
  }
  env["ZDOTDIR"] = "/var/empty";
  for (const char* name : kAgentSecretVariables) env.erase(name);
  return env;
}

EnvironmentMap current() {
  EnvironmentMap env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::function<std::optional<std::string>(std::string_view)> lookupIn(const EnvironmentMap& env) {
  return [&env](std::string_view key) -> std::optional<std::string> {
    auto it = env.find(std::string(key));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace tarn::agent::ShellEnvironment
