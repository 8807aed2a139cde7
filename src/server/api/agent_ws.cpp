#include "server/api/agent_ws.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/log.h"
#include "common/strings.h"
#include "server/api/agent_admission.h"
#include "server/api/agent_reports.h"
#include "server/agents/agent_secret_store.h"
#include "server/http/auth.h"
#include "server/http/respond.h"
#include "server/scheduling/scheduler.h"
#include "wire/messages.h"

namespace tarn::server {

namespace asio = net::asio;

namespace {

// The connection's one writer: sends queued commands in order and stops when the queue is
// empty; the next push starts it again, at once when that push comes on this loop. Commands
// still queued when the connection ends are dropped.
asio::awaitable<void> drainToAgent(std::shared_ptr<net::WebSocket> ws, AgentConnPtr conn) {
  while (!conn->send.closed()) {
    auto cmd = conn->send.popOrStop();
    if (!cmd) co_return;
    // Write errors are ignored: a broken connection shows up as a failed read.
    std::string text = encodeCommand(*cmd);
    (void)co_await ws->write(std::move(text));
  }
}

}  // namespace

asio::awaitable<void> agentWS(const AgentChannelDeps& deps, net::Exchange& ex) {
  const net::Request& req = ex.request();
  std::string agentId = trim(req.queryParam("agentId"));
  if (agentId.empty()) {
    logf("agentWS: rejected missing agentId remote={}", req.remoteAddr);
    writeError(ex.response(), 400, "agentId is required");
    co_return;
  }
  std::string token = bearerToken(req);
  std::string agentSecret = req.headers.get(kAgentSecretHeader);
  AgentAdmission admission = co_await admitAgent(
      AgentAdmissionDeps{deps.auth, deps.secrets, deps.reports.agents, deps.livePingWait}, agentId, token, agentSecret);
  if (admission == AgentAdmission::Unauthorized) {
    logf("agentWS: rejected unauthorized agentId={} remote={} token={} secretsConfigured={}", agentId,
         req.remoteAddr, redactedTokenForLog(token), deps.secrets != nullptr);
    writeError(ex.response(), 401, "unauthorized for agent");
    co_return;
  }
  if (admission == AgentAdmission::AlreadyConnected) {
    logf("agentWS: rejected agentId={} remote={}: the agent's live connection answers and this one lacks its secret",
         agentId, req.remoteAddr);
    writeError(ex.response(), 409, "agent is already connected");
    co_return;
  }
  logf("agentWS: accepted agentId={} remote={} tokenSet={}", agentId, req.remoteAddr, !token.empty());
  auto ws = co_await ex.acceptWebSocket(64 * 1024 * 1024);
  if (!ws) {
    logf("agentWS: upgrade failed agentId={} remote={} error={}", agentId, req.remoteAddr, "handshake failed");
    co_return;
  }

  auto conn = std::make_shared<AgentConn>(agentId, ws);
  deps.reports.agents.Put(agentId, conn);

  std::string hello = encodeCommand(AgentCommand{wire::kAgentHello, "", json::object{{"agentId", agentId}, {"features", json::array{wire::kFeatureLogLines}}}});
  (void)co_await ws->write(std::move(hello));
  // Commands queued meanwhile go out now, after the greeting.
  conn->send.setStarter([weakWs = std::weak_ptr(ws), weakConn = std::weak_ptr(conn)] {
    auto ws = weakWs.lock();
    auto conn = weakConn.lock();
    if (ws && conn) asio::co_spawn(ws->executor(), drainToAgent(ws, conn), asio::detached);
  });
  deps.reports.sched.tryAssign(agentId);

  try {
    for (;;) {
      auto msg = co_await ws->read();
      if (!msg) break;
      auto doc = parseJSON(msg->data);
      if (!doc) break;
      if (doc->is_null()) continue;
      if (!doc->is_object()) break;
      processAgentReport(deps.reports, conn, doc->get_object(), msg->data);
    }
  } catch (const std::exception& e) {
    logf("agentWS: connection of agentId={} ended abnormally: {}", agentId, e.what());
  }

  agentDisconnected(deps.reports, conn);  // closes the command queue, which stops the writer
  co_await ws->close();
}

}  // namespace tarn::server
