// A command line typed on the phone, run in the project folder.
#include "agent/tasks/task_kind.h"
#include "common/log_value.h"

namespace tarn::agent {

AgentResult<TaskLaunch> shellTask(const TaskAssignment& a, const TaskKindContext& ctx) {
  auto resolved = ctx.resolver.resolveShellExecution(a.command, a.projectPath);
  if (!resolved) return std::unexpected(resolved.error());
  ctx.diag("task.assign resolved shell workingDir=" + resolved->workingDir + " command=" + cutForLog(a.command));
  TaskLaunch launch = launchOf(a, std::move(*resolved));
  // A command run in the new-project folder may have made a project to advertise.
  launch.refreshCapabilitiesOnSuccess = ctx.resolver.shouldRefreshCapabilitiesAfterShellTask(a.projectPath);
  return launch;
}

}  // namespace tarn::agent
