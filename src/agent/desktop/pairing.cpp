#include "agent/desktop/pairing.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "agent/config/runtime_defaults.h"
#include "agent/desktop/desktop_paths.h"
#include "common/strings.h"
#include "net/server_tls.h"

namespace tarn::agent {
namespace {

constexpr std::string_view kNoHostName = "My Mac";

std::int64_t storedServerPort(const SettingsStore& store) {
  return store.integer("serverPort").value_or(RuntimeDefaults::kDefaultServerPort);
}

// The stored token as it is; empty when none is stored or it is only blanks.
std::string storedToken(const SettingsStore& store) {
  std::string token = store.string("token").value_or("");
  if (trimView(token).empty()) return {};
  return token;
}

// The first `count` characters of UTF-8 text (a character is never cut in half).
std::string_view leadingCharacters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (lead && seen++ == count) break;
  }
  return text.substr(0, i);
}

}  // namespace

std::string encodePairingPayload(const PairingPayload& payload) {
  boost::json::object o;
  o["kind"] = payload.kind;
  o["version"] = payload.version;
  o["name"] = payload.name;
  o["serverURL"] = payload.serverURL;
  o["agentId"] = payload.agentId;
  o["token"] = payload.token;
  if (!payload.certSHA256.empty()) o["certSHA256"] = payload.certSHA256;
  return boost::json::serialize(o);
}

std::optional<std::string> currentLANIPv4Address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    if (std::string_view(text) != "127.0.0.1") found = text;
  }
  ::freeifaddrs(list);
  return found;
}

std::string machineHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return std::string(trimView(name));
}

std::string localServerCertificateFingerprint(const EnvironmentMap& env) {
  std::string path = localServerCertificatePath(env);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto fingerprint = net::pemCertificateFingerprint(path);
  return fingerprint ? *fingerprint : std::string();
}

std::optional<PairingPayload> currentPairingPayload(SettingsStore& store, const EnvironmentMap& env,
                                                    OstrelLog& log, const PairingSources& sources) {
  std::optional<std::string> address = sources.lanAddress ? sources.lanAddress() : currentLANIPv4Address();
  std::string token = storedToken(store);
  if (!address || address->empty() || token.empty()) return std::nullopt;

  PairingPayload payload;
  payload.name = sources.hostName ? sources.hostName() : machineHostName();
  if (payload.name.empty()) payload.name = kNoHostName;
  payload.serverURL = "http://" + *address + ":" + std::to_string(storedServerPort(store));
  payload.agentId = RuntimeDefaults::agentID(store, log);
  payload.token = std::move(token);
  payload.certSHA256 = sources.certSHA256 ? sources.certSHA256() : localServerCertificateFingerprint(env);
  log.write("Pairing payload serverURL=" + payload.serverURL + " agentId=" + payload.agentId +
            " tokenSet=true hostName=" + payload.name);
  return payload;
}

std::string redactedToken(std::string_view token) {
  std::string_view trimmed = trimView(token);
  if (trimmed.empty()) return "Not set";
  return std::string(leadingCharacters(trimmed, 6)) + "...";
}

std::string pairingDetails(const std::optional<PairingPayload>& payload, SettingsStore& store, OstrelLog& log) {
  std::string url, agentId, token;
  if (payload) {
    url = payload->serverURL;
    agentId = payload->agentId;
    token = payload->token;
  } else {
    url = "http://127.0.0.1:" + std::to_string(storedServerPort(store));
    agentId = RuntimeDefaults::agentID(store, log);
    token = store.string("token").value_or("");
  }
  return "Server URL: " + url + "\nAgent ID: " + agentId + "\nToken: " + redactedToken(token);
}

std::string pairingTooltip(SettingsStore& store, const EnvironmentMap& env, OstrelLog& log,
                           const PairingSources& sources) {
  return pairingDetails(currentPairingPayload(store, env, log, sources), store, log);
}

}  // namespace tarn::agent
