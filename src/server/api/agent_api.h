#pragma once
#include "net/http.h"

namespace tarn::server {
class App;
// "/v1/agents": connected agents and the agent event history.
net::asio::awaitable<void> listAgents(App& app, net::Exchange& ex);
// Paths below "/v1/agents/": keep-awake, projects, projects/refresh.
net::asio::awaitable<void> agentAction(App& app, net::Exchange& ex);
}  // namespace tarn::server
