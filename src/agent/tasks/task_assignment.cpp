#include "agent/tasks/task_assignment.h"

#include "agent/config/resolution.h"
#include "wire/task_kinds.h"

namespace tarn::agent {

TaskAssignment decodeTaskAssignment(const std::string& taskId, const AgentCommand& cmd) {
  TaskAssignment a;
  a.taskId = taskId;
  a.action = payloadString(cmd, "action").value_or(std::string(wire::kActionBuild));
  a.projectPath = payloadString(cmd, "projectPath").value_or("");
  a.timeoutSec = payloadInt(cmd, "timeoutSec").value_or(1200);
  a.system = normalizeAISystem(payloadString(cmd, "system"));
  a.mode = payloadString(cmd, "mode").value_or("plan");
  a.approvalMode = normalizeApprovalMode(payloadString(cmd, "approvalMode"));
  a.command = payloadString(cmd, "command").value_or("");
  a.prompt = payloadString(cmd, "prompt").value_or("");
  a.conversationId = payloadString(cmd, "conversationId").value_or("");
  return a;
}

}  // namespace tarn::agent
