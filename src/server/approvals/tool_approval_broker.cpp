#include "server/approvals/tool_approval_broker.h"

#include "common/log.h"
#include "server/tasks/task_store.h"
#include "wire/messages.h"

namespace tarn::server {

ToolApprovals::Registration ToolApprovalBroker::registerRequest(const std::string& taskId,
                                                                const std::string& key) const {
  return queue_.registerRequest(taskId, key);
}

void ToolApprovalBroker::show(const Task& task, const ToolApprovalEntry& entry, const json::object& toolDetails,
                              TimePoint expiresAt) const {
  store_.noteFailure(store_.SetToolApproval(task.ID, entry.requestID, toolDetails, expiresAt),
                     "SetToolApproval", task.ID);
  store_.noteFailure(store_.PublishEvent(task.ID, task.AgentID, wire::kTaskAwaitingApproval,
                                         json::object{{"approvalState", kApprovalAwaitingClient},
                                                      {"approvalRequestId", entry.requestID},
                                                      {"approvalExpiresAt", formatRFC3339Nano(expiresAt)},
                                                      {"toolDetails", toolDetails}}),
                     "PublishEvent", task.ID);
}

ToolApprovalEntryPtr ToolApprovalBroker::answer(const Task& task, bool approve, const std::string& decision,
                                                const std::string& comment) const {
  ToolApprovalEntryPtr entry = queue_.takeFirst(task.ID);
  if (!entry) return nullptr;
  store_.noteFailure(
      store_.SetApprovalState(task.ID, std::string(approve ? kApprovalApproved : kApprovalRejected)),
      "SetApprovalState", task.ID);
  logf("task approval routed to tool queue taskId={} decision={} hasPending={}", task.ID, decision, true);
  ToolApprovals::decide(entry, approve);
  store_.noteFailure(store_.PublishEvent(task.ID, task.AgentID, approve ? wire::kTaskApproved : wire::kTaskRejected,
                                         json::object{{"decision", decision},
                                                      {"comment", comment},
                                                      {"approvalRequestId", entry->requestID}}),
                     "PublishEvent", task.ID);
  // Only now may the next request record itself on the task.
  queue_.showFirst(task.ID);
  return entry;
}

void ToolApprovalBroker::settle(const std::string& taskId, const ToolApprovalEntryPtr& entry, bool approved) const {
  entry->complete(approved);
  queue_.removeToolApprovalEntry(taskId, entry);
}

void ToolApprovalBroker::expire(const Task& task, const ToolApprovalEntryPtr& entry, bool shown) const {
  entry->complete(false);
  queue_.removeToolApprovalEntry(task.ID, entry, false);
  if (shown) {
    store_.noteFailure(store_.SetApprovalState(task.ID, std::string(kApprovalExpired)), "SetApprovalState",
                       task.ID);
  }
  store_.noteFailure(store_.PublishEvent(task.ID, task.AgentID, wire::kTaskApprovalExpired,
                                         json::object{{"approvalRequestId", entry->requestID},
                                                      {"approvalState", kApprovalExpired}}),
                     "PublishEvent", task.ID);
  queue_.showFirst(task.ID);
}

}  // namespace tarn::server
