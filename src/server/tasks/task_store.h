#pragma once
// Every task the coordinator accepted, the retained event history of each, live subscribers,
// the per-task log files and the state file that lets a restarted coordinator continue.
//
// Changes are made in memory under one lock. The state file is rewritten by a writer thread
// that coalesces changes and re-encodes only tasks that changed; log lines are appended by
// another thread in the order they were made. Publishing therefore never waits for the disk.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/bounded_queue.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "server/tasks/task.h"
#include "server/tasks/task_log.h"
#include "server/tasks/task_state_file.h"

namespace tarn::server {

using TaskEventQueue = BoundedQueue<TaskEvent>;

struct TaskSubscription {
  std::shared_ptr<TaskEventQueue> queue;
  // Removes and closes the queue; call it once, before the store goes away.
  std::function<void()> cancel;
};

struct TaskStoreOptions {
  // Task logs go to <logRoot>/tasks/<id>.log.
  std::string logRoot = "logs";
  std::size_t maxOpenLogFiles = 64;
  // Least time between the starts of two state-file writes, so a burst of changes shares
  // one write; a write that took longer stretches the gap to twice its duration. Create
  // and Flush do not wait for it.
  std::chrono::milliseconds writeInterval{20};
  // After a failed write the file is tried again this much later, changes or not.
  std::chrono::milliseconds retryInterval{1000};
  // The clock for event times and UpdatedAt; UTC now when unset.
  std::function<TimePoint()> now;
};

class TaskStore {
 public:
  static constexpr std::size_t kEventLimit = 200;
  static constexpr std::size_t kSubscriberQueueSize = 128;

  // Called after each stored event with the event and a fresh copy of its task.
  using OnEvent = std::function<void(const TaskEvent&, const std::optional<Task>&)>;

  // Trims the path; an empty one keeps everything in memory. A missing file is an empty
  // store; a file that cannot be read or decoded, or a loaded task whose log file cannot
  // be opened, is an error.
  static Result<std::unique_ptr<TaskStore>> NewPersistentTaskStore(std::string_view statePath,
                                                                   TaskStoreOptions options = {});
  ~TaskStore();
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  void SetOnEvent(OnEvent callback);

  // Refuses a known id; opens the task's log file; returns once the task is on disk.
  Result<> Create(Task task);
  std::optional<Task> Get(std::string_view id) const;
  std::vector<Task> List() const;

  // Publishing operations: the event is stored and delivered at once, the disk follows.
  Result<> UpdateStatusWithErrorCode(std::string_view id, std::string_view status,
                                     std::string_view errorText, std::string_view errorCode,
                                     std::optional<std::int64_t> exitCode);
  Result<> PublishEvent(std::string_view id, std::string_view agentId, std::string_view type,
                        json::object payload);
  // Records a "task.log" event even for an unknown id (which gets no log file).
  void PublishLog(std::string_view id, std::string_view agentId, std::string_view line);
  // PublishEvent plus the chat lines of the task's log file.
  Result<> PublishAgentEvent(std::string_view id, std::string_view agentId,
                             std::string_view type, json::object payload);

  // Setters make no event. They do not wait for the disk; while the state file cannot be
  // written they return that error (the change itself is kept and written once possible).
  Result<> SetApprovalState(std::string_view id, std::string_view state);
  Result<> SetToolApproval(std::string_view id, std::string_view requestId,
                           std::optional<json::object> toolDetails, TimePoint expiresAt);
  Result<> SetProposal(std::string_view id, std::string_view proposalId,
                       std::string_view summary, std::string_view commentary,
                       std::string_view completion, std::string_view diff,
                       std::vector<std::string> files);
  Result<> SetCommentary(std::string_view id, std::string_view text);
  Result<> SetResultCommentary(std::string_view id, std::string_view text);
  Result<> AppendChatChunk(std::string_view id, std::string_view chunk);
  Result<> SetChatFinal(std::string_view id, std::string_view text);

  // Retained events, oldest first; empty for an unknown id.
  std::vector<TaskEvent> GetEventLog(std::string_view id) const;
  // A queue of kSubscriberQueueSize that receives the task's new events; an event that
  // finds it full is dropped for this subscriber only.
  TaskSubscription Subscribe(std::string_view id);
  // Offers a frame that is not stored (heartbeats) to the task's subscribers.
  void OfferLive(const TaskEvent& event);

  // Returns once every change and log line made before the call is on disk; the error of
  // the state-file write that should have carried them, if it failed.
  Result<> Flush();
  // Flushes, closes the log files and stops both writer threads. Later changes stay in
  // memory only and Create is refused.
  void Close();

  const std::string& statePath() const { return statePath_; }
  std::size_t openLogFiles() const { return logs_.openFiles(); }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct History {
    std::deque<std::shared_ptr<const TaskEvent>> events;
    std::uint64_t appended = 0;  // ever appended, so the writer can tell what is new
  };
  // Everything the store knows under one id; the three state-file maps may each hold it
  // or not.
  struct Slot {
    std::optional<Task> task;
    std::optional<std::int64_t> seq;
    std::optional<History> history;
    std::vector<std::shared_ptr<TaskEventQueue>> watchers;
    bool dirty = false;
    bool taskDirty = false;
  };
  using SlotMap = std::unordered_map<std::string, Slot, StringHash, std::equal_to<>>;

  TaskStore(std::string statePath, TaskStoreOptions options);
  Result<> load();
  void start();
  TimePoint now() const;

  Slot* findLocked(std::string_view id);
  const Slot* findLocked(std::string_view id) const;
  Slot& slotLocked(std::string_view id);
  void markDirtyLocked(Slot& slot, std::string_view id, bool taskChanged);
  std::shared_ptr<const TaskEvent> makeEventLocked(Slot& slot, std::string_view id,
                                                   std::string_view agentId,
                                                   std::string_view type, json::object payload,
                                                   TimePoint at);
  void deliver(const TaskEvent& event, bool hadWatchers);
  template <class Change>
  Result<> setTask(std::string_view id, Change&& change);
  Result<> publish(std::string_view id, std::string_view agentId, std::string_view type,
                   json::object payload, bool chatLines);

  // Writer side.
  void requestWrite(std::uint64_t gen, bool urgent);
  Result<> waitPersisted(std::uint64_t gen);
  Result<> persistState() const;
  void runWriter();
  std::uint64_t collectChanges();

  const std::string statePath_;
  const TaskStoreOptions options_;

  mutable std::shared_mutex mu_;
  SlotMap slots_;
  std::unordered_set<std::string> creating_;  // ids whose Create is opening the log file
  std::vector<std::string> dirtyIds_;
  std::uint64_t changeGen_ = 0;  // counts changes; the writer records what it has written
  std::shared_ptr<const OnEvent> onEvent_;
  bool closed_ = false;

  std::unique_ptr<TaskStateFile> stateFile_;  // the writer thread's, after start()
  mutable std::mutex wmu_;
  std::condition_variable writerCv_;
  std::condition_variable doneCv_;
  std::uint64_t requested_ = 0;     // newest change generation asked to be written
  std::uint64_t taken_ = 0;         // newest generation collected by the writer
  std::uint64_t completed_ = 0;     // newest generation whose write attempt finished
  std::uint64_t lastSuccess_ = 0;   // newest generation written successfully
  bool urgent_ = false;
  bool failing_ = false;
  Error lastError_;
  bool stopWriter_ = false;
  bool writerExited_ = false;
  std::thread writer_;

  TaskLogWriter logs_;
};

}  // namespace tarn::server
