#include "server/approvals/tool_approvals.h"

#include <algorithm>
#include <vector>

#include "common/ids.h"
#include "common/strings.h"
#include "server/tasks/task.h"

namespace tarn::server {

std::string toolApprovalKey(std::string_view toolName, const json::value& toolInput) {
  std::string key = trim(toolName);
  key += '\0';
  key += tarn::toJSON(sortedDeep(toolInput));
  return key;
}

void ToolApprovalEntry::complete(bool approved) {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    approved_ = approved;
    done_ = true;
  }
  wake();
}

bool ToolApprovalEntry::done() const {
  std::lock_guard lock(mu_);
  return done_;
}
bool ToolApprovalEntry::approved() const {
  std::lock_guard lock(mu_);
  return approved_;
}
bool ToolApprovalEntry::ready() const {
  std::lock_guard lock(mu_);
  return ready_;
}
std::optional<bool> ToolApprovalEntry::decision() const {
  std::lock_guard lock(mu_);
  return decision_;
}

int ToolApprovalEntry::addWaker(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wakers_.emplace(++nextWaker_, std::move(wake));
  return nextWaker_;
}

void ToolApprovalEntry::removeWaker(int id) {
  std::lock_guard lock(mu_);
  wakers_.erase(id);
}

std::size_t ToolApprovalEntry::waiters() const {
  std::lock_guard lock(mu_);
  return wakers_.size();
}

bool ToolApprovalEntry::raiseReady() {
  std::lock_guard lock(mu_);
  if (ready_) return false;
  ready_ = true;
  return true;
}

bool ToolApprovalEntry::putDecision(bool yes) {
  std::lock_guard lock(mu_);
  if (decision_) return false;
  decision_ = yes;
  return true;
}

void ToolApprovalEntry::wake() const {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, w] : wakers_) wakers.push_back(w);
  }
  for (const auto& w : wakers) w();
}

ToolApprovals::Registration ToolApprovals::registerRequest(const std::string& taskId, const std::string& key) {
  ToolApprovalEntryPtr entry;
  {
    std::lock_guard lock(mu_);
    auto& queue = pending_[taskId];
    for (const auto& e : queue) {
      if (e->key == key) return {e, true};
    }
    entry = std::make_shared<ToolApprovalEntry>(newUUID(), key);
    if (queue.empty()) entry->raiseReady();
    queue.push_back(entry);
  }
  return {entry, false};
}

void ToolApprovals::removeToolApprovalEntry(const std::string& taskId, const ToolApprovalEntryPtr& entry,
                                            bool showNext) {
  ToolApprovalEntryPtr shown;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(taskId);
    if (it == pending_.end()) return;
    auto& queue = it->second;
    auto pos = std::find(queue.begin(), queue.end(), entry);
    if (pos == queue.end()) return;
    bool wasFirst = pos == queue.begin();
    queue.erase(pos);
    if (queue.empty()) {
      pending_.erase(it);
    } else if (wasFirst && showNext && queue.front()->raiseReady()) {
      shown = queue.front();
    }
  }
  if (shown) shown->wake();
}

void ToolApprovals::showFirst(const std::string& taskId) {
  ToolApprovalEntryPtr shown;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(taskId);
    if (it == pending_.end() || it->second.empty() || !it->second.front()->raiseReady()) return;
    shown = it->second.front();
  }
  shown->wake();
}

std::size_t ToolApprovals::resolvePendingToolApprovals(const std::string& taskId, bool approved) {
  std::deque<ToolApprovalEntryPtr> taken;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(taskId);
    if (it == pending_.end()) return 0;
    taken = std::move(it->second);
    pending_.erase(it);
  }
  for (const auto& e : taken) {
    e->complete(approved);
    e->raiseReady();
    e->putDecision(approved);
    e->wake();
  }
  return taken.size();
}

ToolApprovalEntryPtr ToolApprovals::takeFirst(const std::string& taskId) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(taskId);
  if (it == pending_.end() || it->second.empty()) return nullptr;
  ToolApprovalEntryPtr first = it->second.front();
  it->second.pop_front();
  if (it->second.empty()) pending_.erase(it);
  return first;
}

void ToolApprovals::decide(const ToolApprovalEntryPtr& entry, bool approved) {
  if (entry->putDecision(approved)) entry->wake();
}

std::size_t ToolApprovals::pendingCount(const std::string& taskId) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(taskId);
  return it == pending_.end() ? 0 : it->second.size();
}

}  // namespace tarn::server

namespace tarn::server {

ToolApprovalEntryPtr ToolApprovals::shown(const std::string& taskId) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(taskId);
  return it == pending_.end() || it->second.empty() ? nullptr : it->second.front();
}

}  // namespace tarn::server
