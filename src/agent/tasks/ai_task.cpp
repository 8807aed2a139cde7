// An AI task: a command in the project folder, or codex in "apply" mode proposing a diff.
#include "agent/proposal/proposal_text.h"
#include "agent/tasks/task_kind.h"
#include "common/strings.h"
#include "wire/messages.h"

namespace tarn::agent {

AgentResult<TaskLaunch> aiTask(const TaskAssignment& a, const TaskKindContext& ctx) {
  auto ai = ctx.resolver.resolveAITaskExecution(a.system, a.mode, a.approvalMode, a.projectPath, a.prompt);
  if (!ai) return std::unexpected(ai.error());
  auto strategy = aiTaskExecutionStrategy(a.system, a.mode, a.approvalMode);
  std::string strategyName = !strategy.proposal          ? "directCommand"
                             : strategy.requiresApproval ? "proposalApproval(requiresApproval=true)"
                                                         : "proposalApproval(requiresApproval=false)";
  TaskLaunch launch;
  launch.resolveLine = "workspace.resolve action=ai_task requestedProjectPath=" + a.projectPath +
                       " resolvedWorkingDir=" + ai->workingDir + " system=" + a.system + " mode=" + a.mode +
                       " approvalMode=" + a.approvalMode + " strategy=" + strategyName;
  ctx.diag("task.assign ai_task strategy=" + strategyName + " workingDir=" + ai->workingDir);
  launch.shell = std::move(ai->shell);
  launch.workingDir = std::move(ai->workingDir);
  if (strategy.proposal) {
    launch.proposal = ProposalLaunch{strategy.requiresApproval};
    return launch;
  }
  launch.environment = std::move(ai->environment);
  launch.afterStarted = {
      json::object{{"type", wire::kTaskProgress},
                   {"taskId", a.taskId},
                   {"phase", "prepare"},
                   {"message", "AI task accepted (" + toLowerASCII(a.mode) + ")"},
                   {"percent", 5}},
      json::object{{"type", wire::kTaskArtifact},
                   {"taskId", a.taskId},
                   {"kind", "prompt"},
                   {"summary", a.prompt},
                   {"mimeType", "text/plain"}},
  };
  return launch;
}

}  // namespace tarn::agent
