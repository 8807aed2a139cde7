// A build, or any other action the profile offers: the profile's command template.
#include "agent/tasks/task_kind.h"

namespace tarn::agent {

AgentResult<TaskLaunch> templateTask(const TaskAssignment& a, const TaskKindContext& ctx) {
  auto resolved = ctx.resolver.resolveExecution(a.action, a.projectPath);
  if (!resolved) return std::unexpected(resolved.error());
  return launchOf(a, std::move(*resolved));
}

TaskLaunch launchOf(const TaskAssignment& a, ResolvedExecution resolved) {
  TaskLaunch launch;
  launch.resolveLine = "workspace.resolve action=" + a.action + " requestedProjectPath=" + a.projectPath +
                       " resolvedWorkingDir=" + resolved.workingDir;
  launch.shell = std::move(resolved.shell);
  launch.workingDir = std::move(resolved.workingDir);
  launch.environment = std::move(resolved.environment);
  return launch;
}

}  // namespace tarn::agent
