#include "server/tasks/task_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/files.h"

namespace tarn::server {

namespace {

// A task id names a file inside the log directory and nothing else.
bool usableFileName(std::string_view id) {
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

int openForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full or broken disk loses log lines, never the task
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

TaskLogWriter::TaskLogWriter(std::string root, std::size_t maxOpenFiles)
    : root_(std::move(root)),
      dir_(root_ + "/tasks"),
      maxOpen_(maxOpenFiles == 0 ? 1 : maxOpenFiles),
      thread_([this] { run(); }) {}

TaskLogWriter::~TaskLogWriter() { close(); }

std::string TaskLogWriter::pathFor(std::string_view taskId) const {
  return fmt::format("{}/{}.log", dir_, taskId);
}

Result<> TaskLogWriter::check(std::string_view taskId) const {
  if (!usableFileName(taskId)) return fail(fmt::format("invalid task id for log file: {}", taskId));
  if (auto r = makeDirs(dir_); !r) return r;
  std::string path = pathFor(taskId);
  int fd = openForAppend(path);
  if (fd < 0) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  ::close(fd);
  return {};
}

void TaskLogWriter::append(std::string_view taskId, TimePoint at, std::string text) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    queue_.push_back(Line{std::string(taskId), at, std::move(text)});
    ++queued_;
    if (queue_.size() > 1) return;  // the writer was already told
  }
  workCv_.notify_one();
}

void TaskLogWriter::flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = queued_;
  doneCv_.wait(lock, [&] { return written_ >= target || stopped_; });
}

void TaskLogWriter::close() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  workCv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::size_t TaskLogWriter::openFiles() const {
  std::lock_guard lock(mu_);
  return openCount_;
}

void TaskLogWriter::run() {
  std::deque<Line> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    workCv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping with nothing left
    batch.swap(queue_);
    const std::uint64_t end = queued_;
    lock.unlock();
    writeBatch(batch);
    batch.clear();
    lock.lock();
    written_ = end;
    openCount_ = lru_.size();
    doneCv_.notify_all();
  }
  lock.unlock();
  closeAll();
  lock.lock();
  openCount_ = 0;
  stopped_ = true;
  doneCv_.notify_all();
}

void TaskLogWriter::writeBatch(std::deque<Line>& batch) {
  // One write per task and batch; grouping keeps each task's lines in queue order.
  std::vector<std::pair<const std::string*, std::string>> perTask;
  std::unordered_map<std::string_view, std::size_t> index;
  TimePoint stampSecond{};
  std::string stamp;
  for (const Line& line : batch) {
    auto [it, inserted] = index.try_emplace(line.taskId, perTask.size());
    if (inserted) perTask.emplace_back(&line.taskId, std::string());
    auto second = std::chrono::floor<std::chrono::seconds>(line.at);
    if (stamp.empty() || second != stampSecond) {
      stampSecond = second;
      stamp = formatRFC3339Seconds(line.at);
    }
    std::string& out = perTask[it->second].second;
    out.append(stamp).append(" ").append(line.text).append("\n");
  }
  for (const auto& [taskId, text] : perTask) {
    int fd = acquire(*taskId);
    if (fd >= 0) writeAll(fd, text);
  }
}

int TaskLogWriter::acquire(const std::string& taskId) {
  if (auto it = open_.find(taskId); it != open_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  if (!usableFileName(taskId)) return -1;
  std::string path = pathFor(taskId);
  int fd = openForAppend(path);
  if (fd < 0 && errno == ENOENT && makeDirs(dir_)) fd = openForAppend(path);
  if (fd < 0) return -1;
  if (lru_.size() >= maxOpen_) {
    auto& victim = lru_.back();
    ::close(victim.second);
    open_.erase(victim.first);
    lru_.pop_back();
  }
  lru_.emplace_front(taskId, fd);
  open_[taskId] = lru_.begin();
  return fd;
}

void TaskLogWriter::closeAll() {
  for (auto& [id, fd] : lru_) ::close(fd);
  lru_.clear();
  open_.clear();
}

}  // namespace tarn::server
