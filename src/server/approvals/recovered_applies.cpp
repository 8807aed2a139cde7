#include "server/approvals/recovered_applies.h"

namespace tarn::server {

void RecoveredApplies::markRecoveredApply(const std::string& taskId) {
  std::lock_guard lock(recoveredMu_);
  recoveredApply_.insert(taskId);
}

bool RecoveredApplies::isRecoveredApply(const std::string& taskId) const {
  std::lock_guard lock(recoveredMu_);
  return recoveredApply_.contains(taskId);
}

void RecoveredApplies::clearRecoveredApply(const std::string& taskId) {
  std::lock_guard lock(recoveredMu_);
  recoveredApply_.erase(taskId);
}

}  // namespace tarn::server
