#pragma once
// The steps of a tool-permission request that change the task as well as the queue. Each
// runs in the one order that keeps the task's record right: a request is recorded on the
// task only while it is the one shown, and the next is shown only after the previous
// outcome is recorded and published. The waiting itself stays with the caller.
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/time.h"
#include "server/approvals/tool_approvals.h"

namespace tarn::server {

class TaskStore;
struct Task;

class ToolApprovalBroker {
 public:
  ToolApprovalBroker(ToolApprovals& queue, TaskStore& store) : queue_(queue), store_(store) {}

  // Joins an identical pending request of the task or queues a new one.
  ToolApprovals::Registration registerRequest(const std::string& taskId, const std::string& key) const;
  // The entry became the shown one: records it on the task, then publishes
  // "task.awaiting_approval".
  void show(const Task& task, const ToolApprovalEntry& entry, const json::object& toolDetails,
            TimePoint expiresAt) const;
  // The phone answers the task's shown request: take it first, record the approval state,
  // hand the decision to its caller, publish the answer, then show the next request.
  // nullptr (and nothing changed) when the task has no pending tool request.
  ToolApprovalEntryPtr answer(const Task& task, bool approve, const std::string& decision,
                              const std::string& comment) const;
  // The caller of a decided entry (or of one registered after its task ended) settles it
  // and leaves the queue; the next request is shown.
  void settle(const std::string& taskId, const ToolApprovalEntryPtr& entry, bool approved) const;
  // An entry ran out of time or lost its caller. Only a shown entry owns the task's approval
  // record, so only then is the task marked expired; the next request is shown after.
  void expire(const Task& task, const ToolApprovalEntryPtr& entry, bool shown) const;

 private:
  ToolApprovals& queue_;
  TaskStore& store_;
};

}  // namespace tarn::server
