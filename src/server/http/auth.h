#pragma once
// Transport policy and bearer-token checks for every protected route.
#include <functional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/router.h"

namespace tarn::server {

// The shared token and the per-agent token checks. Unset checks accept no agent token.
struct AuthConfig {
  std::string token;  // empty: authentication off
  // Whether `token` is the one registered for `agentId`.
  std::function<bool(std::string_view agentId, std::string_view token)> agentToken;
  // Whether `token` is registered for any agent.
  std::function<bool(std::string_view token)> anyAgentToken;
};

std::string bearerToken(const net::Request& req);
bool allowPlaintextRequest(const net::Request& req);
bool requestFromLoopback(const net::Request& req);
std::string redactedTokenForLog(std::string_view token);
bool authorizeAgentRequest(const AuthConfig& auth, std::string_view agentId, const net::Request& req);
// Wraps a handler with the transport policy and the token check, which run as the route's
// gate on the headers alone (a refused body is never read), and the access log line.
net::Route withAuth(const AuthConfig& auth, net::Handler handler);

}  // namespace tarn::server
