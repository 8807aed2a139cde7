#include "server/config.h"

#include <cstdlib>

#include "common/strings.h"

namespace tarn::server {

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

ServerConfig ServerConfig::fromEnvironment() {
  ServerConfig c;
  c.host = env("TARNWICK_SERVER_HOST");
  if (const char* port = std::getenv("TARNWICK_SERVER_PORT"); port && *port) c.port = port;
  c.token = env("TARNWICK_SHARED_TOKEN");
  c.statePath = trim(env("TARNWICK_COORDINATOR_STATE_PATH"));
  c.secretsPath = trim(env("TARNWICK_AGENT_SECRETS_PATH"));
  if (c.secretsPath.empty() && !c.statePath.empty()) c.secretsPath = c.statePath + ".agents.json";
  c.pushRelayURL = trim(env("OSTREL_PUSH_RELAY_URL"));
  while (!c.pushRelayURL.empty() && c.pushRelayURL.back() == '/') c.pushRelayURL.pop_back();
  c.pushRelayInstallPath = trim(env("OSTREL_PUSH_RELAY_INSTALL_PATH"));
  if (c.pushRelayInstallPath.empty()) {
    c.pushRelayInstallPath = c.statePath.empty() ? "logs/stack/push-relay-install.json"
                                                 : c.statePath + ".push-relay.json";
  }
  return c;
}

std::string listenAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace tarn::server
