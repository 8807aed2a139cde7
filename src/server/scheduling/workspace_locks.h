#pragma once
// Keeps two AI tasks off the same project of the same agent. One table holds both
// directions: lock key -> task id and task id -> lock key.
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tarn::server {

std::string lockKey(std::string_view agentId, std::string_view projectPath);

class WorkspaceLocks {
 public:
  bool acquireWorkspaceLock(const std::string& taskId, std::string_view agentId, std::string_view projectPath);
  void releaseWorkspaceLock(const std::string& taskId);
  // The task holding the key, or empty; for tests and diagnostics.
  std::string holder(std::string_view agentId, std::string_view projectPath) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> locks_;
};

}  // namespace tarn::server
