#pragma once
// One handler per task kind: it turns an assignment into what the runtime starts (a
// process, or a proposal run), or into the error the task fails with. The table in
// task_kinds.cpp registers each handler under its action.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/agent_error.h"
#include "agent/chat/chat_json_line_parser.h"
#include "agent/chat/chat_resolution.h"
#include "agent/config/agent_profile.h"
#include "agent/config/resolution.h"
#include "agent/tasks/task_assignment.h"
#include "common/json.h"

namespace tarn::agent {

// What a handler may read: resolution, settings and the chat conversations.
struct TaskKindContext {
  const ExecutionResolver& resolver;
  std::function<AgentProfile()> loadProfile;
  std::function<std::string()> serverURL;
  std::function<std::string()> token;
  // The coordinator certificate PermitBroker must pin; empty when none is pinned.
  std::string serverCertSHA256;
  std::function<std::string()> tempDir;
  std::function<void(std::string_view)> diag;
  const ChatConversations& chatConversations;
};

// A codex run on a copy of the project whose diff is proposed before it is applied.
struct ProposalLaunch {
  bool requiresApproval = false;
};

// What the runtime starts for a task.
struct TaskLaunch {
  // The task's first log line: where its folder was resolved.
  std::string resolveLine;
  std::string shell;
  std::string workingDir;
  // Added to the child's environment: placeholder values, a chat's approver settings.
  EnvironmentMap environment;
  bool refreshCapabilitiesOnSuccess = false;
  // Chat turns: the conversation and how the tool's output reads.
  std::string chatConversationID;
  std::optional<ChatJSONProvider> chatJSONProvider;
  // The chat's approval configuration, removed when the task ends.
  std::optional<std::string> mcpConfigPath;
  // Sent right after "task.started".
  std::vector<json::object> afterStarted;
  // Set: not a process of its own but a proposal run.
  std::optional<ProposalLaunch> proposal;
};

// The launch of a resolved command: the resolve line names the action and both folders.
TaskLaunch launchOf(const TaskAssignment& a, ResolvedExecution resolved);

using TaskHandler = std::function<AgentResult<TaskLaunch>(const TaskAssignment&, const TaskKindContext&)>;

// The handler for an action. Actions without a handler of their own run the profile's
// command template, which refuses the ones the profile does not offer.
const TaskHandler& taskHandlerFor(std::string_view action);

// The kinds "agent.register" advertises, in order.
std::vector<std::string> advertisedTaskKinds();

// The handlers, one file each.
AgentResult<TaskLaunch> templateTask(const TaskAssignment& a, const TaskKindContext& ctx);
AgentResult<TaskLaunch> shellTask(const TaskAssignment& a, const TaskKindContext& ctx);
AgentResult<TaskLaunch> aiTask(const TaskAssignment& a, const TaskKindContext& ctx);
AgentResult<TaskLaunch> chatTask(const TaskAssignment& a, const TaskKindContext& ctx);

}  // namespace tarn::agent
