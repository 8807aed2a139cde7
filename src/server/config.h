#pragma once
// The coordinator's configuration, read once from the environment at start.
#include <string>

namespace tarn::server {

struct ServerConfig {
  std::string host;                  // TARNWICK_SERVER_HOST, as is
  std::string port = "8080";         // TARNWICK_SERVER_PORT, as is
  std::string token;                 // TARNWICK_SHARED_TOKEN, as is (not trimmed)
  std::string statePath;             // TARNWICK_COORDINATOR_STATE_PATH, trimmed
  std::string secretsPath;           // TARNWICK_AGENT_SECRETS_PATH, or statePath + ".agents.json"
  std::string pushRelayURL;          // OSTREL_PUSH_RELAY_URL, trimmed, trailing "/" removed
  std::string pushRelayInstallPath;  // OSTREL_PUSH_RELAY_INSTALL_PATH or derived from statePath

  static ServerConfig fromEnvironment();
};

// "host:port", or "[host]:port" when the host has a colon.
std::string listenAddress(const std::string& host, const std::string& port);

}  // namespace tarn::server
