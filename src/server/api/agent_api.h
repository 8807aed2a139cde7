#pragma once
#include "net/http.h"

namespace tarn::server {

class AgentRegistry;
struct AuthConfig;

// What the per-agent routes use: the connected agents and the per-agent token check.
struct AgentApiDeps {
  AgentRegistry& agents;
  const AuthConfig& auth;
};

// "/v1/agents": connected agents and the agent event history.
net::asio::awaitable<void> listAgents(AgentRegistry& registry, net::Exchange& ex);
// Paths below "/v1/agents/": keep-awake, projects, projects/refresh.
net::asio::awaitable<void> agentAction(const AgentApiDeps& deps, net::Exchange& ex);
}  // namespace tarn::server
