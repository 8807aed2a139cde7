#pragma once
#include <chrono>
#include <string>

#include "net/http.h"
#include "server/approvals/tool_approval_broker.h"

namespace tarn::server {

class TaskStore;

// What a tool-permission request uses: the task it is asked for, the broker that queues,
// shows and settles it, and how long it may wait.
struct ToolApprovalRequestDeps {
  TaskStore& store;
  ToolApprovalBroker broker;
  std::chrono::milliseconds timeout;
};

// POST "/v1/tasks/<id>/tool-approval-request": a long poll answered when the phone decides,
// the time limit passes or the task ends.
net::asio::awaitable<void> toolApprovalRequest(const ToolApprovalRequestDeps& deps, net::Exchange& ex,
                                               const std::string& taskId);
}  // namespace tarn::server
