#pragma once
#include "net/http.h"

namespace tarn::server {
class App;
// "/v1/ws/agent": an agent's one connection.
net::asio::awaitable<void> agentWS(App& app, net::Exchange& ex);
}  // namespace tarn::server
