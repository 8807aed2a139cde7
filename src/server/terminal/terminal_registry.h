#pragma once
// Terminal sessions relayed between phones and agents.
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tarn::server {

class TerminalRegistry {
 public:
  // A terminal report from an agent ("terminal.opened", "terminal.output", ...).
  void handleAgentReport(const std::string& agentId, const json::object& report);
  // The agent's connection ended: its sessions are closed for their clients.
  void agentDisconnected(const std::string& agentId);

 private:
  struct Session {
    std::string agentId;
    std::string status;
  };
  mutable std::mutex mu_;
  std::map<std::string, Session, std::less<>> sessions_;
};

}  // namespace tarn::server
