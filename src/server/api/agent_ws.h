#pragma once
#include <chrono>

#include "net/http.h"
#include "server/api/agent_reports.h"

namespace tarn::server {

struct AuthConfig;
class AgentSecretStore;

// What an agent's connection uses: the token policy, the secrets it registers with, and
// everything its reports change (the registry it joins, the scheduler that feeds it).
struct AgentChannelDeps {
  const AuthConfig& auth;
  AgentSecretStore* secrets;
  AgentReportDeps reports;
  // How long an agent's live connection has to answer when another asks for its id.
  std::chrono::milliseconds livePingWait{std::chrono::seconds(5)};
};

// "/v1/ws/agent": an agent's one connection.
net::asio::awaitable<void> agentWS(const AgentChannelDeps& deps, net::Exchange& ex);
}  // namespace tarn::server
