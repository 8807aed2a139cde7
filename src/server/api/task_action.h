#pragma once
#include "net/http.h"

namespace tarn::server {
class App;
// Paths below "/v1/tasks/": read, cancel, approval, tool-approval-request.
net::asio::awaitable<void> taskAction(App& app, net::Exchange& ex);
}  // namespace tarn::server
