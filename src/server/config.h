#pragma once
// The coordinator's configuration, read once from the environment at start.
#include <memory>
#include <string>

#include "common/error.h"
#include "net/server_tls.h"

namespace tarn::server {

struct ServerConfig {
  std::string host;                  // TARNWICK_SERVER_HOST, as is
  std::string port = "8080";         // TARNWICK_SERVER_PORT, as is
  std::string token;                 // TARNWICK_SHARED_TOKEN, as is (not trimmed)
  std::string statePath;             // TARNWICK_COORDINATOR_STATE_PATH, trimmed
  std::string secretsPath;           // TARNWICK_AGENT_SECRETS_PATH, or statePath + ".agents.json"
  std::string pushRelayURL;          // OSTREL_PUSH_RELAY_URL, trimmed, trailing "/" removed
  std::string pushRelayInstallPath;  // OSTREL_PUSH_RELAY_INSTALL_PATH or derived from statePath
  std::string tlsMode;               // TARNWICK_TLS, trimmed, lower case: "", "off" or "auto"
  std::string tlsCertPath;           // TARNWICK_TLS_CERT_PATH, trimmed
  std::string tlsKeyPath;            // TARNWICK_TLS_KEY_PATH, trimmed

  static ServerConfig fromEnvironment();
};

// Which certificate the coordinator serves, if any.
struct TlsSettings {
  enum class Mode { Off, Given, Auto };
  Mode mode = Mode::Off;
  std::string certPath;
  std::string keyPath;
};

// Given files win over "auto"; "off" (or nothing) keeps plain HTTP only. Error text for a
// setting that makes no sense.
[[nodiscard]] Result<TlsSettings> tlsSettings(const ServerConfig& config);

// The identity to serve: null when TLS is off. In "auto" mode a self-signed pair is made
// when the files are missing and reused when present. `made` tells whether it was made now.
[[nodiscard]] Result<std::shared_ptr<net::ServerTls>> openServerTls(const TlsSettings& settings,
                                                                    bool& made);

// "host:port", or "[host]:port" when the host has a colon.
std::string listenAddress(const std::string& host, const std::string& port);

}  // namespace tarn::server
