#pragma once
#include "net/http.h"
#include "server/api/tool_approval_request.h"

namespace tarn::server {

class AgentRegistry;
class Scheduler;
class WorkspaceLocks;
class RecoveredApplies;
class ToolApprovals;
struct AuthConfig;

// What the routes below a task use: the task, its agent's command queue, the scheduler for
// cancels, its workspace, the tasks recovered with a proposal to apply, the per-agent token
// check, and the tool-approval requests.
struct TaskActionDeps {
  TaskStore& store;
  AgentRegistry& agents;
  Scheduler& sched;
  WorkspaceLocks& locks;
  RecoveredApplies& recoveredApply;
  ToolApprovals& toolApprovals;
  const AuthConfig& auth;
  ToolApprovalRequestDeps toolApproval;
};

// Paths below "/v1/tasks/": read, cancel, approval, tool-approval-request.
net::asio::awaitable<void> taskAction(const TaskActionDeps& deps, net::Exchange& ex);
}  // namespace tarn::server
