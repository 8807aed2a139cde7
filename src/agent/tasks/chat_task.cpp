// A chat turn: the chat tool with the conversation's session, its output parsed as it comes.
#include "agent/tasks/task_kind.h"
#include "common/log_value.h"

namespace tarn::agent {

AgentResult<TaskLaunch> chatTask(const TaskAssignment& a, const TaskKindContext& ctx) {
  ChatResolverContext chatCtx{
      .loadProfile = ctx.loadProfile,
      .resolver = &ctx.resolver,
      .serverURL = ctx.serverURL,
      .token = ctx.token,
      .serverCertSHA256 = ctx.serverCertSHA256,
      .tempDir = ctx.tempDir(),
      .diag = ctx.diag,
  };
  auto chat = resolveChatExecution(
      chatCtx, ctx.chatConversations,
      ChatRequest{a.system, a.projectPath, a.prompt, a.taskId, a.conversationId, a.approvalMode});
  if (!chat) return std::unexpected(chat.error());
  // The command line carries the token; the log gets it masked.
  std::string shown = chat->shell;
  std::string token = ctx.token();
  for (auto at = token.empty() ? std::string::npos : shown.find(token); at != std::string::npos;
       at = shown.find(token, at + 3)) {
    shown.replace(at, token.size(), "***");
  }
  ctx.diag("task.assign resolved chat workingDir=" + chat->workingDir + " shell=" + cutForLog(shown));
  TaskLaunch launch;
  launch.resolveLine = "workspace.resolve action=chat requestedProjectPath=" + a.projectPath +
                       " resolvedWorkingDir=" + chat->workingDir;
  launch.shell = std::move(chat->shell);
  launch.workingDir = chat->workingDir;
  launch.environment = std::move(chat->environment);
  launch.chatConversationID = a.conversationId;
  launch.chatJSONProvider = chat->provider;
  launch.mcpConfigPath = chat->mcpConfigPath;
  return launch;
}

}  // namespace tarn::agent
