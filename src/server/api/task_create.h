#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "wire/ai_system.h"

namespace tarn::server {

class TaskStore;
class AgentRegistry;
class Scheduler;
class WorkspaceLocks;
struct AuthConfig;

// What creating a task uses: the store it goes into, the agent whose capabilities allow it,
// the scheduler that queues it, the workspace an AI task holds, the per-agent token check.
struct TaskCreateDeps {
  TaskStore& store;
  AgentRegistry& agents;
  Scheduler& sched;
  WorkspaceLocks& locks;
  const AuthConfig& auth;
};

// The longest prompt an AI or chat task takes; a longer one is answered 413. The prompt
// goes to the tool as one argument of its command line, which Linux limits to 128 KiB.
inline constexpr std::size_t kMaxPromptBytes = 64 * 1024;

// "/v1/tasks/build", "/v1/tasks/ai", "/v1/tasks/chat": new work for an agent.
net::asio::awaitable<void> createBuildTask(const TaskCreateDeps& deps, net::Exchange& ex);
net::asio::awaitable<void> createAITask(const TaskCreateDeps& deps, net::Exchange& ex);
net::asio::awaitable<void> createChatTask(const TaskCreateDeps& deps, net::Exchange& ex);

// Trimmed and lower-cased; empty gives the default; nullopt when not accepted.
using wire::normalizeAISystem;
using wire::normalizeApprovalMode;
}  // namespace tarn::server
