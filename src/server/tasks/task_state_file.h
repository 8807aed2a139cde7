#pragma once
// The task state file and its journal: read once at start, then kept up to date by the
// store's writer thread alone. Each change is appended to the journal (one record per task
// id and write, synced in groups); once the journal has grown as large as the state file,
// the whole file is rewritten and the journal starts again, so the file keeps its format
// and a reader that knows nothing of the journal still finds a complete, if older, state.
// Task records are kept encoded per id; events are shared with the store and each is
// encoded once, when first written (an event loaded at start, when the file is rewritten).
//
// Besides "tasks", "eventSeq" (the last number handed out) and "eventLog", the file may hold
// "eventSeqReserved": per task, the highest sequence number reserved ahead of use. Numbering
// after a restart continues above both, so a number that left the process before the crash
// is never handed out again. A file without it (or a reader that ignores it) is fine.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "server/tasks/task.h"
#include "server/tasks/task_journal.h"

namespace tarn::server {

// What changed for one task id, copied out of the store under its lock.
struct TaskStateDelta {
  std::string id;
  bool taskChanged = false;
  std::optional<Task> task;  // the task now, when taskChanged; absent when it has none
  std::optional<std::int64_t> seq;
  std::int64_t reserved = 0;  // numbers up to this one may be in use; recorded when above seq
  bool hasHistory = false;
  std::uint64_t appended = 0;  // events ever appended to the history
  std::size_t retained = 0;    // events the history holds now
  std::vector<std::shared_ptr<const TaskEvent>> newEvents;  // newest, oldest first
};

// One id's entry as read from the file.
struct StoredTaskState {
  std::optional<Task> task;
  std::optional<std::int64_t> seq;
  std::int64_t reserved = 0;
  std::optional<std::vector<std::shared_ptr<const TaskEvent>>> history;
};

class TaskStateFile {
 public:
  // The journal is folded into the file once it is larger than both this and the file.
  static constexpr std::uint64_t kMinFoldBytes = std::uint64_t{16} << 20;

  // Files of at least this size are read on two threads.
  static constexpr std::uint64_t kSplitBytes = std::uint64_t{4} << 20;

  explicit TaskStateFile(std::string path, std::uint64_t minFoldBytes = kMinFoldBytes,
                         std::uint64_t splitBytes = kSplitBytes);
  ~TaskStateFile();  // waits for a rewrite under way
  TaskStateFile(const TaskStateFile&) = delete;
  TaskStateFile& operator=(const TaskStateFile&) = delete;

  // Reads the file and replays the journal that continues it; a missing file is empty.
  // Decoding errors name the file and the entry. Does not touch the cache: the owner seeds
  // it with what it keeps.
  [[nodiscard]] Result<std::map<std::string, StoredTaskState>> read();
  // Continues the journal read() found, or starts an empty one for the file as it is. When
  // that fails the next commit rewrites the whole file instead.
  void openJournal();

  // How many events of this id's history the cache has seen; a delta carries the rest.
  std::uint64_t appendedSeen(const std::string& id) const;
  // What is already on disk (from read()): taken into the cache without a journal record.
  void seed(TaskStateDelta delta);
  // A change, put on disk by the next commit().
  void apply(TaskStateDelta delta);

  // Puts every applied change on disk: appended to the journal and synced (or by fold()
  // when the journal is unusable). A failure keeps the changes for the next try. Starts a
  // rewrite in the background once the journal is large, and finishes one that is done.
  [[nodiscard]] Result<> commit();
  // Rewrites the whole file crash-safely now and starts an empty journal for it (nothing
  // to do when the file alone already holds everything).
  [[nodiscard]] Result<> fold();

  // The whole document: "tasks", "eventSeq", "eventLog", two-space indented, ids sorted.
  std::string render() const;
  const std::string& path() const { return path_; }
  const std::string& journalPath() const { return journal_.path(); }

 private:
  struct Entry {
    std::string key;  // the id as a JSON string
    std::optional<std::string> task;
    std::optional<std::int64_t> seq;
    std::int64_t reserved = 0;
    bool hasHistory = false;
    std::uint64_t appended = 0;
    struct Event {
      std::shared_ptr<const TaskEvent> event;
      mutable std::string text;  // its encoding in the file; empty until first needed
    };
    std::deque<Event> events;
  };
  void update(TaskStateDelta delta, bool journal);
  void startFold();
  void finishFold();
  void abandonFold();
  void journalBroken(const Error& why);
  void record(const Entry& e, const TaskStateDelta& delta, bool reset);
  template <class Sink>
  void emit(Sink& sink) const;

  std::string path_;
  std::map<std::string, Entry> entries_;

  TaskJournal journal_;
  const std::uint64_t minFoldBytes_;
  const std::uint64_t splitBytes_;
  std::uint64_t fileBytes_ = 0;  // the state file's size when last read or written
  // What read() found: whether its journal continues the file, and how far it is whole.
  StateFileIdentity readIdentity_;
  bool journalContinues_ = false;
  std::uint64_t journalValidBytes_ = 0;
  bool adoptNext_ = false;  // read() replayed ".journal.next": it becomes the journal
  bool inFile_ = true;      // the state file alone says what the cache holds
  bool journalBroken_ = false;  // reported once until the journal works again
  std::string pending_;         // framed records not yet in the journal

  // A rewrite in the background: the thread writes the new file beside the old one while
  // appends go on; what they add meanwhile also goes to the new file's journal.
  std::thread folder_;
  bool folding_ = false;
  std::atomic<bool> folded_{false};  // the thread is done; its outcome is set
  Result<> foldOutcome_;
  StateFileIdentity foldIdentity_;
  std::string sinceFold_;
  std::uint64_t foldAfter_ = 0;  // after a failed rewrite: the journal size to try again at
};

}  // namespace tarn::server
