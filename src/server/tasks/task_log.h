#pragma once
// Per-task plain-text log files, appended by one background thread so that publishers never
// wait for the disk. Lines of one task reach its file in the order they were queued, and a
// file only ever holds whole lines: a write the disk cut short is taken back to the last
// line feed it wrote.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"

namespace tarn::server {

// The log-file text of a status change: the status line, then the error line when the
// trimmed error text is not empty.
std::vector<std::string> statusLogLines(std::string_view status, std::string_view errorText,
                                        std::optional<std::int64_t> exitCode);
// The log-file line a chat event adds, if any.
std::optional<std::string> chatLogLine(std::string_view type, const json::object& payload);

class TaskLogWriter {
 public:
  // Stands in for write(2); tests use it to play a full disk.
  using WriteCall = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

  // Files live in <root>/tasks/<task id>.log; at most maxOpenFiles stay open at once.
  TaskLogWriter(std::string root, std::size_t maxOpenFiles, WriteCall writeCall = {});
  ~TaskLogWriter();
  TaskLogWriter(const TaskLogWriter&) = delete;
  TaskLogWriter& operator=(const TaskLogWriter&) = delete;

  std::string pathFor(std::string_view taskId) const;
  // Makes the directories and opens (creating) the task's file once, so a task whose log
  // cannot be written is refused up front.
  [[nodiscard]] Result<> check(std::string_view taskId) const;
  // check() on the writer thread, keeping the file open for the lines to come: `done` gets
  // the outcome there (at once, with an error, once the writer has stopped). For callers
  // that must not wait for the disk themselves.
  void openThen(std::string taskId, std::function<void(const Result<>&)> done);
  // Queues one line: the time to the second, a blank, the text and a line feed.
  void append(std::string_view taskId, TimePoint at, std::string text);
  // Returns once every line queued before the call has been written (or dropped because
  // its file could not be opened).
  void flush();
  // flush() without waiting: `done` runs on the writer thread once every line queued before
  // the call is in its file (at once, on the caller's thread, when nothing is pending).
  void flushThen(std::function<void()> done);
  // Writes what is queued, closes every file and stops the thread; later lines are dropped.
  // Called from one thread (the owner's shutdown or destructor).
  void close();
  std::size_t openFiles() const;

 private:
  struct Line {
    std::string taskId;
    TimePoint at;
    std::string text;
  };
  struct Open {
    std::string taskId;
    std::function<void(const Result<>&)> done;
  };
  // How long the thread lets lines gather after the first one wakes it.
  static constexpr std::chrono::milliseconds kGatherTime{5};

  void run();
  Result<> openNow(const std::string& taskId);
  void writeBatch(std::deque<Line>& batch);
  void writeWhole(const std::string& taskId, int fd, std::string_view text);
  void reportFailure(const std::string& taskId, int err);
  int acquire(const std::string& taskId);
  void closeAll();
  // Runs (without the lock) the flushThen callbacks `ready` accepts.
  void runFlushWaiters(std::unique_lock<std::mutex>& lock, const std::function<bool(std::uint64_t)>& ready);

  const std::string root_;
  const std::string dir_;
  const std::size_t maxOpen_;
  const WriteCall writeCall_;

  mutable std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable doneCv_;
  std::deque<Line> queue_;
  std::deque<Open> opens_;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  int flushing_ = 0;  // flush calls waiting
  // flushThen callers: the queue position each waits for.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> flushWaiters_;
  bool stop_ = false;
  bool stopped_ = false;

  // Owned by the writer thread: open descriptors, most recently used first.
  std::list<std::pair<std::string, int>> lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, int>>::iterator> open_;
  std::size_t openCount_ = 0;  // mirrored for openFiles(), under mu_
  bool failing_ = false;       // the writer thread's: inside a streak of failed writes
  std::unordered_set<std::string> torn_;  // the writer thread's: files ending mid-line

  std::thread thread_;
};

}  // namespace tarn::server
