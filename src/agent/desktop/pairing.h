#pragma once
// Pairing: the record the phone scans (where the coordinator is, which agent, the shared
// token) and the same details as text, with the token shortened, for entering by hand.
// Nothing here keeps state; every call reads the settings and the machine again.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/agent_log.h"
#include "agent/base/settings_store.h"
#include "agent/exec/shell_environment.h"

namespace tarn::agent {

struct PairingPayload {
  std::string kind = "ostrel.pairing";
  std::int64_t version = 1;
  std::string name;        // the host name, "My Mac" when there is none
  std::string serverURL;   // "http://" + LAN IPv4 address + ":" + stored serverPort
  std::string agentId;
  std::string token;       // whole
  std::string certSHA256;  // the local coordinator's certificate; empty: the key is left out
};

// Compact JSON with the keys in the order above; "certSHA256" last and only when set.
std::string encodePairingPayload(const PairingPayload& payload);

// What a payload is built from. An empty function reads the machine; tests inject.
struct PairingSources {
  std::function<std::optional<std::string>()> lanAddress;  // default: currentLANIPv4Address
  std::function<std::string()> hostName;                    // default: machineHostName
  // default: the fingerprint of the local coordinator's certificate file when there is one
  std::function<std::string()> certSHA256;
};

// The first address of an interface that is up and not loopback, IPv4 only, in the order
// the system lists them; never "127.0.0.1".
std::optional<std::string> currentLANIPv4Address();
// The machine's host name; empty when it has none.
std::string machineHostName();
// Lower-case hex SHA-256 of the certificate the local coordinator serves
// (localServerCertificatePath); empty when the file is missing or holds no certificate.
std::string localServerCertificateFingerprint(const EnvironmentMap& env);

// Needs a LAN address and a stored token that is not blank. Logs where the phone will
// connect (never the token). The store is not const: reading the agent id stores its
// normalised form when the stored one is not.
std::optional<PairingPayload> currentPairingPayload(SettingsStore& store, const EnvironmentMap& env,
                                                    OstrelLog& log, const PairingSources& sources = {});

// Trimmed; "Not set" when empty, else its first 6 characters and "...".
std::string redactedToken(std::string_view token);

// "Server URL: ...\nAgent ID: ...\nToken: <redacted>". Without a payload the URL is
// http://127.0.0.1 with the stored port.
std::string pairingTooltip(SettingsStore& store, const EnvironmentMap& env, OstrelLog& log,
                           const PairingSources& sources = {});
// The same text from a payload already made (no second look-up, no second log line).
std::string pairingDetails(const std::optional<PairingPayload>& payload, SettingsStore& store, OstrelLog& log);

}  // namespace tarn::agent
