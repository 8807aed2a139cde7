#include "server/scheduling/workspace_locks.h"

#include "common/strings.h"

namespace tarn::server {

// Task ids are UUIDs and never contain "::", so both directions share one table safely.
std::string lockKey(std::string_view agentId, std::string_view projectPath) {
  return trim(agentId) + "::" + trim(projectPath);
}

bool WorkspaceLocks::acquireWorkspaceLock(const std::string& taskId, std::string_view agentId,
                                          std::string_view projectPath) {
  std::string key = lockKey(agentId, projectPath);
  std::lock_guard lock(mu_);
  if (locks_.contains(key)) return false;
  locks_[key] = taskId;
  locks_[taskId] = key;
  return true;
}

void WorkspaceLocks::releaseWorkspaceLock(const std::string& taskId) {
  std::lock_guard lock(mu_);
  auto it = locks_.find(taskId);
  if (it == locks_.end()) return;
  std::string key = it->second;
  locks_.erase(it);
  if (auto k = locks_.find(key); k != locks_.end() && k->second == taskId) locks_.erase(k);
}

std::string WorkspaceLocks::holder(std::string_view agentId, std::string_view projectPath) const {
  std::lock_guard lock(mu_);
  auto it = locks_.find(lockKey(agentId, projectPath));
  return it == locks_.end() ? std::string() : it->second;
}

}  // namespace tarn::server
