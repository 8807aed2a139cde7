#pragma once
// AI tasks that were waiting for the phone's answer to a stored proposal when the coordinator
// started. Their agent no longer holds the proposal, so an approval is sent to it as an apply
// command carrying the stored diff. Memory only; its own lock.
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace tarn::server {

class RecoveredApplies {
 public:
  void markRecoveredApply(const std::string& taskId);
  bool isRecoveredApply(const std::string& taskId) const;
  void clearRecoveredApply(const std::string& taskId);

 private:
  mutable std::mutex recoveredMu_;
  std::set<std::string, std::less<>> recoveredApply_;
};

}  // namespace tarn::server
