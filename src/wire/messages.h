#pragma once
// The message type names of the wire: commands the coordinator sends an agent, reports an
// agent sends the coordinator, and the events the coordinator sends phones. Arrays of char,
// so each reads as the literal it names wherever a literal was written.

namespace tarn::wire {

// Coordinator to agent.
inline constexpr char kAgentHello[] = "agent.hello";
inline constexpr char kAgentKeepAwakeSet[] = "agent.keep_awake.set";
inline constexpr char kAgentProjectsAdd[] = "agent.projects.add";
inline constexpr char kAgentProjectsRefresh[] = "agent.projects.refresh";
inline constexpr char kTaskApplyProposal[] = "task.apply_proposal";
inline constexpr char kTaskApproval[] = "task.approval";
inline constexpr char kTaskAssign[] = "task.assign";
inline constexpr char kTaskCancel[] = "task.cancel";
inline constexpr char kTerminalAttach[] = "terminal.attach";
inline constexpr char kTerminalClose[] = "terminal.close";
inline constexpr char kTerminalComplete[] = "terminal.complete";
inline constexpr char kTerminalInput[] = "terminal.input";
inline constexpr char kTerminalOpen[] = "terminal.open";
inline constexpr char kTerminalResize[] = "terminal.resize";
inline constexpr char kTerminalSignal[] = "terminal.signal";

// Agent to coordinator (also passed on to phones).
inline constexpr char kAgentHeartbeat[] = "agent.heartbeat";
inline constexpr char kAgentKeepAwakeThermalWarning[] = "agent.keep_awake.thermal_warning";
inline constexpr char kAgentRegister[] = "agent.register";
inline constexpr char kAgentStatus[] = "agent.status";
inline constexpr char kTaskActivity[] = "task.activity";
inline constexpr char kTaskArtifact[] = "task.artifact";
inline constexpr char kTaskAwaitingApproval[] = "task.awaiting_approval";
inline constexpr char kTaskCancelled[] = "task.cancelled";
inline constexpr char kTaskChatChunk[] = "task.chat.chunk";
inline constexpr char kTaskChatError[] = "task.chat.error";
inline constexpr char kTaskChatFinal[] = "task.chat.final";
inline constexpr char kTaskCommentary[] = "task.commentary";
inline constexpr char kTaskFailed[] = "task.failed";
inline constexpr char kTaskFinished[] = "task.finished";
inline constexpr char kTaskHeartbeat[] = "task.heartbeat";
inline constexpr char kTaskLog[] = "task.log";
inline constexpr char kTaskProgress[] = "task.progress";
inline constexpr char kTaskProposalReady[] = "task.proposal_ready";
inline constexpr char kTaskStarted[] = "task.started";
inline constexpr char kTerminalClosed[] = "terminal.closed";
inline constexpr char kTerminalCompletion[] = "terminal.completion";
inline constexpr char kTerminalError[] = "terminal.error";
inline constexpr char kTerminalOpened[] = "terminal.opened";
inline constexpr char kTerminalOutput[] = "terminal.output";
inline constexpr char kTerminalStatus[] = "terminal.status";

// Coordinator to phones and its own task events.
inline constexpr char kAgentKeepAwakeChanged[] = "agent.keep_awake.changed";
inline constexpr char kAgentKeepAwakeDisabledOnBattery[] = "agent.keep_awake.disabled_on_battery";
inline constexpr char kAgentKeepAwakeRestored[] = "agent.keep_awake.restored";
inline constexpr char kAgentOffline[] = "agent.offline";
inline constexpr char kAgentOnline[] = "agent.online";
inline constexpr char kAgentPowerChanged[] = "agent.power.changed";
inline constexpr char kTaskApprovalExpired[] = "task.approval_expired";
inline constexpr char kTaskApproved[] = "task.approved";
inline constexpr char kTaskAssigned[] = "task.assigned";
inline constexpr char kTaskQueued[] = "task.queued";
inline constexpr char kTaskRejected[] = "task.rejected";
inline constexpr char kTaskSnapshot[] = "task.snapshot";
inline constexpr char kTaskStatus[] = "task.status";

// What a coordinator may announce in "agent.hello" under "features"; an agent uses only what
// was announced on its connection.
// "task.log" may carry "lines", an array of lines, in place of "line".
inline constexpr char kFeatureLogLines[] = "task.log.lines";

}  // namespace tarn::wire
