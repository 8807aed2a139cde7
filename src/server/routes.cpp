#include "server/api/agent_api.h"
#include "server/api/agent_ws.h"
#include "server/api/client_ws.h"
#include "server/api/device_register.h"
#include "server/api/static_files.h"
#include "server/api/task_action.h"
#include "server/api/task_create.h"
#include "server/api/task_list.h"
#include "server/api/task_log_file.h"
#include "server/api/terminal_client_ws.h"
#include "server/api/tls_info.h"
#include "server/api/ws_ticket.h"
#include "server/app.h"

namespace tarn::server {

namespace {
// Binds a handler to the components it is given. The router keeps the binding as long as it
// serves, so handlers may hold on to `deps` across suspensions.
template <class Deps, class F>
net::Handler bind(Deps deps, F f) {
  return [deps = std::move(deps), f](net::Exchange& ex) { return f(deps, ex); };
}
}  // namespace

net::Router App::routes(std::shared_ptr<const net::ServerTls> tls, AssetTable web) {
  AgentReportDeps reports{*store, agents, sched, locks, toolApprovals, terminals, counter};
  TaskCreateDeps creating{*store, agents, sched, locks, auth};
  ToolApprovalRequestDeps toolApproval{*store, ToolApprovalBroker(toolApprovals, *store),
                                       options.toolApprovalTimeout};
  TaskActionDeps tasks{*store, agents, sched, locks, recoveredApply, toolApprovals, auth, toolApproval};

  net::Router r;
  r.handle("/healthz", [](net::Exchange& ex) -> net::asio::awaitable<void> {
    auto& res = ex.response();
    res.status = 200;
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.body = "ok";
    co_return;
  });
  // Public like /healthz: clients read the fingerprint to pin before they hold a token.
  r.handle("/v1/tls", tlsInfo(std::move(tls)));
  auto add = [&](const char* pattern, net::Handler h) { r.handle(pattern, withAuth(auth, std::move(h))); };
  add("/v1/agents", [&agents = agents](net::Exchange& ex) { return listAgents(agents, ex); });
  add("/v1/agents/", bind(AgentApiDeps{agents, auth}, agentAction));
  add("/v1/devices/register", bind(DeviceRegisterDeps{auth, pushEmitter.get()}, registerDevice));
  add("/v1/tasks/build", bind(creating, createBuildTask));
  add("/v1/tasks/chat", bind(creating, createChatTask));
  add("/v1/tasks/ai", bind(creating, createAITask));
  add("/v1/tasks", bind(TaskListDeps{*store, auth}, listTasks));
  add("/v1/tasks/", [tasks, log = TaskLogFileDeps{*store, auth}](net::Exchange& ex) {
    return isTaskLogPath(ex.request().path) ? taskLogFile(log, ex) : taskAction(tasks, ex);
  });
  add("/v1/ws-tickets", [&tickets = wsTickets](net::Exchange& ex) { return createWsTicket(tickets, ex); });
  // WebSockets: a browser may open them only from our own page; the phone's two may sign
  // in with a ticket.
  r.handle("/v1/ws/agent", withOriginCheck(withAuth(
      auth, bind(AgentChannelDeps{auth, secrets.get(), reports, options.agentLivePingWait}, agentWS))));
  r.handle("/v1/ws/client",
           withOriginCheck(withTicketAuth(auth, wsTickets, bind(ClientStreamDeps{*store, auth, counter}, clientWS))));
  TerminalClientDeps terminal{terminals, agents, auth};
  add("/v1/terminal-sessions/status", bind(terminal, terminalSessionStatus));
  r.handle("/v1/ws/terminal/client",
           withOriginCheck(withTicketAuth(auth, wsTickets, bind(terminal, terminalClientWS))));
  // Everything else is the browser client's, public like /healthz.
  r.handle("/", staticFiles(web));
  return r;
}

}  // namespace tarn::server
