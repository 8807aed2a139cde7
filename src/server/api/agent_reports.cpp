#include "server/api/agent_reports.h"

#include "common/log.h"
#include "server/approvals/tool_approvals.h"
#include "server/scheduling/scheduler.h"
#include "server/scheduling/workspace_locks.h"
#include "server/tasks/task_store.h"
#include "server/terminal/terminal_registry.h"
#include "wire/messages.h"
#include "wire/proposal_record.h"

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

struct Proposal : wire::ProposalRecord {
  static Proposal read(const json::object& report) { return {wire::readProposal(report)}; }
  void store(TaskStore& s, const std::string& taskId) const {
    s.noteFailure(s.SetProposal(taskId, id, summary, commentary, completion, diff, files), "SetProposal",
                  taskId);
  }
  void addTo(json::object& payload) const { wire::writeProposal(payload, *this); }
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

  if (type == wire::kTaskLog) {
    // "lines": several lines in one report, from agents told they may batch.
    if (const json::value* many = r.find("lines"); many != nullptr && many->is_array()) {
      std::vector<std::string_view> lines;
      lines.reserve(many->as_array().size());
      for (const json::value& line : many->as_array()) {
        lines.push_back(line.is_string() ? std::string_view(line.get_string()) : std::string_view());
      }
      store.PublishLogs(taskId, agentId, lines);
    } else {
      store.PublishLog(taskId, agentId, r.raw("line"));
    }
  } else if (type == wire::kTaskStarted) {
    store.noteFailure(
        store.UpdateStatusWithErrorCode(taskId, std::string(kStatusRunning), "", "", std::nullopt),
        "UpdateStatusWithErrorCode", taskId);
    logf("agentWS: task.started taskId={} agentId={}", taskId, agentId);
  } else if (type == wire::kTaskFinished) {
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
  } else if (type == wire::kTaskFailed) {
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
  } else if (type == wire::kTaskCancelled) {
    long long code = r.integer("exitCode");
    deps.toolApprovals.resolvePendingToolApprovals(taskId);
    store.noteFailure(
        store.UpdateStatusWithErrorCode(taskId, std::string(kStatusCancelled), "cancelled", "", code),
        "UpdateStatusWithErrorCode", taskId);
    finishTask(deps, agentId, taskId);
    logf("agentWS: task.cancelled taskId={} agentId={} exitCode={}", taskId, agentId, code);
  } else if (type == wire::kTaskProgress) {
    store.noteFailure(store.PublishEvent(taskId, agentId, type,
                                         json::object{{"phase", r.str("phase")},
                                                      {"message", r.str("message")},
                                                      {"percent", r.integer("percent")}}),
                      "PublishEvent", taskId);
  } else if (type == wire::kTaskActivity) {
    store.noteFailure(store.PublishEvent(taskId, agentId, type,
                                         json::object{{"text", r.str("text")}, {"phase", r.str("phase")}}),
                      "PublishEvent", taskId);
  } else if (type == wire::kTaskArtifact) {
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
  } else if (type == wire::kTaskCommentary) {
    std::string text = r.str("text");
    store.noteFailure(store.SetCommentary(taskId, text), "SetCommentary", taskId);
    store.noteFailure(store.PublishEvent(taskId, agentId, type,
                                         json::object{{"text", text}, {"replace", r.boolean("replace")}}),
                      "PublishEvent", taskId);
  } else if (type == wire::kTaskProposalReady) {
    Proposal p = Proposal::read(report);
    p.store(store, taskId);
    store.noteFailure(store.SetApprovalState(taskId, std::string(kApprovalAwaitingClient)),
                      "SetApprovalState", taskId);
    json::object ready;
    p.addTo(ready);
    store.noteFailure(store.PublishEvent(taskId, agentId, wire::kTaskProposalReady, ready), "PublishEvent",
                      taskId);
    json::object awaiting{{"approvalState", kApprovalAwaitingClient}};
    p.addTo(awaiting);
    store.noteFailure(store.PublishEvent(taskId, agentId, wire::kTaskAwaitingApproval, std::move(awaiting)),
                      "PublishEvent", taskId);
  } else if (type == wire::kTaskAwaitingApproval) {
    json::object payload{{"approvalState", kApprovalAwaitingClient}};
    if (!r.str(wire::kProposalId).empty()) {
      Proposal p = Proposal::read(report);
      p.store(store, taskId);
      p.addTo(payload);
    }
    store.noteFailure(store.SetApprovalState(taskId, std::string(kApprovalAwaitingClient)),
                      "SetApprovalState", taskId);
    store.noteFailure(store.PublishEvent(taskId, agentId, type, std::move(payload)), "PublishEvent", taskId);
  } else if (type == wire::kTaskChatChunk) {
    std::string chunk = r.str("chunk");
    store.noteFailure(store.AppendChatChunk(taskId, chunk), "AppendChatChunk", taskId);
    store.noteFailure(
        store.PublishAgentEvent(taskId, agentId, type,
                                json::object{{"chunk", chunk}, {"conversationId", r.str("conversationId")}}),
        "PublishAgentEvent", taskId);
  } else if (type == wire::kTaskChatFinal) {
    std::string text = r.str("text");
    store.noteFailure(store.SetChatFinal(taskId, text), "SetChatFinal", taskId);
    store.noteFailure(
        store.PublishAgentEvent(taskId, agentId, type,
                                json::object{{"text", text}, {"conversationId", r.str("conversationId")}}),
        "PublishAgentEvent", taskId);
  } else if (type == wire::kTaskChatError) {
    store.noteFailure(store.PublishAgentEvent(taskId, agentId, type,
                                              json::object{{"message", r.str("message")},
                                                           {"conversationId", r.str("conversationId")}}),
                      "PublishAgentEvent", taskId);
  } else if (type == wire::kTaskHeartbeat) {
    TaskEvent beat;
    beat.Type = wire::kTaskHeartbeat;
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

void processAgentReport(const AgentReportDeps& deps, const AgentConnPtr& conn, const json::object& report,
                        std::string_view frame) {
  const json::value* typeValue = report.if_contains("type");
  if (!typeValue || !typeValue->is_string()) return;
  std::string type(typeValue->get_string());
  const std::string& agentId = conn->id;
  ReportReader r(report);

  if (type.starts_with("task.")) {
    processTaskReport(deps, agentId, type, r.raw("taskId"), report);
  } else if (type == wire::kAgentRegister) {
    AgentCapabilities caps = capabilitiesFromReport(report);
    conn->setCapabilities(caps);
    deps.agents.UpdateStatus(agentId, r.powerStatus("status"));
    logf("agentWS: registered agentId={} actions={} projects={} taskKinds={}", agentId,
         listForLog(caps.Actions), listForLog(caps.Projects), listForLog(caps.TaskKinds));
    endLostTasks(deps, conn, r.str("currentTaskId"));
  } else if (type == wire::kAgentStatus) {
    deps.agents.UpdateStatus(agentId, r.powerStatus("status"));
  } else if (type == wire::kAgentHeartbeat) {
    AgentPowerStatus status = r.powerStatus("status");
    if (!status.UpdatedAt.empty()) {
      deps.agents.UpdateStatus(agentId, status);
    } else {
      deps.agents.Touch(agentId);
    }
  } else if (type == wire::kAgentKeepAwakeThermalWarning) {
    AgentPowerStatus status = r.powerStatus("status");
    if (!status.UpdatedAt.empty()) deps.agents.UpdateStatus(agentId, status);
    deps.agents.AppendEvent(AgentEvent{type, agentId, nowUTC(), status});
  } else if (type.starts_with("terminal.")) {
    static const char* relayed[] = {wire::kTerminalOpened, wire::kTerminalOutput, wire::kTerminalStatus,
                                    wire::kTerminalClosed, wire::kTerminalError, wire::kTerminalCompletion};
    for (const char* t : relayed) {
      if (type == t) {
        deps.terminals.handleAgentReport(agentId, report, frame);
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
