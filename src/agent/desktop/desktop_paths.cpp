#include "agent/desktop/desktop_paths.h"

#include "agent/config/runtime_defaults.h"
#include "common/strings.h"

namespace tarn::agent {
namespace {

std::string nonBlank(const EnvironmentMap& env, const char* key) {
  auto it = env.find(key);
  if (it == env.end()) return {};
  return std::string(trim(it->second));
}

}  // namespace

std::string localServerWorkingDirectory(const EnvironmentMap& env) {
  std::string data = nonBlank(env, "XDG_DATA_HOME");
  if (data.empty() || data.front() != '/') data = RuntimeDefaults::homeFolder(env) + "/.local/share";
  return data + "/ostrel/server";
}

std::string localServerCertificatePath(const EnvironmentMap& env) {
  if (std::string given = nonBlank(env, "TARNWICK_TLS_CERT_PATH"); !given.empty()) return given;
  if (std::string state = nonBlank(env, "TARNWICK_COORDINATOR_STATE_PATH"); !state.empty()) {
    return state + ".tls-cert.pem";
  }
  return localServerWorkingDirectory(env) + "/tarnwick.tls-cert.pem";
}

}  // namespace tarn::agent
