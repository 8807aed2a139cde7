#pragma once
// What the coordinator does with each report an agent sends, and when its connection ends.
// Plain calls into the components, so it is tested without sockets.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/agents/agent_registry.h"

namespace tarn::server {

class TaskStore;
class Scheduler;
class WorkspaceLocks;
class ToolApprovals;
class TerminalRegistry;

// What agent reports change.
struct AgentReportDeps {
  TaskStore& store;
  AgentRegistry& agents;
  Scheduler& sched;
  WorkspaceLocks& locks;
  ToolApprovals& toolApprovals;
  TerminalRegistry& terminals;
  std::atomic<std::int64_t>& counter;  // sequence of frames that are not stored events
};

// `frame` is the report's text as it came; terminal output goes on to the phone in it.
void processAgentReport(const AgentReportDeps& deps, const AgentConnPtr& conn, const json::object& report,
                        std::string_view frame = {});
// The connection's read loop ended: fail the running task, free what it held, unregister.
void agentDisconnected(const AgentReportDeps& deps, const AgentConnPtr& conn);
// Ends a task that no agent runs (its agent lost it, or never started it): pending tool
// approvals are denied, the workspace is free. A task that already ended keeps its end.
void endTaskNobodyRuns(TaskStore& store, ToolApprovals& toolApprovals, WorkspaceLocks& locks,
                       const std::string& taskId, std::string_view status, std::string_view error);
// Formats a list as "[a b c]" for log lines.
std::string listForLog(const std::vector<std::string>& items);

}  // namespace tarn::server
