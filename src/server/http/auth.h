#pragma once
// Transport policy and bearer-token checks for every protected route.
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/router.h"

namespace tarn::server {

class AgentSecretStore;

// The shared token and the agents' secrets, as the checks need them.
struct AuthConfig {
  std::string token;  // empty: authentication off
  const AgentSecretStore* secrets = nullptr;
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
