#include "server/api/terminal_client_ws.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <limits>

#include "common/ids.h"
#include "common/log.h"
#include "common/strings.h"
#include "net/async_signal.h"
#include "server/agents/agent_registry.h"
#include "server/http/auth.h"
#include "server/http/respond.h"
#include "server/terminal/terminal_registry.h"
#include "wire/messages.h"

namespace tarn::server {

namespace asio = net::asio;

namespace {

std::string stringValue(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? trim(v->get_string()) : std::string();
}

// Numbers truncated toward zero; anything else is 1.
std::int64_t integerValue(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return 1;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    auto u = v->get_uint64();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (v->is_double()) {
    double d = std::trunc(v->get_double());
    if (!std::isfinite(d)) return 1;
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return 1;
}

json::object errorMessage(const std::string& sessionId, std::string_view error) {
  return json::object{{"type", wire::kTerminalError}, {"sessionId", sessionId}, {"error", error}};
}

// The socket's one writer: sends what the client's queue holds, in order, and stops when it
// is empty; the next push starts it again, at once when that push comes on this loop. Once
// the queue is closed and empty or a write fails, it closes the socket.
asio::awaitable<void> drainToPhone(std::shared_ptr<net::WebSocket> ws, TerminalClientPtr client,
                                   std::shared_ptr<net::AsyncSignal> done) {
  for (;;) {
    auto message = client->send.popOrStop();
    if (!message) {
      if (!client->send.closed()) co_return;
      break;
    }
    bool written = co_await ws->write(std::move(*message));
    if (!written) break;
  }
  client->send.close();
  co_await ws->close();
  done->notify();
}

bool queueToAgent(AgentRegistry& agents, const std::string& agentId, AgentCommand cmd) {
  AgentConnPtr conn = agents.Get(agentId);
  return conn && conn->send.tryPush(std::move(cmd));
}

}  // namespace

std::optional<AgentCommand> terminalCommandForClientMessage(const json::object& message,
                                                            const std::string& sessionId) {
  std::string type = stringValue(message, "type");
  json::object payload{{"sessionId", sessionId}};
  if (type == wire::kTerminalInput) {
    payload["dataBase64"] = stringValue(message, "dataBase64");
  } else if (type == wire::kTerminalResize) {
    payload["cols"] = integerValue(message, "cols");
    payload["rows"] = integerValue(message, "rows");
  } else if (type == wire::kTerminalSignal) {
    payload["signal"] = stringValue(message, "signal");
  } else if (type == wire::kTerminalComplete) {
    // The line goes as typed: its blanks are where the cursor counts from.
    auto* line = message.if_contains("line");
    payload["line"] = line && line->is_string() ? std::string(line->get_string()) : std::string();
    payload["cursor"] = integerValue(message, "cursor");
  } else if (type != wire::kTerminalClose) {
    return std::nullopt;
  }
  return AgentCommand{type, "", std::move(payload)};
}

namespace {

// The agent and project a terminal request names, once both are given and the token is
// the agent's; otherwise the refusal has been written.
std::optional<std::pair<std::string, std::string>> terminalTarget(const TerminalClientDeps& deps,
                                                                  net::Exchange& ex) {
  const net::Request& req = ex.request();
  std::string agentId = trim(req.queryParam("agentId"));
  std::string projectPath = trim(req.queryParam("projectPath"));
  if (agentId.empty() || projectPath.empty()) {
    writeError(ex.response(), 400, "agentId and projectPath are required");
    return std::nullopt;
  }
  if (!authorizeAgentRequest(deps.auth, agentId, req)) {
    writeError(ex.response(), 401, "unauthorized for agent");
    return std::nullopt;
  }
  return std::pair{std::move(agentId), std::move(projectPath)};
}

}  // namespace

asio::awaitable<void> terminalSessionStatus(const TerminalClientDeps& deps, net::Exchange& ex) {
  auto target = terminalTarget(deps, ex);
  if (!target) co_return;
  const auto& [agentId, projectPath] = *target;
  auto session = deps.terminals.SessionForProject(agentId, projectPath);
  json::object body;
  body["session"] = session ? json::value(toJSON(*session)) : json::value(nullptr);
  writeJSON(ex.response(), 200, body);
}

namespace {

// The relay of one phone's socket, on the socket's own event loop.
asio::awaitable<void> relayTerminal(TerminalClientDeps deps, std::shared_ptr<net::WebSocket> ws, std::string agentId,
                                    std::string projectPath, std::string mode, std::string sessionId, bool replace) {
  auto client = std::make_shared<TerminalClientConn>(sessionId, agentId);
  auto done = std::make_shared<net::AsyncSignal>(ws->executor());
  // Everything for this socket, the errors below included, leaves through the one writer.
  client->send.setStarter([weakWs = std::weak_ptr(ws), weakClient = std::weak_ptr(client), done] {
    auto ws = weakWs.lock();
    auto client = weakClient.lock();
    if (ws && client) asio::co_spawn(ws->executor(), drainToPhone(ws, client, done), asio::detached);
  });

  std::string refusal;
  std::optional<TerminalSessionInfo> attached;
  if (mode == "attach") {
    if (sessionId.empty()) {
      if (auto live = deps.terminals.SessionForProject(agentId, projectPath)) sessionId = live->SessionID;
    }
    if (sessionId.empty()) {
      refusal = "terminal session not found";
    } else {
      auto record = deps.terminals.SessionByID(sessionId);
      if (!record || record->AgentID != agentId || !isLiveTerminalStatus(record->Status)) {
        refusal = "terminal session is no longer active";
      } else {
        attached = std::move(record);
      }
    }
  } else if (mode == "open" || mode == "interactive") {
    auto existing = deps.terminals.SessionForProject(agentId, projectPath);
    if (existing && !replace) {
      refusal = "active terminal session already exists";
    } else {
      sessionId = newUUID();
      TerminalSessionInfo info;
      info.SessionID = sessionId;
      info.AgentID = agentId;
      info.ProjectPath = projectPath;
      info.Status = "opening";
      info.StartedAt = info.UpdatedAt = nowUTC();
      deps.terminals.Upsert(std::move(info));
      json::object payload{{"sessionId", sessionId},
                           {"projectPath", projectPath},
                           {"mode", mode == "interactive" ? "interactive" : "command"},
                           {"replace", existing.has_value()}};
      if (existing) payload["replaceSessionId"] = existing->SessionID;
      // Attached before the agent hears of the session, so none of its reports can miss us.
      client->sessionID = sessionId;
      deps.terminals.AttachClient(sessionId, client);
      if (!queueToAgent(deps.agents, agentId, AgentCommand{wire::kTerminalOpen, "", std::move(payload)})) {
        deps.terminals.DetachClient(sessionId, client);
        refusal = "failed to send terminal open command to agent";
      }
    }
  } else {
    refusal = "unsupported terminal mode";
  }
  client->sessionID = sessionId;
  if (!refusal.empty()) {
    closeTerminalClient(client, errorMessage(sessionId, refusal));
    co_await done->wait();
    co_return;
  }

  if (attached) {
    if (auto previous = deps.terminals.AttachClient(sessionId, client)) {
      closeTerminalClient(previous, errorMessage(sessionId, "terminal session was attached from another client"));
    }
  }
  if (attached) {
    (void)client->push(json::object{{"type", wire::kTerminalOpened},
                                    {"sessionId", attached->SessionID},
                                    {"projectPath", attached->ProjectPath},
                                    {"status", attached->Status}});
  }
  bool buffered = deps.terminals.HasBufferedOutput(sessionId);
  for (std::string& chunk : deps.terminals.BufferedOutput(sessionId)) {
    (void)client->push(
        json::object{{"type", wire::kTerminalOutput}, {"sessionId", sessionId}, {"data", std::move(chunk)}, {"snapshot", true}});
  }
  if (mode == "attach" && !buffered) {
    if (!queueToAgent(deps.agents, agentId, AgentCommand{wire::kTerminalAttach, "", json::object{{"sessionId", sessionId}}})) {
      logf("terminalClientWS: failed to send attach agentId={} sessionId={}", agentId, sessionId);
    }
  }

  for (;;) {
    auto msg = co_await ws->read();
    if (!msg) break;
    auto doc = parseJSON(msg->data);
    if (!doc || !doc->is_object()) break;
    auto cmd = terminalCommandForClientMessage(doc->get_object(), sessionId);
    if (!cmd) continue;
    if (!queueToAgent(deps.agents, agentId, std::move(*cmd))) {
      deps.terminals.DetachClient(sessionId, client);
      closeTerminalClient(client, errorMessage(sessionId, "failed to send terminal command to agent"));
      break;
    }
  }
  deps.terminals.DetachClient(sessionId, client);
  client->send.close();
  co_await done->wait();
}

}  // namespace

asio::awaitable<void> terminalClientWS(const TerminalClientDeps& deps, net::Exchange& ex) {
  const net::Request& req = ex.request();
  auto target = terminalTarget(deps, ex);
  if (!target) co_return;
  auto [agentId, projectPath] = std::move(*target);
  AgentConnPtr agent = deps.agents.Get(agentId);
  if (!agent) co_return writeError(ex.response(), 409, "agent not connected");
  std::string mode = toLowerASCII(trim(req.queryParam("mode")));
  if (mode.empty()) mode = "open";
  std::string sessionId = trim(req.queryParam("sessionId"));
  bool replace = equalFold(trim(req.queryParam("replace")), "true");

  // Every keystroke and every echo passes between this socket and the agent's: on the
  // agent connection's loop they do so without waking another thread.
  if (auto agentSocket = agent->socket.lock()) ex.carryWebSocketOn(agentSocket->executor());
  agent.reset();
  auto ws = co_await ex.acceptWebSocket();
  if (!ws) co_return;
  auto relay = relayTerminal(deps, ws, std::move(agentId), std::move(projectPath), std::move(mode),
                             std::move(sessionId), replace);
  co_await asio::co_spawn(ws->executor(), std::move(relay), asio::use_awaitable);
}

}  // namespace tarn::server
