#include "server/api/agent_api.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/strings.h"
#include "server/api/agent_reports.h"
#include "server/agents/agent_registry.h"
#include "server/http/auth.h"
#include "server/http/body.h"
#include "server/http/path.h"
#include "server/http/respond.h"
#include "wire/messages.h"

namespace tarn::server {

namespace asio = net::asio;

namespace {

void queueFull(net::Response& r) { writeError(r, 503, "agent command queue full"); }

void setAgentKeepAwake(const AgentConnPtr& conn, net::Exchange& ex) {
  const auto& req = ex.request();
  if (req.method != "PUT") return writeError(ex.response(), 405, "method not allowed");
  auto body = RequestBody::parse(req.body);
  std::string mode;
  if (!body || !body->readString("mode", mode)) return writeError(ex.response(), 400, "invalid request");
  if (mode != "off" && mode != "while_working" && mode != "always_ready") {
    return writeError(ex.response(), 400, "invalid keep-awake mode");
  }
  if (!conn->send.tryPush(AgentCommand{wire::kAgentKeepAwakeSet, "", json::object{{"mode", mode}}})) {
    return queueFull(ex.response());
  }
  writeJSON(ex.response(), 202, json::object{{"mode", mode}, {"status", "requested"}});
}

void addAgentProject(const AgentConnPtr& conn, net::Exchange& ex) {
  const auto& req = ex.request();
  if (req.method != "POST") return writeError(ex.response(), 405, "method not allowed");
  auto body = RequestBody::parse(req.body);
  std::string path;
  if (!body || !body->readString("path", path)) return writeError(ex.response(), 400, "invalid request");
  path = trim(path);
  if (path.empty()) return writeError(ex.response(), 400, "path is required");
  if (!conn->send.tryPush(AgentCommand{wire::kAgentProjectsAdd, "", json::object{{"path", path}}})) {
    return queueFull(ex.response());
  }
  writeJSON(ex.response(), 202, json::object{{"path", path}, {"status", "requested"}});
}

asio::awaitable<void> refreshAgentProjects(AgentConnPtr conn, net::Exchange& ex) {
  if (ex.request().method != "POST") {
    writeError(ex.response(), 405, "method not allowed");
    co_return;
  }
  auto [caps, stamp] = conn->capabilitySnapshot();
  if (!conn->send.tryPush(AgentCommand{wire::kAgentProjectsRefresh, "", {}})) {
    queueFull(ex.response());
    co_return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  asio::steady_timer timer(ex.executor());
  for (;;) {
    auto [nowCaps, nowStamp] = conn->capabilitySnapshot();
    caps = std::move(nowCaps);
    if (nowStamp > stamp || std::chrono::steady_clock::now() > deadline) break;
    timer.expires_after(std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::use_awaitable);
  }
  writeJSON(ex.response(), 200, json::object{{"capabilities", toJSON(caps)}, {"status", "refreshed"}});
}

}  // namespace

asio::awaitable<void> listAgents(AgentRegistry& registry, net::Exchange& ex) {
  json::array agents = registry.List();
  std::vector<std::string> ids;
  for (const auto& a : agents) ids.emplace_back(a.at("agentId").get_string());
  json::array events;
  for (const auto& e : registry.Events()) events.emplace_back(toJSON(e));
  logf("listAgents: remote={} count={} ids={}", ex.request().remoteAddr, ids.size(), listForLog(ids));
  writeJSON(ex.response(), 200, json::object{{"agents", std::move(agents)}, {"events", std::move(events)}});
  co_return;
}

asio::awaitable<void> agentAction(const AgentApiDeps& deps, net::Exchange& ex) {
  const auto& req = ex.request();
  auto parts = pathSegments(req.path, "/v1/agents/");
  if (parts.size() < 2 || parts[0].empty()) {
    writeError(ex.response(), 404, "404 page not found");
    co_return;
  }
  AgentConnPtr conn = deps.agents.Get(parts[0]);
  if (!conn) {
    writeError(ex.response(), 409, "agent not connected");
    co_return;
  }
  if (!authorizeAgentRequest(deps.auth, parts[0], req)) {
    writeError(ex.response(), 401, "unauthorized for agent");
    co_return;
  }
  if (parts.size() == 2 && parts[1] == "keep-awake") {
    setAgentKeepAwake(conn, ex);
  } else if (parts.size() == 2 && parts[1] == "projects") {
    addAgentProject(conn, ex);
  } else if (parts.size() == 3 && parts[1] == "projects" && parts[2] == "refresh") {
    co_await refreshAgentProjects(conn, ex);
  } else {
    writeError(ex.response(), 404, "404 page not found");
  }
}

}  // namespace tarn::server
