#pragma once
// Per-task plain-text log files, appended by one background thread so that publishers never
// wait for the disk. Lines of one task reach its file in the order they were queued.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/error.h"
#include "common/time.h"

namespace tarn::server {

class TaskLogWriter {
 public:
  // Files live in <root>/tasks/<task id>.log; at most maxOpenFiles stay open at once.
  TaskLogWriter(std::string root, std::size_t maxOpenFiles);
  ~TaskLogWriter();
  TaskLogWriter(const TaskLogWriter&) = delete;
  TaskLogWriter& operator=(const TaskLogWriter&) = delete;

  std::string pathFor(std::string_view taskId) const;
  // Makes the directories and opens (creating) the task's file once, so a task whose log
  // cannot be written is refused up front.
  Result<> check(std::string_view taskId) const;
  // Queues one line: the time to the second, a blank, the text and a line feed.
  void append(std::string_view taskId, TimePoint at, std::string text);
  // Returns once every line queued before the call has been written (or dropped because
  // its file could not be opened).
  void flush();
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
  void run();
  void writeBatch(std::deque<Line>& batch);
  int acquire(const std::string& taskId);
  void closeAll();

  const std::string root_;
  const std::string dir_;
  const std::size_t maxOpen_;

  mutable std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable doneCv_;
  std::deque<Line> queue_;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  bool stop_ = false;
  bool stopped_ = false;

  // Owned by the writer thread: open descriptors, most recently used first.
  std::list<std::pair<std::string, int>> lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, int>>::iterator> open_;
  std::size_t openCount_ = 0;  // mirrored for openFiles(), under mu_

  std::thread thread_;
};

}  // namespace tarn::server
