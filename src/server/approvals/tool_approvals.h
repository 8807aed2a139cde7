#pragma once
// Pending tool-permission requests, per task, shown to the phone one at a time, oldest
// first. Plain state with a lock: the HTTP side waits on an entry through its waker.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tarn::server {

// Identity of a request within its task: trimmed tool name, a NUL byte, the input as
// compact JSON with sorted keys.
std::string toolApprovalKey(std::string_view toolName, const json::value& toolInput);

class ToolApprovalEntry {
 public:
  ToolApprovalEntry(std::string requestID, std::string key)
      : requestID(std::move(requestID)), key(std::move(key)) {}

  const std::string requestID;
  const std::string key;

  // The first call decides the outcome; later calls do nothing.
  void complete(bool approved);
  bool done() const;
  bool approved() const;
  bool ready() const;
  std::optional<bool> decision() const;
  // Wakers are called (outside every lock) whenever the entry changes: ready, decided or
  // completed. Several requests may wait on one entry (identical requests join it).
  int addWaker(std::function<void()> wake);
  void removeWaker(int id);
  // How many requests are waiting on this entry.
  std::size_t waiters() const;

 private:
  friend class ToolApprovals;
  bool raiseReady();           // false when already raised
  bool putDecision(bool yes);  // the one-slot mailbox; false when already full
  void wake() const;

  mutable std::mutex mu_;
  bool done_ = false, approved_ = false, ready_ = false;
  std::optional<bool> decision_;
  std::map<int, std::function<void()>> wakers_;
  int nextWaker_ = 0;
};

using ToolApprovalEntryPtr = std::shared_ptr<ToolApprovalEntry>;

class ToolApprovals {
 public:
  struct Registration {
    ToolApprovalEntryPtr entry;
    bool duplicate = false;  // joined an identical pending request
  };

  // Joins an identical pending request of the task, or queues a new one (ready at once
  // when the queue was empty).
  Registration registerRequest(const std::string& taskId, const std::string& key);
  // Takes the entry out of its task's queue. The next entry is shown only when `showNext`
  // is true; otherwise the caller records its own outcome first and then calls showFirst,
  // so the next request's record on the task is never overwritten by this one's.
  void removeToolApprovalEntry(const std::string& taskId, const ToolApprovalEntryPtr& entry,
                               bool showNext = true);
  // Shows the first pending request of the task, if it is not shown yet.
  void showFirst(const std::string& taskId);
  // Settles every pending request of the task; returns how many there were.
  std::size_t resolvePendingToolApprovals(const std::string& taskId, bool approved = false);
  // Takes the task's shown request out of its queue; the caller records the decision,
  // hands it over with decide(), then shows the next request with showFirst() (the steps
  // of ToolApprovalBroker::answer). nullptr when none is pending.
  ToolApprovalEntryPtr takeFirst(const std::string& taskId);
  static void decide(const ToolApprovalEntryPtr& entry, bool approved);

  std::size_t pendingCount(const std::string& taskId) const;
  // The entry shown to the phone for the task, or nullptr.
  ToolApprovalEntryPtr shown(const std::string& taskId) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<ToolApprovalEntryPtr>, std::less<>> pending_;
};

}  // namespace tarn::server
