#include "server/terminal/terminal_registry.h"

#include "common/log.h"
#include "common/strings.h"

namespace tarn::server {

void TerminalRegistry::handleAgentReport(const std::string& agentId, const json::object& report) {
  auto str = [&](const char* key) {
    auto* v = report.if_contains(key);
    return v && v->is_string() ? trim(v->get_string()) : std::string();
  };
  std::string type = str("type");
  std::string sessionId = str("sessionId");
  if (sessionId.empty()) {
    if (type == "terminal.error") {
      logf("agentWS: terminal.error without sessionId agentId={} error={}", agentId, str("error"));
    }
    return;
  }
  // Sessions are opened by terminal clients; with none attached a report has nobody to reach.
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end() || it->second.agentId != agentId) return;
  if (type == "terminal.closed") sessions_.erase(it);
}

void TerminalRegistry::agentDisconnected(const std::string& agentId) {
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.agentId == agentId; });
}

}  // namespace tarn::server
