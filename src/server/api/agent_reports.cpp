#include "server/api/agent_reports.h"

#include "common/log.h"
#include "server/approvals/tool_approvals.h"
#include "server/scheduling/scheduler.h"
#include "server/scheduling/workspace_locks.h"
#include "server/tasks/task_store.h"
#include "server/terminal/terminal_registry.h"

namespace tarn::server {

namespace {

constexpr std::string_view kAgentDisconnected = "agent disconnected";

// An agent that (re)registers runs at most the task it names and the one this connection
// handed it. Any other task still "assigned" or "running" on it was lost with an earlier
// connection (the agent stops its command when a connection drops, or it restarted), so no
// report will ever end it.
void endLostTasks(const AgentReportDeps& deps, const AgentConnPtr& conn, const std::string& reported) {
  std::string current = conn->currentTask();
  for (const std::string& taskId : deps.store.StartedTasksOf(conn->id)) {
    if (taskId == current || taskId == reported) continue;
    logf("agentWS: task lost by its agent taskId={} agentId={}", taskId, conn->id);
    endTaskNobodyRuns(deps.store, deps.toolApprovals, deps.locks, taskId, kStatusFailed, kAgentDisconnected);
  }
}

struct Proposal {
  std::string id, summary, commentary, completion, diff;
  std::vector<std::string> files;

  static Proposal read(const ReportReader& r) {
    return {r.str("proposalId"), r.str("proposalSummary"), r.str("proposalCommentary"),
            r.str("proposalCompletion"), r.str("proposalDiff"), r.strings("proposalFiles")};
  }
  void store(TaskStore& s, const std::string& taskId) const {
    s.noteFailure(s.SetProposal(taskId, id, summary, commentary, completion, diff, files), "SetProposal",
                  taskId);
  }
  void addTo(json::object& payload) const {
    payload["proposalId"] = id;
    payload["proposalSummary"] = summary;
    payload["proposalCommentary"] = commentary;
    payload["proposalCompletion"] = completion;
    payload["proposalDiff"] = diff;
    payload["proposalFiles"] = toJSONArray(files);
  }
};

// A task's end: pending tool approvals are denied, the agent is free, the workspace too.
void finishTask(const AgentReportDeps& deps, const std::string& agentId, const std::string& taskId) {
  deps.sched.Complete(agentId, taskId);
  deps.locks.releaseWorkspaceLock(taskId);
}

void processTaskReport(const AgentReportDeps& deps, const std::string& agentId, const std::string& type,
                       const std::string& taskId, const json::object& report) {
  // Every output line passes here: check the owner without copying the task.
  if (!deps.store.BelongsTo(taskId, agentId)) return;
  TaskStore& store = deps.store;
  ReportReader r(report);

  if (type == "task.log") {
    store.PublishLog(taskId, agentId, r.raw("line"));
  } else if (type == "task.started") {
    store.noteFailure(
        store.UpdateStatusWithErrorCode(taskId, std::string(kStatusRunning), "", "", std::nullopt),
        "UpdateStatusWithErrorCode", taskId);
    logf("agentWS: task.started taskId={} agentId={}", taskId, agentId);
  } else if (type == "task.finished") {
    long long code = r.integer("exitCode");
    if (code == 0) {
      store.noteFailure(store.UpdateStatusWithErrorCode(taskId, std::string(kStatusSucceeded), "", "", code),
                        "UpdateStatusWithErrorCode", taskId);
    } else {
      store.noteFailure(
          store.UpdateStatusWithErrorCode(taskId, std::string(kStatusFailed), "build failed", "", code),
          "UpdateStatusWithErrorCode", taskId);
    }
    deps.toolApprovals.resolvePendingToolApprovals(taskId);
    finishTask(deps, agentId, taskId);
    logf("agentWS: task.finished taskId={} agentId={} exitCode={}", taskId, agentId, code);
  } else if (type == "task.failed") {
    long long code = r.integer("exitCode");
    std::string error = r.raw("error");
    std::string errorCode = r.str("errorCode");
    deps.toolApprovals.resolvePendingToolApprovals(taskId);
    store.noteFailure(
        store.UpdateStatusWithErrorCode(taskId, std::string(kStatusFailed), error, errorCode, code),
        "UpdateStatusWithErrorCode", taskId);
    finishTask(deps, agentId, taskId);
    logf("agentWS: task.failed taskId={} agentId={} exitCode={} errorCode={} error={}", taskId, agentId, code,
         errorCode, error);
  } else if (type == "task.cancelled") {
    long long code = r.integer("exitCode");
    deps.toolApprovals.resolvePendingToolApprovals(taskId);
    store.noteFailure(
        store.UpdateStatusWithErrorCode(taskId, std::string(kStatusCancelled), "cancelled", "", code),
        "UpdateStatusWithErrorCode", taskId);
    finishTask(deps, agentId, taskId);
    logf("agentWS: task.cancelled taskId={} agentId={} exitCode={}", taskId, agentId, code);
  } else if (type == "task.progress") {
    store.noteFailure(store.PublishEvent(taskId, agentId, type,
                                         json::object{{"phase", r.str("phase")},
                                                      {"message", r.str("message")},
                                                      {"percent", r.integer("percent")}}),
                      "PublishEvent", taskId);
  } else if (type == "task.activity") {
    store.noteFailure(store.PublishEvent(taskId, agentId, type,
                                         json::object{{"text", r.str("text")}, {"phase", r.str("phase")}}),
                      "PublishEvent", taskId);
  } else if (type == "task.artifact") {
    std::string kind = r.str("kind");
    std::string summary = r.str("summary");
    if (kind == "result")
      store.noteFailure(store.SetResultCommentary(taskId, summary), "SetResultCommentary", taskId);
    store.noteFailure(store.PublishEvent(taskId, agentId, type,
                                         json::object{{"path", r.str("path")},
                                                      {"kind", kind},
                                                      {"summary", summary},
                                                      {"mimeType", r.str("mimeType")}}),
                      "PublishEvent", taskId);
  } else if (type == "task.commentary") {
    std::string text = r.str("text");
    store.noteFailure(store.SetCommentary(taskId, text), "SetCommentary", taskId);
    store.noteFailure(store.PublishEvent(taskId, agentId, type,
                                         json::object{{"text", text}, {"replace", r.boolean("replace")}}),
                      "PublishEvent", taskId);
  } else if (type == "task.proposal_ready") {
    Proposal p = Proposal::read(r);
    p.store(store, taskId);
    store.noteFailure(store.SetApprovalState(taskId, std::string(kApprovalAwaitingClient)),
                      "SetApprovalState", taskId);
    json::object ready;
    p.addTo(ready);
    store.noteFailure(store.PublishEvent(taskId, agentId, "task.proposal_ready", ready), "PublishEvent",
                      taskId);
    json::object awaiting{{"approvalState", kApprovalAwaitingClient}};
    p.addTo(awaiting);
    store.noteFailure(store.PublishEvent(taskId, agentId, "task.awaiting_approval", std::move(awaiting)),
                      "PublishEvent", taskId);
  } else if (type == "task.awaiting_approval") {
    json::object payload{{"approvalState", kApprovalAwaitingClient}};
    if (!r.str("proposalId").empty()) {
      Proposal p = Proposal::read(r);
      p.store(store, taskId);
      p.addTo(payload);
    }
    store.noteFailure(store.SetApprovalState(taskId, std::string(kApprovalAwaitingClient)),
                      "SetApprovalState", taskId);
    store.noteFailure(store.PublishEvent(taskId, agentId, type, std::move(payload)), "PublishEvent", taskId);
  } else if (type == "task.chat.chunk") {
    std::string chunk = r.str("chunk");
    store.noteFailure(store.AppendChatChunk(taskId, chunk), "AppendChatChunk", taskId);
    store.noteFailure(
        store.PublishAgentEvent(taskId, agentId, type,
                                json::object{{"chunk", chunk}, {"conversationId", r.str("conversationId")}}),
        "PublishAgentEvent", taskId);
  } else if (type == "task.chat.final") {
    std::string text = r.str("text");
    store.noteFailure(store.SetChatFinal(taskId, text), "SetChatFinal", taskId);
    store.noteFailure(
        store.PublishAgentEvent(taskId, agentId, type,
                                json::object{{"text", text}, {"conversationId", r.str("conversationId")}}),
        "PublishAgentEvent", taskId);
  } else if (type == "task.chat.error") {
    store.noteFailure(store.PublishAgentEvent(taskId, agentId, type,
                                              json::object{{"message", r.str("message")},
                                                           {"conversationId", r.str("conversationId")}}),
                      "PublishAgentEvent", taskId);
  } else if (type == "task.heartbeat") {
    TaskEvent beat;
    beat.Type = "task.heartbeat";
    beat.TaskID = taskId;
    beat.AgentID = agentId;
    beat.Timestamp = nowUTC();
    beat.Seq = ++deps.counter;
    store.OfferLive(beat);
  }
}

}  // namespace

std::string listForLog(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

void processAgentReport(const AgentReportDeps& deps, const AgentConnPtr& conn, const json::object& report) {
  const json::value* typeValue = report.if_contains("type");
  if (!typeValue || !typeValue->is_string()) return;
  std::string type(typeValue->get_string());
  const std::string& agentId = conn->id;
  ReportReader r(report);

  if (type.starts_with("task.")) {
    processTaskReport(deps, agentId, type, r.raw("taskId"), report);
  } else if (type == "agent.register") {
    AgentCapabilities caps = capabilitiesFromReport(report);
    conn->setCapabilities(caps);
    deps.agents.UpdateStatus(agentId, r.powerStatus("status"));
    logf("agentWS: registered agentId={} actions={} projects={} taskKinds={}", agentId,
         listForLog(caps.Actions), listForLog(caps.Projects), listForLog(caps.TaskKinds));
    endLostTasks(deps, conn, r.str("currentTaskId"));
  } else if (type == "agent.status") {
    deps.agents.UpdateStatus(agentId, r.powerStatus("status"));
  } else if (type == "agent.heartbeat") {
    AgentPowerStatus status = r.powerStatus("status");
    if (!status.UpdatedAt.empty()) {
      deps.agents.UpdateStatus(agentId, status);
    } else {
      deps.agents.Touch(agentId);
    }
  } else if (type == "agent.keep_awake.thermal_warning") {
    AgentPowerStatus status = r.powerStatus("status");
    if (!status.UpdatedAt.empty()) deps.agents.UpdateStatus(agentId, status);
    deps.agents.AppendEvent(AgentEvent{type, agentId, nowUTC(), status});
  } else if (type.starts_with("terminal.")) {
    static const char* relayed[] = {"terminal.opened", "terminal.output", "terminal.status",
                                    "terminal.closed", "terminal.error", "terminal.completion"};
    for (const char* t : relayed) {
      if (type == t) {
        deps.terminals.handleAgentReport(agentId, report);
        break;
      }
    }
  }
}

void endTaskNobodyRuns(TaskStore& store, ToolApprovals& toolApprovals, WorkspaceLocks& locks,
                       const std::string& taskId, std::string_view status, std::string_view error) {
  toolApprovals.resolvePendingToolApprovals(taskId);
  store.noteFailure(store.UpdateStatusWithErrorCode(taskId, status, error, "", std::nullopt),
                    "UpdateStatusWithErrorCode", taskId);
  locks.releaseWorkspaceLock(taskId);
}

void agentDisconnected(const AgentReportDeps& deps, const AgentConnPtr& conn) {
  std::string taskId = conn->takeCurrent();
  if (!taskId.empty()) {
    endTaskNobodyRuns(deps.store, deps.toolApprovals, deps.locks, taskId, kStatusFailed, kAgentDisconnected);
  }
  deps.terminals.HandleAgentDisconnect(conn->id);
  deps.agents.DeleteIfSame(conn->id, conn);
  conn->send.close();
}

}  // namespace tarn::server
