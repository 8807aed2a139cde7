#pragma once
// The task state file: read once at start, then kept as serialized pieces per task id so
// that a rewrite only encodes what changed since the last one. After loading it is used by
// the store's writer thread alone.
//
// Besides "tasks", "eventSeq" (the last number handed out) and "eventLog", the file may hold
// "eventSeqReserved": per task, the highest sequence number reserved ahead of use. Numbering
// after a restart continues above both, so a number that left the process before the crash
// is never handed out again. A file without it (or a reader that ignores it) is fine.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/tasks/task.h"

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
  std::optional<std::vector<TaskEvent>> history;
};

class TaskStateFile {
 public:
  explicit TaskStateFile(std::string path);

  // Reads the file; a missing one is empty. Decoding errors name the file and the entry.
  // Does not touch the cache: the owner applies what it keeps.
  [[nodiscard]] Result<std::map<std::string, StoredTaskState>> read() const;

  // How many events of this id's history the cache has seen; a delta carries the rest.
  std::uint64_t appendedSeen(const std::string& id) const;
  void apply(TaskStateDelta delta);

  // The whole document: "tasks", "eventSeq", "eventLog", two-space indented, ids sorted.
  std::string render() const;
  // Replaces the file crash-safely with render()'s text.
  [[nodiscard]] Result<> write() const;
  const std::string& path() const { return path_; }

 private:
  struct Entry {
    std::string key;  // the id as a JSON string
    std::optional<std::string> task;
    std::optional<std::int64_t> seq;
    std::int64_t reserved = 0;
    bool hasHistory = false;
    std::uint64_t appended = 0;
    std::deque<std::string> events;
  };
  template <class Sink>
  void emit(Sink& sink) const;

  std::string path_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tarn::server
