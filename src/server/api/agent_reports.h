#pragma once
// What the coordinator does with each report an agent sends, and when its connection ends.
// Plain calls into the components, so it is tested without sockets.
#include "common/json.h"
#include "server/agents/agent_registry.h"

namespace tarn::server {

class App;

void processAgentReport(App& app, const AgentConnPtr& conn, const json::object& report);
// The connection's read loop ended: fail the running task, free what it held, unregister.
void agentDisconnected(App& app, const AgentConnPtr& conn);
// Formats a list as "[a b c]" for log lines.
std::string listForLog(const std::vector<std::string>& items);

}  // namespace tarn::server
