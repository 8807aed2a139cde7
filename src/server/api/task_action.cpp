#include "server/api/task_action.h"

#include "common/log.h"
#include "common/strings.h"
#include "server/api/agent_reports.h"
#include "server/api/tool_approval_request.h"
#include "server/agents/agent_registry.h"
#include "server/approvals/recovered_applies.h"
#include "server/http/auth.h"
#include "server/http/body.h"
#include "server/http/path.h"
#include "server/http/respond.h"
#include "server/scheduling/scheduler.h"
#include "server/scheduling/workspace_locks.h"
#include "server/tasks/task_store.h"
#include "wire/messages.h"
#include "wire/task_kinds.h"
#include "wire/proposal_record.h"

namespace tarn::server {

namespace asio = net::asio;

namespace {

// A task its agent is running is stopped by the agent, which reports the end. A task that no
// agent runs (still queued, or lost by an agent that went away) has nobody to report on it,
// so it ends here.
void cancelTask(const TaskActionDeps& deps, const Task& task, net::Response& res) {
  AgentConnPtr conn = deps.agents.Get(task.AgentID);
  bool runsIt = conn && conn->currentTask() == task.ID;
  if (!runsIt && !isTerminalStatus(task.Status)) {
    deps.sched.dropQueued(task.AgentID, task.ID);
    deps.recoveredApply.clearRecoveredApply(task.ID);
    endTaskNobodyRuns(deps.store, deps.toolApprovals, deps.locks, task.ID, kStatusCancelled, "cancelled");
    // An agent still waiting on the task for some reason of its own lets go of it.
    if (conn) (void)conn->send.tryPush(AgentCommand{wire::kTaskCancel, task.ID, {}});
    logf("task cancelled with no agent running it taskId={} agentId={} status={}", task.ID, task.AgentID,
         task.Status);
    return writeJSON(res, 202, json::object{{"status", "cancel_requested"}});
  }
  if (auto r = deps.sched.Cancel(task.ID); !r) return writeError(res, 409, r.error().message);
  writeJSON(res, 202, json::object{{"status", "cancel_requested"}});
}

void publishDecision(TaskStore& store, const Task& task, const std::string& decision, const std::string& comment,
                     const char* idKey, const std::string& idValue) {
  bool approve = decision == "approve";
  store.noteFailure(
      store.SetApprovalState(task.ID, std::string(approve ? kApprovalApproved : kApprovalRejected)),
      "SetApprovalState", task.ID);
  store.noteFailure(
      store.PublishEvent(task.ID, task.AgentID, approve ? wire::kTaskApproved : wire::kTaskRejected,
                         json::object{{"decision", decision}, {"comment", comment}, {idKey, idValue}}),
      "PublishEvent", task.ID);
}

void answerApproval(const TaskActionDeps& deps, const Task& task, net::Exchange& ex) {
  net::Response& res = ex.response();
  auto body = RequestBody::parse(ex.request().body);
  std::string decision, comment, proposalId, approvalRequestId;
  if (!body || !body->readString("decision", decision) || !body->readString("comment", comment) ||
      !body->readString(wire::kProposalId, proposalId) || !body->readString("approvalRequestId", approvalRequestId)) {
    return writeError(res, 400, "invalid request");
  }
  decision = toLowerASCII(trim(decision));
  comment = trim(comment);
  proposalId = trim(proposalId);
  approvalRequestId = trim(approvalRequestId);
  if (decision != "approve" && decision != "reject") {
    return writeError(res, 400, "decision must be approve or reject");
  }
  if (isTerminalStatus(task.Status)) return writeError(res, 409, "task is already finished");
  const std::string& state = task.ApprovalState;
  if (state == kApprovalExpired || state == kApprovalCompleted || state == kApprovalCancelled ||
      state == kApprovalFailed) {
    return writeError(res, 409, "approval is no longer active");
  }
  if (task.ApprovalExpiresAt && nowUTC() > *task.ApprovalExpiresAt) {
    deps.store.noteFailure(deps.store.SetApprovalState(task.ID, std::string(kApprovalExpired)),
                           "SetApprovalState", task.ID);
    return writeError(res, 409, "approval has expired");
  }
  if (!task.ApprovalRequestID.empty() && approvalRequestId != task.ApprovalRequestID) {
    return writeError(res, 409, "approvalRequestId does not match current approval");
  }
  if (!task.ProposalID.empty()) {
    if (!proposalId.empty() && proposalId != task.ProposalID) {
      return writeError(res, 409, "proposalId does not match current proposal");
    }
    if (proposalId.empty()) return writeError(res, 400, "proposalId is required for proposal approval");
  }
  bool approve = decision == "approve";

  if (deps.toolApproval.broker.answer(task, approve, decision, comment)) {
    return writeJSON(res, 202, json::object{{"status", "approval_sent"}});
  }

  if (deps.recoveredApply.isRecoveredApply(task.ID) && !task.ProposalDiff.empty()) {
    logf("recovered approval taskId={} decision={} proposalId={} agentId={}", task.ID, decision, task.ProposalID,
         task.AgentID);
    if (approve) {
      AgentConnPtr conn = deps.agents.Get(task.AgentID);
      if (!conn) {
        logf("recovered approval failed taskId={} reason=agent_not_connected agentId={}", task.ID, task.AgentID);
        return writeError(res, 409, "agent not connected");
      }
      AgentCommand cmd{wire::kTaskApplyProposal, task.ID,
                       json::object{{"projectPath", task.ProjectPath},
                                    {wire::kProposalId, task.ProposalID},
                                    {wire::kProposalSummary, task.ProposalSummary},
                                    {wire::kProposalCommentary, task.ProposalCommentary},
                                    {wire::kProposalCompletion, task.ProposalCompletion},
                                    {wire::kProposalDiff, task.ProposalDiff},
                                    {wire::kProposalFiles, toJSONArray(task.ProposalFiles)},
                                    {"approvalRequestId", approvalRequestId},
                                    {"recoveredAfterRestart", true}}};
      if (!conn->send.tryPush(std::move(cmd))) {
        logf("recovered approval failed taskId={} reason=agent_queue_full agentId={}", task.ID, task.AgentID);
        return writeError(res, 409, "failed to send recovered apply command to agent");
      }
      logf("recovered approval apply command sent taskId={} agentId={} proposalId={}", task.ID, task.AgentID,
           task.ProposalID);
      deps.recoveredApply.clearRecoveredApply(task.ID);
      publishDecision(deps.store, task, decision, comment, wire::kProposalId, task.ProposalID);
      return writeJSON(res, 202, json::object{{"status", "approval_sent"}});
    }
    deps.recoveredApply.clearRecoveredApply(task.ID);
    publishDecision(deps.store, task, decision, comment, wire::kProposalId, task.ProposalID);
    deps.store.noteFailure(deps.store.UpdateStatusWithErrorCode(task.ID, std::string(kStatusFailed),
                                                                "changes rejected by client approval", "", 1),
                           "UpdateStatusWithErrorCode", task.ID);
    deps.locks.releaseWorkspaceLock(task.ID);
    return writeJSON(res, 202, json::object{{"status", "approval_rejected"}});
  }

  if (task.Action == wire::kActionAITask) {
    AgentConnPtr conn = deps.agents.Get(task.AgentID);
    if (!conn) return writeError(res, 409, "agent not connected");
    AgentCommand cmd{wire::kTaskApproval, task.ID,
                     json::object{{"decision", decision}, {"comment", comment}, {wire::kProposalId, proposalId}}};
    if (!conn->send.tryPush(std::move(cmd))) {
      return writeError(res, 409, "failed to send approval command to agent");
    }
    publishDecision(deps.store, task, decision, comment, "approvalRequestId", approvalRequestId);
    return writeJSON(res, 202, json::object{{"status", "approval_sent"}});
  }

  logf("task approval without pending tool request taskId={} action={} decision={}", task.ID, task.Action, decision);
  writeError(res, 400, "approval is supported only for ai_task");
}

}  // namespace

asio::awaitable<void> taskAction(const TaskActionDeps& deps, net::Exchange& ex) {
  const net::Request& req = ex.request();
  net::Response& res = ex.response();
  auto parts = pathSegments(req.path, "/v1/tasks/");
  if (parts.empty()) co_return writeError(res, 404, "404 page not found");
  const std::string& taskId = parts[0];
  auto task = deps.store.Get(taskId);
  if (!task) co_return writeError(res, 404, "task not found");
  if (!authorizeAgentRequest(deps.auth, task->AgentID, req)) co_return writeError(res, 401, "unauthorized for task");

  enum class Action { Read, Cancel, ToolApproval, Approval } action;
  if (parts.size() == 1 && req.method == "GET") {
    action = Action::Read;
  } else if (parts.size() == 2 && req.method == "POST" && parts[1] == "cancel") {
    action = Action::Cancel;
  } else if (parts.size() == 2 && req.method == "POST" && parts[1] == "tool-approval-request") {
    action = Action::ToolApproval;
  } else if (parts.size() == 2 && req.method == "POST" && parts[1] == "approval") {
    action = Action::Approval;
  } else {
    co_return writeError(res, 404, "404 page not found");
  }
  switch (action) {
    case Action::Read:
      writeJSON(res, 200, toJSON(*task));
      break;
    case Action::Cancel:
      cancelTask(deps, *task, res);
      break;
    case Action::ToolApproval:
      co_await toolApprovalRequest(deps.toolApproval, ex, taskId);
      break;
    case Action::Approval:
      answerApproval(deps, *task, ex);
      break;
  }
}

}  // namespace tarn::server
