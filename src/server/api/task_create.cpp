#include "server/api/task_create.h"

#include "common/ids.h"
#include "common/log.h"
#include "common/log_value.h"
#include "common/strings.h"
#include "net/async_signal.h"
#include "server/agents/agent_registry.h"
#include "server/http/auth.h"
#include "server/http/body.h"
#include "server/http/respond.h"
#include "server/scheduling/scheduler.h"
#include "server/scheduling/workspace_locks.h"
#include "server/tasks/task_store.h"
#include "wire/task_kinds.h"

namespace tarn::server {

namespace asio = net::asio;

namespace {

// The fields all three requests share; unused ones stay empty.
struct TaskRequest {
  std::string hostId, agentId, projectPath, action, command, requestId;
  std::string system, mode, approvalMode, prompt, conversationId;
  std::int64_t timeoutSec = 0;
};

enum class Kind { Build, AI, Chat };

Result<TaskRequest> decode(std::string_view text, Kind kind) {
  auto body = RequestBody::parse(text);
  if (!body) return std::unexpected(body.error());
  TaskRequest r;
  bool ok = body->readString("hostId", r.hostId) && body->readString("agentId", r.agentId) &&
            body->readString("projectPath", r.projectPath) && body->readString("requestId", r.requestId) &&
            body->readInt("timeoutSec", r.timeoutSec);
  if (kind == Kind::Build) {
    ok = ok && body->readString("action", r.action) && body->readString("command", r.command);
  } else {
    ok = ok && body->readString("system", r.system) && body->readString("approvalMode", r.approvalMode) &&
         body->readString("prompt", r.prompt);
    if (kind == Kind::AI) ok = ok && body->readString("mode", r.mode);
    if (kind == Kind::Chat) ok = ok && body->readString("conversationId", r.conversationId);
  }
  if (!ok) return fail("a field has a value of the wrong type");
  return r;
}

Task newTask(const TaskRequest& r) {
  Task t;
  t.ID = newUUID();
  t.HostID = r.hostId;
  t.AgentID = r.agentId;
  t.Status = std::string(kStatusQueued);
  t.CreatedAt = nowUTC();
  t.UpdatedAt = t.CreatedAt;
  return t;
}

// Stores the task, emits "task.queued" as its first event and queues it for the agent. The
// request waits for the task to be on disk without holding its thread.
asio::awaitable<Result<>> submit(const TaskCreateDeps& deps, net::Exchange& ex, const Task& task) {
  auto stored = std::make_shared<net::AsyncResult<Result<>>>(ex.executor());
  deps.store.Create(task, [stored](const Result<>& outcome) { stored->set(outcome); });
  Result<> created = co_await stored->get();
  if (!created) co_return created;
  deps.store.noteFailure(
      deps.store.UpdateStatusWithErrorCode(task.ID, std::string(kStatusQueued), "", "", std::nullopt),
      "UpdateStatusWithErrorCode", task.ID);
  deps.sched.Enqueue(task);
  co_return Result<>{};
}

std::string promptTooLarge() { return "prompt is larger than " + std::to_string(kMaxPromptBytes) + " bytes"; }

json::object accepted(const Task& task) {
  return json::object{{"createdAt", formatRFC3339Nano(task.CreatedAt)},
                      {"status", kStatusQueued},
                      {"taskId", task.ID}};
}

}  // namespace

asio::awaitable<void> createBuildTask(const TaskCreateDeps& deps, net::Exchange& ex) {
  const auto& req = ex.request();
  net::Response& res = ex.response();
  auto r = decode(req.body, Kind::Build);
  if (!r) co_return writeError(res, 400, "invalid request");
  if (r->agentId.empty()) co_return writeError(res, 400, "agentId is required");
  if (!authorizeAgentRequest(deps.auth, r->agentId, req)) co_return writeError(res, 401, "unauthorized for agent");
  std::string projectPath = trim(r->projectPath);
  if (projectPath.empty()) co_return writeError(res, 400, "projectPath is required");
  AgentConnPtr conn = deps.agents.Get(r->agentId);
  if (!conn) co_return writeError(res, 409, "agent not connected");
  std::string action = trim(r->action);
  if (action.empty()) action = wire::kActionBuild;
  if (!canAgentRun(*conn, action, projectPath)) {
    co_return writeError(res, 409, "agent capabilities do not allow this action/project");
  }
  Task task = newTask(*r);
  task.ProjectPath = projectPath;
  task.Action = action;
  task.Command = trim(r->command);
  task.TimeoutSec = r->timeoutSec > 0 ? r->timeoutSec : 1200;
  Result<> submitted = co_await submit(deps, ex, task);
  if (!submitted) co_return writeError(res, 500, submitted.error().message);
  writeJSON(res, 202, accepted(task));
}

asio::awaitable<void> createAITask(const TaskCreateDeps& deps, net::Exchange& ex) {
  const auto& req = ex.request();
  net::Response& res = ex.response();
  auto r = decode(req.body, Kind::AI);
  if (!r) co_return writeError(res, 400, "invalid request");
  std::string agentId = trim(r->agentId);
  if (agentId.empty()) co_return writeError(res, 400, "agentId is required");
  if (!authorizeAgentRequest(deps.auth, r->agentId, req)) co_return writeError(res, 401, "unauthorized for agent");
  if (trim(r->projectPath).empty()) co_return writeError(res, 400, "projectPath is required");
  if (trim(r->prompt).empty()) co_return writeError(res, 400, "prompt is required");
  if (r->prompt.size() > kMaxPromptBytes) co_return writeError(res, 413, promptTooLarge());
  auto system = normalizeAISystem(r->system);
  if (!system) co_return writeError(res, 400, "system must be codex or claude");
  std::string mode = toLowerASCII(trim(r->mode));
  if (mode.empty()) mode = "plan";
  if (mode != "plan" && mode != "apply") co_return writeError(res, 400, "mode must be plan or apply");
  auto approvalMode = normalizeApprovalMode(r->approvalMode);
  if (!approvalMode) co_return writeError(res, 400, "approvalMode must be on_request or none");
  AgentConnPtr conn = deps.agents.Get(r->agentId);
  if (!conn) co_return writeError(res, 409, "agent not connected");
  if (!canAgentRun(*conn, wire::kActionAITask, r->projectPath)) {
    co_return writeError(res, 409, "agent capabilities do not allow this action/project");
  }
  Task task = newTask(*r);
  task.ProjectPath = r->projectPath;
  task.Action = wire::kActionAITask;
  task.Kind = wire::kActionAITask;
  task.TimeoutSec = r->timeoutSec > 0 ? r->timeoutSec : 1800;
  task.System = *system;
  task.Mode = mode;
  task.ApprovalMode = *approvalMode;
  task.Prompt = r->prompt;
  task.ApprovalState = std::string(kApprovalNotRequired);
  if (!deps.locks.acquireWorkspaceLock(task.ID, agentId, r->projectPath)) {
    co_return writeError(res, 409, "workspace is busy for this agent/project");
  }
  Result<> submitted = co_await submit(deps, ex, task);
  if (!submitted) {
    deps.locks.releaseWorkspaceLock(task.ID);
    co_return writeError(res, 500, submitted.error().message);
  }
  writeJSON(res, 202, accepted(task));
}

asio::awaitable<void> createChatTask(const TaskCreateDeps& deps, net::Exchange& ex) {
  const auto& req = ex.request();
  net::Response& res = ex.response();
  auto r = decode(req.body, Kind::Chat);
  if (!r) {
    logf("createChatTask: invalid request body: {}", r.error().message);
    co_return writeError(res, 400, "invalid request");
  }
  std::string agentId = trim(r->agentId);
  std::string projectPath = trim(r->projectPath);
  logf("createChatTask: request hostId={} agentId={} projectPath={} timeoutSec={} requestId={}",
       cutForLog(trim(r->hostId)), cutForLog(agentId), cutForLog(projectPath), r->timeoutSec,
       cutForLog(trim(r->requestId)));
  if (agentId.empty()) {
    logf("createChatTask: missing agentId");
    co_return writeError(res, 400, "agentId is required");
  }
  if (!authorizeAgentRequest(deps.auth, r->agentId, req)) co_return writeError(res, 401, "unauthorized for agent");
  if (projectPath.empty()) {
    logf("createChatTask: missing projectPath");
    co_return writeError(res, 400, "projectPath is required");
  }
  if (trim(r->prompt).empty()) {
    logf("createChatTask: missing prompt");
    co_return writeError(res, 400, "prompt is required");
  }
  if (r->prompt.size() > kMaxPromptBytes) {
    logf("createChatTask: prompt too large: {} bytes", r->prompt.size());
    co_return writeError(res, 413, promptTooLarge());
  }
  auto system = normalizeAISystem(r->system);
  if (!system) {
    logf("createChatTask: invalid system={}", quoted(cutForLog(r->system)));
    co_return writeError(res, 400, "system must be codex or claude");
  }
  auto approvalMode = normalizeApprovalMode(r->approvalMode);
  if (!approvalMode) {
    logf("createChatTask: invalid approvalMode={}", quoted(cutForLog(r->approvalMode)));
    co_return writeError(res, 400, "approvalMode must be on_request or none");
  }
  AgentConnPtr conn = deps.agents.Get(r->agentId);
  if (!conn) {
    logf("createChatTask: agent not connected: {}", cutForLog(r->agentId));
    co_return writeError(res, 409, "agent not connected");
  }
  if (!canAgentRun(*conn, wire::kActionChat, r->projectPath)) {
    logf("createChatTask: capability check failed agent={} action=chat project={}", cutForLog(r->agentId),
         cutForLog(r->projectPath));
    co_return writeError(res, 409, "agent capabilities do not allow chat for this project");
  }
  Task task = newTask(*r);
  task.ProjectPath = r->projectPath;
  task.Action = wire::kActionChat;
  task.Kind = wire::kActionChat;
  task.TimeoutSec = r->timeoutSec > 0 ? r->timeoutSec : 1200;
  task.System = *system;
  task.ApprovalMode = *approvalMode;
  task.Prompt = r->prompt;
  task.Conversation = trim(r->conversationId);
  Result<> submitted = co_await submit(deps, ex, task);
  if (!submitted) {
    logf("createChatTask: failed to create task {}: {}", task.ID, submitted.error().message);
    co_return writeError(res, 500, submitted.error().message);
  }
  logf("createChatTask: task queued taskId={} agentId={} projectPath={}", task.ID, cutForLog(r->agentId),
       cutForLog(r->projectPath));
  json::object answer = accepted(task);
  answer["conversationId"] = task.Conversation;
  writeJSON(res, 202, sortedObject(answer));
}

}  // namespace tarn::server
