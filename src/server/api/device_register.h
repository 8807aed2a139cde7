#pragma once
#include <string>
#include <string_view>

#include "net/http.h"

namespace tarn::server {

struct AuthConfig;
class PushRelayEmitter;

// What registering a phone uses: the per-agent token check, and the relay's sender (absent
// when no relay is configured).
struct DeviceRegisterDeps {
  const AuthConfig& auth;
  PushRelayEmitter* push;
};

// POST "/v1/devices/register": hands a phone's push token to the relay.
net::asio::awaitable<void> registerDevice(const DeviceRegisterDeps& deps, net::Exchange& ex);

// Trimmed, "<" and ">" stripped from both ends, every blank removed, lower case.
std::string normalizePushDeviceToken(std::string_view token);
// Trimmed and lower case; the short and long names of both environments become "sandbox"
// or "production"; anything else is returned as it is (and refused by the caller).
std::string normalizePushEnvironment(std::string_view environment);

}  // namespace tarn::server
