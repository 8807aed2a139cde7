#pragma once
// The task state file, kept as serialized pieces per task id so that a rewrite only encodes
// what changed since the last one. Used by the store's writer thread alone.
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
  bool hasHistory = false;
  std::uint64_t appended = 0;  // events ever appended to the history
  std::size_t retained = 0;    // events the history holds now
  std::vector<std::shared_ptr<const TaskEvent>> newEvents;  // newest, oldest first
};

class TaskStateFile {
 public:
  explicit TaskStateFile(std::string path);

  // How many events of this id's history the cache has seen; a delta carries the rest.
  std::uint64_t appendedSeen(const std::string& id) const;
  void apply(TaskStateDelta delta);

  // The whole document: "tasks", "eventSeq", "eventLog", two-space indented, ids sorted.
  std::string render() const;
  // Replaces the file crash-safely with render()'s text.
  Result<> write() const;
  const std::string& path() const { return path_; }

 private:
  struct Entry {
    std::string key;  // the id as a JSON string
    std::optional<std::string> task;
    std::optional<std::int64_t> seq;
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
