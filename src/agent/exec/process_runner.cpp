#include "agent/exec/process_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "agent/exec/spawn.h"
#include "common/strings.h"

namespace tarn::agent {

namespace asio = boost::asio;

namespace {

constexpr const char* kShellPath = "/bin/zsh";
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerWakeup = 16;
// After the exit, what the pipes hold is taken up to this many reads: a child left behind
// that keeps writing must not hold the exit report forever.
constexpr int kReadsAfterExit = 64;

std::string errnoText(int err) { return std::string(strerrordesc_np(err) ? strerrordesc_np(err) : "unknown error"); }

// Keeps the last `limit` bytes of what is appended.
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t limit) : limit_(limit) {}
  void append(std::string_view s) {
    data_ += s;
    if (data_.size() > 2 * limit_) data_.erase(0, data_.size() - limit_);
  }
  std::string text() const {
    std::size_t start = data_.size() > limit_ ? data_.size() - limit_ : 0;
    // Never begin inside a multi-byte character.
    while (start < data_.size() && (static_cast<unsigned char>(data_[start]) & 0xC0) == 0x80) ++start;
    return data_.substr(start);
  }

 private:
  std::size_t limit_;
  std::string data_;
};

struct Spawned {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;  // -1 when both streams share outFd
  int pidFd = -1;
};

enum class StreamMode { Separate, Merged, Terminal };

// Starts /bin/zsh -c shell in its own process group with standard input from /dev/null;
// under Terminal, in its own session with a pseudo-terminal as its controlling terminal
// and as all three standard streams.
Result<Spawned> spawnShell(const std::string& shell, const std::string& dir, const EnvironmentMap& env,
                           StreamMode mode) {
  SpawnRequest request;
  request.argv = {kShellPath, "-c", shell};
  request.workingDir = dir;
  request.environment = env;
  request.streams = mode == StreamMode::Terminal ? SpawnStreams::Terminal
                    : mode == StreamMode::Merged ? SpawnStreams::Merged
                                                 : SpawnStreams::Pipes;
  auto spawned = spawnProcess(request);
  if (!spawned) {
    if (spawned.error().stage == SpawnError::Stage::Watch) {
      return fail("cannot watch the process: " + errnoText(spawned.error().err));
    }
    return fail(errnoText(spawned.error().err));
  }
  return Spawned{spawned->pid, spawned->outFd, spawned->errFd, spawned->pidFd};
}

// Splits one stream into lines across reads; a CR before the LF is not part of the line.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxLine) : maxLine_(maxLine) {}
  template <class Emit>
  void feed(std::string_view data, Emit&& emit) {
    while (!data.empty()) {
      auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        pending_ += data;
        while (pending_.size() > maxLine_) emit(takeLongPiece());
        return;
      }
      pending_ += data.substr(0, nl);
      data.remove_prefix(nl + 1);
      while (pending_.size() > maxLine_) emit(takeLongPiece());
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      emit(std::exchange(pending_, std::string()));
    }
  }
  template <class Emit>
  void finish(Emit&& emit) {
    if (!pending_.empty()) emit(std::exchange(pending_, std::string()));
  }

 private:
  // The first maxLine_ bytes, cut back to a character boundary.
  std::string takeLongPiece() {
    std::size_t cut = maxLine_;
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80; ++i) --cut;
    if (cut == 0) cut = maxLine_;
    std::string piece = pending_.substr(0, cut);
    pending_.erase(0, cut);
    return piece;
  }
  std::size_t maxLine_;
  std::string pending_;
};

int exitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return 1;
}

}  // namespace

struct ProcessRunner::Run : std::enable_shared_from_this<ProcessRunner::Run> {
  Run(asio::any_io_executor ex, const ProcessRunnerOptions& o)
      : out(ex), err(ex), pidFd(ex), timeoutTimer(ex), killTimer(ex), doneTimer(ex),
        outLines(o.maxLineBytes), errLines(o.maxLineBytes), output(o.outputLimit), captureLimit(o.captureLimit) {}

  ProcessRunner* owner = nullptr;
  pid_t pid = -1;
  bool reaped = false;
  bool done = false;
  bool abandoned = false;
  bool timedOut = false;
  int exitStatus = 0;
  asio::posix::stream_descriptor out, err, pidFd;
  asio::steady_timer timeoutTimer, killTimer, doneTimer;

  // Task runs.
  std::shared_ptr<TaskOutputSink> sink;
  LineSplitter outLines, errLines;
  TailBuffer output;

  // Captures.
  bool capture = false;
  std::string captured;
  std::size_t captureLimit;
  bool captureOverflow = false;

  void emitLine(OutputStream stream, std::string line) {
    if (!isValidUTF8(line)) return;  // undecodable output never leaves the agent
    output.append(line);
    output.append("\n");
    if (sink) sink->output(stream, std::move(line));
  }

  void consume(OutputStream stream, std::string_view data) {
    if (capture) {
      if (captured.size() + data.size() > captureLimit) {
        captureOverflow = true;
        return;
      }
      captured += data;
      return;
    }
    auto emit = [&](std::string line) { emitLine(stream, std::move(line)); };
    (stream == OutputStream::Stdout ? outLines : errLines).feed(data, emit);
  }

  // Reads what the pipe holds now; true once it reached its end (or failed).
  bool readAvailable(OutputStream stream, int maxReads) {
    auto& desc = stream == OutputStream::Stdout ? out : err;
    if (!desc.is_open()) return true;
    char buf[kReadChunk];
    for (int i = 0; i < maxReads; ++i) {
      ssize_t n = ::read(desc.native_handle(), buf, sizeof buf);
      if (n > 0) {
        consume(stream, std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      boost::system::error_code ignored;
      desc.close(ignored);
      return true;
    }
    return false;
  }

  void adopt(const Spawned& s) {
    pid = s.pid;
    boost::system::error_code ignored;
    out.assign(s.outFd, ignored);
    if (s.errFd >= 0) err.assign(s.errFd, ignored);
    pidFd.assign(s.pidFd, ignored);
  }

  bool isCurrent() const { return owner && owner->current_.get() == this; }

  void signalGroup(int sig) const {
    if (reaped) return;  // the id may belong to someone else by now
    if (::kill(-pid, sig) != 0) ::kill(pid, sig);
  }

  // The process has ended: take what is left in the pipes and report.
  void complete(int status) {
    reaped = true;
    exitStatus = exitStatusOf(status);
    readAvailable(OutputStream::Stdout, kReadsAfterExit);
    readAvailable(OutputStream::Stderr, kReadsAfterExit);
    if (!capture) {
      outLines.finish([&](std::string l) { emitLine(OutputStream::Stdout, std::move(l)); });
      errLines.finish([&](std::string l) { emitLine(OutputStream::Stderr, std::move(l)); });
    }
    closeHandles();
    if (isCurrent()) owner->current_.reset();
    if (sink) {
      TaskExit exit;
      exit.exitCode = exitStatus;
      exit.output = output.text();
      if (exitStatus != 0) {
        exit.error = "command exited with status " + std::to_string(exitStatus);
        exit.errorCode = "COMMAND_EXIT_NONZERO";
      }
      auto s = std::move(sink);
      s->finished(std::move(exit));
    }
  }

  // Pipes, descriptor and timers go; the process record stays for the report.
  void closeHandles() {
    done = true;
    boost::system::error_code ignored;
    out.close(ignored);
    err.close(ignored);
    pidFd.close(ignored);
    timeoutTimer.cancel();
    killTimer.cancel();
    doneTimer.cancel();
  }

  // Leaves the process without reporting (the runner is going away).
  void abandon() {
    owner = nullptr;
    abandoned = true;
    sink.reset();
    if (!reaped) {
      signalGroup(SIGKILL);
      ::waitpid(pid, nullptr, 0);
      reaped = true;
    }
    closeHandles();
  }
};

namespace {

using RunPtr = std::shared_ptr<ProcessRunner::Run>;

asio::awaitable<void> readLoop(RunPtr run, OutputStream stream) {
  auto& desc = stream == OutputStream::Stdout ? run->out : run->err;
  for (;;) {
    if (run->done || !desc.is_open()) co_return;
    if (auto sink = run->sink) {
      co_await sink->room();
      if (run->done || !desc.is_open()) co_return;
    }
    boost::system::error_code ec;
    auto wait = desc.async_wait(asio::posix::descriptor_base::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
    if (run->done || ec) co_return;
    bool ended = run->readAvailable(stream, kReadsPerWakeup);
    if (ended) co_return;
  }
}

asio::awaitable<void> exitWatch(RunPtr run) {
  boost::system::error_code ec;
  auto wait = run->pidFd.async_wait(asio::posix::descriptor_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(wait);
  if (run->done) co_return;
  // Without a watch on it the process cannot be left running unseen.
  if (ec) run->signalGroup(SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(run->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != run->pid) status = 1 << 8;  // lost track of it: report a failure
  run->complete(status);
}

asio::awaitable<void> timeoutWatch(RunPtr run) {
  boost::system::error_code ec;
  auto wait = run->timeoutTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(wait);
  if (ec || run->done || !run->isCurrent()) co_return;
  run->owner->stopRunningProcessIfAny(true);
}

asio::awaitable<void> killWatch(RunPtr run) {
  boost::system::error_code ec;
  auto wait = run->killTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(wait);
  if (ec || run->done) co_return;
  run->signalGroup(SIGKILL);
}

// Starts watching a capture: the merged output is collected and doneTimer is cancelled
// when the process has ended.
RunPtr startCapture(asio::any_io_executor executor, const ProcessRunnerOptions& options, const Spawned& spawned) {
  auto run = std::make_shared<ProcessRunner::Run>(executor, options);
  run->capture = true;
  run->adopt(spawned);
  run->doneTimer.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(executor, readLoop(run, OutputStream::Stdout), asio::detached);
  asio::co_spawn(executor, exitWatch(run), asio::detached);
  return run;
}

// At the deadline: SIGTERM, SIGKILL after the kill delay, and the waiter is woken.
asio::awaitable<void> deadlineWatch(RunPtr run, std::chrono::milliseconds killDelay) {
  boost::system::error_code ec;
  auto wait = run->timeoutTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(wait);
  if (ec || run->done) co_return;
  run->timedOut = true;
  run->signalGroup(SIGTERM);
  run->doneTimer.cancel();
  run->killTimer.expires_after(killDelay);
  auto kill = killWatch(run);
  co_await std::move(kill);
}

}  // namespace

std::string ShellExecutionResult::combinedOutput() const {
  std::string out;
  for (const std::string* part : {&stdoutText, &stderrText}) {
    if (trim(*part).empty()) continue;
    if (!out.empty()) out += '\n';
    out += *part;
  }
  return out;
}

ProcessRunner::ProcessRunner(asio::any_io_executor executor, ProcessRunnerOptions options)
    : executor_(std::move(executor)), options_(options) {}

ProcessRunner::~ProcessRunner() {
  for (auto& weak : live_) {
    if (auto run = weak.lock()) run->abandon();
  }
}

bool ProcessRunner::busy() const { return current_ != nullptr; }

int ProcessRunner::currentPid() const { return current_ ? current_->pid : -1; }

Result<> ProcessRunner::start(TaskProcessSpec spec, std::shared_ptr<TaskOutputSink> sink) {
  if (current_) return fail("a process is already running");
  if (spec.timeout.count() < 0) return fail("negative time limit");
  std::erase_if(live_, [](const std::weak_ptr<Run>& w) { return w.expired(); });

  auto spawned = spawnShell(spec.shell, spec.workingDir, spec.environment,
                            spec.requiresTTY ? StreamMode::Terminal : StreamMode::Separate);
  if (!spawned) {
    TaskExit exit;
    exit.exitCode = 1;
    exit.launched = false;
    exit.error = "failed to launch process: " + spawned.error().message;
    exit.errorCode = "PROCESS_START_FAILED";
    sink->finished(std::move(exit));
    return {};
  }
  auto run = std::make_shared<Run>(executor_, options_);
  run->owner = this;
  run->adopt(*spawned);
  run->sink = std::move(sink);
  if (spec.maxLineBytes) run->outLines = LineSplitter(spec.maxLineBytes);
  current_ = run;
  live_.push_back(run);

  // Beyond a year is no limit worth a timer.
  auto limit = std::min<std::chrono::milliseconds>(spec.timeout, std::chrono::hours(24 * 365));
  run->timeoutTimer.expires_after(limit);
  asio::co_spawn(executor_, readLoop(run, OutputStream::Stdout), asio::detached);
  asio::co_spawn(executor_, readLoop(run, OutputStream::Stderr), asio::detached);
  asio::co_spawn(executor_, exitWatch(run), asio::detached);
  asio::co_spawn(executor_, timeoutWatch(run), asio::detached);
  return {};
}

bool ProcessRunner::stopRunningProcessIfAny(bool cancelled) {
  auto run = current_;
  if (!run || run->done) return false;
  run->signalGroup(SIGTERM);
  run->killTimer.expires_after(options_.killDelay);
  asio::co_spawn(executor_, killWatch(run), asio::detached);
  if (cancelled && run->sink) run->sink->cancelled();
  return true;
}

asio::awaitable<ShellExecutionResult> ProcessRunner::executeShellCapture(std::string shell, std::string workingDir,
                                                                         EnvironmentMap environment,
                                                                         bool requiresTTY,
                                                                         bool registerAsCurrentProcess) {
  auto spawned = spawnShell(shell, workingDir, environment, requiresTTY ? StreamMode::Terminal : StreamMode::Merged);
  if (!spawned) {
    co_return ShellExecutionResult{1, "", "failed to launch process: " + spawned.error().message};
  }
  std::erase_if(live_, [](const std::weak_ptr<Run>& w) { return w.expired(); });
  auto run = startCapture(executor_, options_, *spawned);
  run->owner = this;
  live_.push_back(run);
  if (registerAsCurrentProcess && !current_) current_ = run;
  while (!run->done) {
    boost::system::error_code ec;
    auto wait = run->doneTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
    if (run->abandoned) break;
  }
  // The runner is gone: touch nothing of it.
  if (run->abandoned) co_return ShellExecutionResult{1, "", "process abandoned"};
  if (run->captureOverflow) {
    co_return ShellExecutionResult{1, "", "output exceeds " + std::to_string(options_.captureLimit) + " bytes"};
  }
  std::string text = isValidUTF8(run->captured) ? std::move(run->captured) : std::string();
  co_return ShellExecutionResult{run->exitStatus, std::move(text), ""};
}

asio::awaitable<ShellExecutionResult> runShellWithTimeout(asio::any_io_executor executor, std::string command,
                                                          EnvironmentMap environment,
                                                          std::chrono::milliseconds timeout,
                                                          std::string timeoutText) {
  std::error_code cwdError;
  std::string dir = std::filesystem::current_path(cwdError).string();
  if (cwdError) dir = "/";
  auto spawned = spawnShell(command, dir, environment, StreamMode::Merged);
  if (!spawned) co_return ShellExecutionResult{1, "", spawned.error().message};
  ProcessRunnerOptions options;
  auto run = startCapture(executor, options, *spawned);
  // A waiter torn down before the end (the loop is going away) takes its process along.
  struct EndIfLeft {
    RunPtr run;
    ~EndIfLeft() {
      if (!run->done && !run->timedOut) run->abandon();
    }
  } endIfLeft{run};
  run->timeoutTimer.expires_after(std::clamp<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(0),
                                                                        std::chrono::hours(24 * 365)));
  asio::co_spawn(executor, deadlineWatch(run, options.killDelay), asio::detached);
  while (!run->done && !run->timedOut) {
    boost::system::error_code ec;
    auto wait = run->doneTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
  }
  if (run->timedOut) co_return ShellExecutionResult{124, "", std::move(timeoutText)};
  if (run->captureOverflow) {
    co_return ShellExecutionResult{1, "", "output exceeds " + std::to_string(options.captureLimit) + " bytes"};
  }
  std::string text = isValidUTF8(run->captured) ? std::move(run->captured) : std::string();
  co_return ShellExecutionResult{run->exitStatus, std::move(text), ""};
}

}  // namespace tarn::agent
