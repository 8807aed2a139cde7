#pragma once
// The phone's terminal: "/v1/ws/terminal/client" relays one session between a phone and the
// agent running it, and "/v1/terminal-sessions/status" names a project's live session.
#include <optional>
#include <string>

#include "common/json.h"
#include "net/http.h"
#include "server/agents/wire.h"

namespace tarn::server {

class TerminalRegistry;
class AgentRegistry;
struct AuthConfig;

struct TerminalClientDeps {
  TerminalRegistry& terminals;
  AgentRegistry& agents;
  const AuthConfig& auth;
};

net::asio::awaitable<void> terminalClientWS(const TerminalClientDeps& deps, net::Exchange& ex);
net::asio::awaitable<void> terminalSessionStatus(const TerminalClientDeps& deps, net::Exchange& ex);

// The agent command a phone's message becomes for the session the socket is bound to;
// nullopt for a message the relay ignores.
std::optional<AgentCommand> terminalCommandForClientMessage(const json::object& message, const std::string& sessionId);

}  // namespace tarn::server
