#include "server/api/agent_api.h"
#include "server/api/agent_ws.h"
#include "server/api/client_ws.h"
#include "server/api/task_action.h"
#include "server/api/task_create.h"
#include "server/app.h"

namespace tarn::server {

namespace {
// Binds a handler to the App for the router.
template <class F>
net::Handler bind(App& app, F f) {
  return [&app, f](net::Exchange& ex) { return f(app, ex); };
}
}  // namespace

net::Router App::routes() {
  net::Router r;
  r.handle("/healthz", [](net::Exchange& ex) -> net::asio::awaitable<void> {
    auto& res = ex.response();
    res.status = 200;
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.body = "ok";
    co_return;
  });
  auto add = [&](const char* pattern, net::Handler h) { r.handle(pattern, withAuth(auth, std::move(h))); };
  add("/v1/agents", bind(*this, listAgents));
  add("/v1/agents/", bind(*this, agentAction));
  add("/v1/tasks/build", bind(*this, createBuildTask));
  add("/v1/tasks/chat", bind(*this, createChatTask));
  add("/v1/tasks/ai", bind(*this, createAITask));
  add("/v1/tasks/", bind(*this, taskAction));
  add("/v1/ws/agent", bind(*this, agentWS));
  add("/v1/ws/client", bind(*this, clientWS));
  return r;
}

}  // namespace tarn::server
