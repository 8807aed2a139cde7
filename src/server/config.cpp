#include "server/config.h"

#include <cstdlib>
#include <filesystem>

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
  c.tlsMode = toLowerASCII(trim(env("TARNWICK_TLS")));
  c.tlsCertPath = trim(env("TARNWICK_TLS_CERT_PATH"));
  c.tlsKeyPath = trim(env("TARNWICK_TLS_KEY_PATH"));
  return c;
}

Result<TlsSettings> tlsSettings(const ServerConfig& c) {
  if (!c.tlsMode.empty() && c.tlsMode != "off" && c.tlsMode != "auto") {
    return fail("TARNWICK_TLS must be \"off\" or \"auto\", not \"" + c.tlsMode + "\"");
  }
  TlsSettings s;
  if (c.tlsMode.empty() && c.tlsCertPath.empty() && c.tlsKeyPath.empty()) return s;
  if (c.tlsMode == "off") return s;
  if (c.tlsCertPath.empty() != c.tlsKeyPath.empty()) {
    return fail("TARNWICK_TLS_CERT_PATH and TARNWICK_TLS_KEY_PATH must be set together");
  }
  if (!c.tlsCertPath.empty()) {
    s.mode = TlsSettings::Mode::Given;
    s.certPath = c.tlsCertPath;
    s.keyPath = c.tlsKeyPath;
    return s;
  }
  // Beside the state file, or in the working folder without one.
  s.mode = TlsSettings::Mode::Auto;
  std::string base = c.statePath.empty() ? std::string("tarnwick") : c.statePath;
  s.certPath = base + ".tls-cert.pem";
  s.keyPath = base + ".tls-key.pem";
  return s;
}

Result<std::shared_ptr<net::ServerTls>> openServerTls(const TlsSettings& s, bool& made) {
  made = false;
  if (s.mode == TlsSettings::Mode::Off) return std::shared_ptr<net::ServerTls>();
  if (s.mode == TlsSettings::Mode::Auto) {
    std::error_code ec;
    bool have = std::filesystem::exists(s.certPath, ec) && std::filesystem::exists(s.keyPath, ec);
    if (!have) {
      if (auto r = net::writeSelfSignedPair(s.certPath, s.keyPath, net::localCertificateNames()); !r) {
        return std::unexpected(r.error());
      }
      made = true;
    }
  }
  return net::ServerTls::load(s.certPath, s.keyPath);
}

std::string listenAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace tarn::server
