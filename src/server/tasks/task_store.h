#pragma once
// Every task the coordinator accepted, the retained event history of each, and live
// subscribers.
//
// Changes are made in memory under one lock. A coalescing writer thread puts them on disk
// in groups (TaskStateFile: a journal beside the state file, folded into it from time to
// time); log lines are appended by TaskLogWriter's thread in the order they were made. Publishing does not wait for the
// disk, yet an event number never reaches anyone before the file covers it: numbers are
// reserved in blocks ahead of use, and only a publisher that outruns the writer waits for
// the next block to be on disk.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/bounded_queue.h"
#include "common/coalescing_writer.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "server/tasks/task.h"
#include "server/tasks/task_log.h"
#include "server/tasks/task_state_file.h"

namespace tarn::server {

// A new event as its subscribers get it: the stored record and its stream text, encoded
// once and shared by every subscriber.
struct LiveEvent {
  std::shared_ptr<const TaskEvent> event;
  std::shared_ptr<const std::string> frame;
  // Set for events stored together (the lines of one report): all of them, in order, in one
  // slot of a subscriber's queue, so a report's size does not decide whether it fits. `event`
  // and `frame` are then the first one's.
  std::shared_ptr<const std::vector<LiveEvent>> together;
};

using TaskEventQueue = BoundedQueue<LiveEvent>;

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
  // Stands in for the log files' write(2) (tests play a full disk with it).
  TaskLogWriter::WriteCall logWrite;
  // The journal is folded into the state file once it is larger than this and the file.
  std::uint64_t journalFoldBytes = TaskStateFile::kMinFoldBytes;
};

class TaskStore {
 public:
  static constexpr std::size_t kEventLimit = 200;
  static constexpr std::size_t kSubscriberQueueSize = 128;

  // Called after each stored event with the event and a fresh copy of its task.
  using OnEvent = std::function<void(const TaskEvent&, const std::optional<Task>&)>;
  // Which event types the callback hears; the task is copied only for those.
  using EventTypeFilter = std::function<bool(std::string_view type)>;

  // Trims the path; an empty one keeps everything in memory. A missing file is an empty
  // store; a file that cannot be read or decoded, or a loaded task whose log file cannot
  // be opened, is an error.
  [[nodiscard]] static Result<std::unique_ptr<TaskStore>> NewPersistentTaskStore(
      std::string_view statePath, TaskStoreOptions options = {});
  ~TaskStore();
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  // Without a filter every stored event is heard.
  void SetOnEvent(OnEvent callback, EventTypeFilter wants = {});

  // Refuses a known id; opens the task's log file; returns once the task is on disk.
  [[nodiscard]] Result<> Create(Task task);
  // The same without waiting: `done` gets the outcome once the task is on disk or its write
  // failed; on the calling thread when that is known at once, else on a writer thread.
  void Create(Task task, std::function<void(const Result<>&)> done);
  std::optional<Task> Get(std::string_view id) const;
  // Whether the task exists and belongs to this agent, without copying it.
  bool BelongsTo(std::string_view id, std::string_view agentId) const;
  std::vector<Task> List() const;
  // The agent's newest tasks (by creation time, then id, both descending), at most `limit`;
  // only those are copied.
  std::vector<Task> NewestOf(std::string_view agentId, std::size_t limit) const;
  // Ids of the agent's tasks that are "assigned" or "running", leaving out AI tasks whose
  // stored proposal waits for the phone (those end through their approval).
  std::vector<std::string> StartedTasksOf(std::string_view agentId) const;

  // Publishing operations: the event is stored and delivered at once, the disk follows.
  // They fail only for an unknown task; a failed write is the writer's to report and retry.
  [[nodiscard]] Result<> UpdateStatusWithErrorCode(std::string_view id, std::string_view status,
                                                   std::string_view errorText,
                                                   std::string_view errorCode,
                                                   std::optional<std::int64_t> exitCode);
  [[nodiscard]] Result<> PublishEvent(std::string_view id, std::string_view agentId,
                                      std::string_view type, json::object payload);
  // Records a "task.log" event even for an unknown id (which gets no log file).
  void PublishLog(std::string_view id, std::string_view agentId, std::string_view line);
  // One "task.log" event per line, in order, under one lock and one write request.
  void PublishLogs(std::string_view id, std::string_view agentId, std::span<const std::string_view> lines);
  // PublishEvent plus the chat lines of the task's log file.
  [[nodiscard]] Result<> PublishAgentEvent(std::string_view id, std::string_view agentId,
                                           std::string_view type, json::object payload);

  // Setters make no event. They do not wait for the disk; while the state file cannot be
  // written they return that error (the change itself is kept and written once possible).
  [[nodiscard]] Result<> SetApprovalState(std::string_view id, std::string_view state);
  [[nodiscard]] Result<> SetToolApproval(std::string_view id, std::string_view requestId,
                                         std::optional<json::object> toolDetails,
                                         TimePoint expiresAt);
  [[nodiscard]] Result<> SetProposal(std::string_view id, std::string_view proposalId,
                                     std::string_view summary, std::string_view commentary,
                                     std::string_view completion, std::string_view diff,
                                     std::vector<std::string> files);
  [[nodiscard]] Result<> SetCommentary(std::string_view id, std::string_view text);
  [[nodiscard]] Result<> SetResultCommentary(std::string_view id, std::string_view text);
  [[nodiscard]] Result<> AppendChatChunk(std::string_view id, std::string_view chunk);
  [[nodiscard]] Result<> SetChatFinal(std::string_view id, std::string_view text);

  // For callers that go on whatever a change's outcome: logs a refused change with what was
  // attempted. Write failures are left to the writer, which reports each streak once.
  void noteFailure(const Result<>& outcome, std::string_view what, std::string_view id) const;

  // Runs `then` once every change made before the call is on disk: at once when nothing is
  // pending or the store keeps no file, otherwise on the writer thread after the write. For
  // a side effect that must not precede the state it implies (a task sent to its agent).
  // Gets an error when the store closes first.
  // `urgent` false leaves the write to its usual pace (for watching, not acting).
  void AfterPersisted(std::function<void(const Result<>&)> then, bool urgent = true);

  // Retained events, oldest first; empty for an unknown id.
  std::vector<TaskEvent> GetEventLog(std::string_view id) const;
  // A queue of kSubscriberQueueSize that receives the task's new events; an event that
  // finds it full is dropped for this subscriber only.
  TaskSubscription Subscribe(std::string_view id);
  // Offers a frame that is not stored (heartbeats) to the task's subscribers.
  void OfferLive(const TaskEvent& event);

  // Returns once every change and log line made before the call is in the state file itself
  // (the journal folded into it); the error of the write that should have carried them, if
  // it failed. The file then records no numbers reserved ahead, so the next event of each
  // task waits for its new block.
  [[nodiscard]] Result<> Flush();
  // Flushes (folding the journal), closes the log files and stops both writer threads. Later changes stay in
  // memory only and Create is refused.
  void Close();

  const std::string& statePath() const { return statePath_; }
  // Where the task's log file is (or would be).
  std::string logPathFor(std::string_view id) const { return logs_.pathFor(id); }
  // `done` runs once every log line published so far is in its file; see TaskLogWriter.
  void afterLogWritten(std::function<void()> done) { logs_.flushThen(std::move(done)); }
  std::size_t openLogFiles() const { return logs_.openFiles(); }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct History {
    // Spelled out: clang cannot default-construct a nested type with member initialisers
    // inside its enclosing class.
    History() {}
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
    // The agent repeats each chat chunk as a log line right after it; the log file already
    // holds the chunk, so that one echo is not written again.
    std::string chatEcho;
    bool dirty = false;
    bool taskDirty = false;
    // Event numbers up to `reserved` may be handed out once a write carries them; those up
    // to `durable` are covered by the file on disk. `block` grows for a task that outruns
    // the writer.
    std::int64_t reserved = 0;
    std::int64_t durable = 0;
    std::int64_t block = kFirstBlock;
  };
  using SlotMap = std::unordered_map<std::string, Slot, StringHash, std::equal_to<>>;
  // A stored event and what its publisher must do before delivering it.
  struct Made {
    std::shared_ptr<const TaskEvent> event;
    bool hadWatchers = false;
    bool mustWait = false;  // its number is beyond what the disk covers
    std::uint64_t gen = 0;
  };

  static constexpr std::int64_t kFirstBlock = 256;
  static constexpr std::int64_t kMaxBlock = std::int64_t{1} << 20;

  TaskStore(std::string statePath, TaskStoreOptions options);
  [[nodiscard]] Result<> load();
  void start();
  TimePoint now() const;

  // Creating a task: claims its id, then (once its log file is open) puts it in memory and
  // returns the generation its write must reach.
  [[nodiscard]] Result<> claim(const std::string& id);
  [[nodiscard]] Result<std::uint64_t> admit(Task task, const Result<>& opened);
  // The generation whose write rewrites the whole state file.
  std::uint64_t requestFold();
  Slot* findLocked(std::string_view id);
  const Slot* findLocked(std::string_view id) const;
  Slot& slotLocked(std::string_view id);
  void markDirtyLocked(Slot& slot, std::string_view id, bool taskChanged);
  void reserveLocked(Slot& slot, std::int64_t upTo);
  Made makeEventLocked(Slot& slot, std::string_view id, std::string_view agentId,
                       std::string_view type, json::object payload, TimePoint at);
  // Asks for generation `gen` on disk; waits for it when an event's number is beyond the file.
  void requestWrite(std::uint64_t gen, bool mustWait);
  void finishPublish(const Made& made);
  void deliver(const std::shared_ptr<const TaskEvent>& event, bool hadWatchers);
  // Events of one task made together, delivered in order as one item to each subscriber.
  void deliverTogether(const std::vector<Made>& made);
  // The store's listener, when it wants events of this type.
  void tellListener(const TaskEvent& event);
  template <class Change>
  [[nodiscard]] Result<> setTask(std::string_view id, Change&& change);
  [[nodiscard]] Result<> publish(std::string_view id, std::string_view agentId, std::string_view type,
                   json::object payload, bool chatLines);

  // Drops every reservation above the last number handed out; the generation to wait for.
  std::uint64_t giveBackReservations();

  // Writer side.
  std::uint64_t collectChanges();
  [[nodiscard]] Result<> writeState();

  const std::string statePath_;
  const TaskStoreOptions options_;

  mutable std::shared_mutex mu_;
  SlotMap slots_;
  std::unordered_set<std::string> creating_;  // ids whose Create is opening the log file
  std::vector<std::string> dirtyIds_;
  std::uint64_t changeGen_ = 0;  // counts changes; the writer records what it has written
  struct EventListener {
    OnEvent callback;
    EventTypeFilter wants;
  };
  std::shared_ptr<const EventListener> onEvent_;
  bool closed_ = false;
  std::uint64_t givebacks_ = 0;  // counts giveBackReservations calls

  std::unique_ptr<TaskStateFile> stateFile_;  // the writer thread's, after start()
  // The writer thread's: per id, the highest number the collected changes cover; it becomes
  // the id's durable number once a write succeeds.
  std::unordered_map<std::string, std::int64_t> covering_;
  std::uint64_t collectedGivebacks_ = 0;
  std::uint64_t collectedGen_ = 0;  // the writer thread's: the last collection
  std::uint64_t foldedGen_ = 0;     // the writer thread's: covered by the last fold
  std::atomic<std::uint64_t> foldUpTo_{0};
  std::unique_ptr<CoalescingWriter> writer_;

  TaskLogWriter logs_;
};

}  // namespace tarn::server
