#pragma once
// Who may open an agent's channel. The token policy comes first; then, for a token phones
// hold as well, the agent's own secret or the lack of a live connection for that agent id.
#include <chrono>
#include <string>

#include "net/http.h"

namespace tarn::server {

struct AuthConfig;
class AgentSecretStore;
class AgentRegistry;

// The header in which an agent presents its own secret beside the bearer token.
inline constexpr const char* kAgentSecretHeader = "X-Tarnwick-Agent-Secret";

enum class AgentAdmission {
  Accepted,
  Unauthorized,      // the token or the agent's recorded secret does not match
  AlreadyConnected,  // the agent's live connection answers, and this one cannot prove it is that agent
};

struct AgentAdmissionDeps {
  const AuthConfig& auth;
  AgentSecretStore* secrets;
  AgentRegistry& agents;
  // How long the live connection of the same agent id has to answer a ping.
  std::chrono::milliseconds pingWait;
};

// Checks a connecting agent and, when it is let in, records its secret (or its first token).
// Without a shared token every connection is accepted.
net::asio::awaitable<AgentAdmission> admitAgent(AgentAdmissionDeps deps, std::string agentId, std::string token,
                                                std::string agentSecret);

}  // namespace tarn::server
