#include "server/tasks/task_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/thread_priority.h"
#include "wire/messages.h"

namespace tarn::server {

namespace {

// A task id names a file inside the log directory and nothing else.
bool usableFileName(std::string_view id) {
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// A task's log holds its prompt and output: the owner's only, also a file made before.
int openForAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}

std::string_view payloadString(const json::object& payload, std::string_view key) {
  const json::value* v = payload.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string_view(v->get_string());
}

std::string_view withoutTrailingNewline(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> statusLogLines(std::string_view status, std::string_view errorText,
                                        std::optional<std::int64_t> exitCode) {
  std::vector<std::string> lines;
  std::string line = fmt::format("[status] {}", status);
  if (exitCode) line += fmt::format(" exitCode={}", *exitCode);
  lines.push_back(std::move(line));
  if (std::string_view trimmed = trimView(errorText); !trimmed.empty()) {
    lines.push_back(fmt::format("[error] {}", trimmed));
  }
  return lines;
}

std::optional<std::string> chatLogLine(std::string_view type, const json::object& payload) {
  if (type == wire::kTaskChatChunk) {
    std::string_view chunk = payloadString(payload, "chunk");
    if (trimView(chunk).empty()) return std::nullopt;
    return std::string(withoutTrailingNewline(chunk));
  }
  if (type == wire::kTaskChatError) {
    std::string_view message = payloadString(payload, "message");
    if (trimView(message).empty()) return std::nullopt;
    return "[error] " + std::string(message);
  }
  if (type == wire::kTaskChatFinal) {
    std::string_view text = payloadString(payload, "text");
    if (trimView(text).empty()) return std::nullopt;
    return "[final] " + std::string(withoutTrailingNewline(text));
  }
  return std::nullopt;
}

TaskLogWriter::TaskLogWriter(std::string root, std::size_t maxOpenFiles, WriteCall writeCall)
    : root_(std::move(root)),
      dir_(root_ + "/tasks"),
      maxOpen_(maxOpenFiles == 0 ? 1 : maxOpenFiles),
      writeCall_(writeCall ? std::move(writeCall) : WriteCall(::write)),
      thread_([this] {
        lowerThreadPriority();
        run();
      }) {}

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

void TaskLogWriter::openThen(std::string taskId, std::function<void(const Result<>&)> done) {
  {
    std::lock_guard lock(mu_);
    if (!stop_) {
      opens_.push_back(Open{std::move(taskId), std::move(done)});
      // The first open wakes the writer, also from gathering lines.
      if (opens_.size() == 1) workCv_.notify_one();
      return;
    }
  }
  done(fail("task log writer stopped"));
}

Result<> TaskLogWriter::openNow(const std::string& taskId) {
  if (!usableFileName(taskId)) return fail(fmt::format("invalid task id for log file: {}", taskId));
  if (acquire(taskId) < 0) return fail(fmt::format("open {}: {}", pathFor(taskId), std::strerror(errno)));
  return {};
}

void TaskLogWriter::append(std::string_view taskId, TimePoint at, std::string text) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    queue_.push_back(Line{std::string(taskId), at, std::move(text)});
    ++queued_;
    if (queue_.size() > 1 || !opens_.empty()) return;  // the writer was already told
  }
  workCv_.notify_one();
}

void TaskLogWriter::flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = queued_;
  if (written_ >= target || stopped_) return;
  // A waiting flush cuts the writer's gathering short.
  ++flushing_;
  workCv_.notify_one();
  doneCv_.wait(lock, [&] { return written_ >= target || stopped_; });
  --flushing_;
}

void TaskLogWriter::flushThen(std::function<void()> done) {
  {
    std::unique_lock lock(mu_);
    const std::uint64_t target = queued_;
    if (written_ < target && !stopped_) {
      flushWaiters_.emplace_back(target, std::move(done));
      workCv_.notify_one();
      return;
    }
  }
  done();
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
  std::deque<Open> opens;
  std::unique_lock lock(mu_);
  for (;;) {
    workCv_.wait(lock, [&] { return stop_ || !queue_.empty() || !opens_.empty(); });
    if (queue_.empty() && opens_.empty()) break;  // stopping with nothing left
    // Lines that come in a stream gather into one batch: one wake-up and one write per
    // task for all of them, rather than one for each line. A task being created does not
    // wait for that.
    if (opens_.empty()) {
      workCv_.wait_for(lock, kGatherTime,
                       [&] { return stop_ || flushing_ > 0 || !flushWaiters_.empty() || !opens_.empty(); });
    }
    batch.swap(queue_);
    opens.swap(opens_);
    const std::uint64_t end = queued_;
    lock.unlock();
    // Opens first: a task's lines are only queued once its file has been opened.
    for (Open& open : opens) {
      const Result<> opened = openNow(open.taskId);
      open.done(opened);
    }
    opens.clear();
    writeBatch(batch);
    batch.clear();
    lock.lock();
    written_ = end;
    openCount_ = lru_.size();
    doneCv_.notify_all();
    runFlushWaiters(lock, [&](std::uint64_t target) { return target <= written_; });
  }
  lock.unlock();
  closeAll();
  lock.lock();
  openCount_ = 0;
  stopped_ = true;
  doneCv_.notify_all();
  runFlushWaiters(lock, [](std::uint64_t) { return true; });
}

void TaskLogWriter::runFlushWaiters(std::unique_lock<std::mutex>& lock,
                                    const std::function<bool(std::uint64_t)>& ready) {
  std::vector<std::function<void()>> due;
  std::erase_if(flushWaiters_, [&](auto& w) {
    if (!ready(w.first)) return false;
    due.push_back(std::move(w.second));
    return true;
  });
  if (due.empty()) return;
  lock.unlock();
  for (auto& done : due) done();
  lock.lock();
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
    // A line break in a reported value cannot start a line of its own (a forged status).
    out.append(stamp).append(" ").append(escapeControls(line.text)).append("\n");
  }
  for (const auto& [taskId, text] : perTask) {
    int fd = acquire(*taskId);
    if (fd < 0) {
      if (usableFileName(*taskId)) reportFailure(*taskId, errno);
      continue;
    }
    writeWhole(*taskId, fd, text);
  }
}

void TaskLogWriter::writeWhole(const std::string& taskId, int fd, std::string_view text) {
  // A file left ending mid-line starts the next text on a line of its own.
  const bool wasTorn = torn_.contains(taskId);
  std::string joined;
  if (wasTorn) {
    joined.reserve(text.size() + 1);
    joined.append("\n").append(text);
    text = joined;
  }
  const off_t start = ::lseek(fd, 0, SEEK_END);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = writeCall_(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int err = n < 0 ? errno : ENOSPC;
    // Keep the whole lines that made it and take back the fragment after them.
    const std::size_t lastFeed = text.substr(0, done).rfind('\n');
    const std::size_t keep = lastFeed == std::string_view::npos ? 0 : lastFeed + 1;
    bool torn = done == 0 ? wasTorn : text[done - 1] != '\n';
    if (torn && start >= 0 && ::ftruncate(fd, start + static_cast<off_t>(keep)) == 0) {
      torn = keep == 0 && wasTorn;
    }
    if (torn) {
      torn_.insert(taskId);
    } else {
      torn_.erase(taskId);
    }
    reportFailure(taskId, err);
    return;
  }
  if (wasTorn) torn_.erase(taskId);
  failing_ = false;
}

void TaskLogWriter::reportFailure(const std::string& taskId, int err) {
  if (failing_) return;  // once per streak
  failing_ = true;
  logf("task log: write {} failed: {}", pathFor(taskId), std::strerror(err));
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
