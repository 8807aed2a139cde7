#pragma once
#include <string>

#include "net/http.h"

namespace tarn::server {
class App;
// POST "/v1/tasks/<id>/tool-approval-request": a long poll answered when the phone decides,
// the time limit passes or the task ends.
net::asio::awaitable<void> toolApprovalRequest(App& app, net::Exchange& ex, const std::string& taskId);
}  // namespace tarn::server
