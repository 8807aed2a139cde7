#include "agent/terminal/terminal_session_manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>

#include "agent/exec/shell_environment.h"
#include "agent/exec/spawn.h"
#include "agent/terminal/path_completion.h"
#include "agent/terminal/terminal_text.h"
#include "common/strings.h"
#include "wire/messages.h"

namespace tarn::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string errnoText(int err) { return std::strerror(err); }

bool pathExists(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

std::string joinPath(const std::string& a, const std::string& b) {
  return fs::path(a + "/" + b).lexically_normal().string();
}

// The pseudo-terminal's fields are 16 bits wide; larger requests get the largest size.
unsigned short windowDimension(std::int64_t requested) {
  return static_cast<unsigned short>(std::clamp<std::int64_t>(requested, 1, std::numeric_limits<unsigned short>::max()));
}

std::string spokenDuration(std::chrono::milliseconds d) {
  using namespace std::chrono;
  if (d >= minutes(1) && d % minutes(1) == milliseconds(0)) {
    return std::to_string(duration_cast<minutes>(d).count()) + " minutes";
  }
  if (d >= seconds(1) && d % seconds(1) == milliseconds(0)) {
    return std::to_string(duration_cast<seconds>(d).count()) + " seconds";
  }
  return std::to_string(d.count()) + " ms";
}

}  // namespace

std::string resolveWorkspacePath(const std::string& repoRoot, const std::string& projectPath) {
  if (projectPath.starts_with("/") && pathExists(projectPath)) return projectPath;
  if (std::string p = joinPath(repoRoot, projectPath); pathExists(p)) return p;
  if (std::string p = joinPath(joinPath(repoRoot, "proj"), projectPath); pathExists(p)) return p;
  return repoRoot;
}

struct TerminalSessionManager::Session {
  explicit Session(asio::any_io_executor ex)
      : master(ex), pidFd(ex), killTimer(ex), drainTimer(ex), idleTimer(ex) {}
  ~Session() {
    // Nothing is left running or unreaped behind a session that goes away.
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  std::string sessionId;
  std::string projectPath;
  std::string workingDir;
  bool interactive = false;
  pid_t pid = -1;
  bool reaped = false;
  int exitCode = 0;
  bool outputEnded = false;  // the terminal hung up
  bool outputMuted = false;  // output is no longer passed on
  bool finished = false;
  bool closing = false;     // asked to end; it no longer counts against the cap
  std::string closeReason;  // sent with the session's end
  asio::posix::stream_descriptor master;
  asio::posix::stream_descriptor pidFd;
  asio::steady_timer killTimer;
  asio::steady_timer drainTimer;
  asio::steady_timer idleTimer;
  std::chrono::steady_clock::time_point lastUsed;
  std::chrono::system_clock::time_point startedAt;
  std::chrono::system_clock::time_point updatedAt;
  std::deque<std::string> buffer;
  std::string currentDirectory;
  std::string pendingLine;  // typed text not yet ended by a line break
  std::string utf8Carry;    // start of a character the last read cut off
  std::string pendingInput;
  bool writing = false;

  void closeHandles() {
    boost::system::error_code ignored;
    master.close(ignored);
    pidFd.close(ignored);
    killTimer.cancel();
    drainTimer.cancel();
    idleTimer.cancel();
  }
};

TerminalSessionManager::TerminalSessionManager(asio::any_io_executor executor, SendEvent sendEvent,
                                               std::shared_ptr<ActivityPort> activity,
                                               std::shared_ptr<ProfilePort> profiles, Diag diag, Room room,
                                               TerminalSessionOptions options)
    : executor_(std::move(executor)), send_(std::move(sendEvent)), activity_(std::move(activity)),
      profiles_(std::move(profiles)),
      diag_(std::move(diag)), room_(std::move(room)), options_(std::move(options)) {}

TerminalSessionManager::~TerminalSessionManager() {
  for (auto& [id, s] : sessions_) {
    s->finished = true;
    if (s->pid > 0 && !s->reaped) {
      ::kill(s->pid, SIGKILL);
      while (::waitpid(s->pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      s->reaped = true;
    }
    s->closeHandles();
  }
}

void TerminalSessionManager::sendEvent(json::object event) {
  if (send_) send_(std::move(event));
}

void TerminalSessionManager::sendError(const std::string& sessionId, const std::string& projectPath,
                                       const std::string& text) {
  if (diag_) diag_("terminal.error sessionId=" + sessionId + " projectPath=" + projectPath + " message=" + text);
  sendEvent(json::object{{"type", wire::kTerminalError},
                         {"sessionId", sessionId},
                         {"projectPath", projectPath},
                         {"error", text},
                         {"message", text}});
}

TerminalSessionManager::SessionPtr TerminalSessionManager::find(const std::string& sessionId) const {
  auto it = sessions_.find(trim(sessionId));
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::string> TerminalSessionManager::sessionIds() const {
  std::vector<std::string> ids;
  for (const auto& [id, s] : sessions_) ids.push_back(id);
  return ids;
}

std::optional<std::string> TerminalSessionManager::currentDirectory(const std::string& sessionId) const {
  auto s = find(sessionId);
  if (!s) return std::nullopt;
  return s->currentDirectory;
}

std::optional<int> TerminalSessionManager::pid(const std::string& sessionId) const {
  auto s = find(sessionId);
  if (!s) return std::nullopt;
  return s->pid;
}

void TerminalSessionManager::store(const SessionPtr& s) {
  sessions_[s->sessionId] = s;
  sessionByProject_[s->projectPath] = s->sessionId;
}

void TerminalSessionManager::clear(const std::string& sessionId) {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return;
  std::string projectPath = it->second->projectPath;
  sessions_.erase(it);
  // A newer session of the same project keeps its entry.
  if (auto p = sessionByProject_.find(projectPath); p != sessionByProject_.end() && p->second == sessionId) {
    sessionByProject_.erase(p);
  }
  activity_->endActivity("terminal:" + sessionId);
}

void TerminalSessionManager::touch(const SessionPtr& s) { s->updatedAt = std::chrono::system_clock::now(); }

void TerminalSessionManager::noteUse(const SessionPtr& s) { s->lastUsed = std::chrono::steady_clock::now(); }

void TerminalSessionManager::appendOutput(const SessionPtr& s, const std::string& chunk) {
  if (find(s->sessionId) != s) return;
  s->buffer.push_back(chunk);
  while (s->buffer.size() > maxBufferedChunks) s->buffer.pop_front();
  touch(s);
}

void TerminalSessionManager::configurePtyForRemoteInput(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    if (diag_) diag_("terminal.pty tcgetattr failed: " + errnoText(errno));
    return;
  }
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    if (diag_) diag_("terminal.pty tcsetattr failed: " + errnoText(errno));
  }
}

void TerminalSessionManager::open(const std::string& rawSessionId, const std::string& rawProjectPath,
                                  const std::string& mode, bool replace,
                                  const std::optional<std::string>& replaceSessionId) {
  std::string sessionId = trim(rawSessionId);
  std::string projectPath = trim(rawProjectPath);
  if (sessionId.empty() || projectPath.empty()) {
    sendError(sessionId, projectPath, "Missing terminal session id or project path.");
    return;
  }
  if (!replace) {
    if (sessionByProject_.contains(projectPath)) {
      sendError(sessionId, projectPath, "Active terminal session already exists for this project.");
      return;
    }
  } else {
    std::string old = replaceSessionId ? trim(*replaceSessionId) : std::string();
    if (old.empty()) {
      if (auto it = sessionByProject_.find(projectPath); it != sessionByProject_.end()) old = it->second;
    }
    // The replacement starts at once; the old shell's end is reported when it comes.
    if (!old.empty()) close(old);
  }
  if (sessions_.contains(sessionId)) {
    // Two live sessions under one id could not be told apart.
    sendError(sessionId, projectPath, "Terminal session already exists.");
    return;
  }
  // Sessions on their way out (a replaced one among them) leave room already.
  auto live = std::count_if(sessions_.begin(), sessions_.end(),
                            [](const auto& entry) { return !entry.second->closing && !entry.second->finished; });
  if (static_cast<std::size_t>(live) >= options_.maxSessions) {
    sendError(sessionId, projectPath,
              "Too many terminal sessions are open (at most " + std::to_string(options_.maxSessions) +
                  "); close one first.");
    return;
  }

  AgentProfile profile = profiles_->loadProfile();
  std::string workingDir = resolveWorkspacePath(profile.repoRoot, projectPath);
  bool interactive = toLowerASCII(trim(mode)) == "interactive";

  EnvironmentMap env = ShellEnvironment::current();
  // A shell the phone drives is a child like any other: the agent's secrets stay with it.
  for (const char* name : ShellEnvironment::kAgentSecretVariables) env.erase(name);
  std::string ownPath = env.contains("PATH") ? env["PATH"] : std::string();
  env["PATH"] = "/opt/homebrew/bin:/usr/local/bin:" + ownPath;
  if (!env.contains("TERM")) env["TERM"] = "xterm-256color";
  env["TARNWICK_REPO_ROOT"] = profile.repoRoot;
  env["TARNWICK_PROJECT_PATH"] = projectPath;

  std::vector<std::string> args = interactive
                                      ? std::vector<std::string>{"zsh", "-l"}
                                      : std::vector<std::string>{options_.shell, "-f", "-c",
                                                                 "while IFS= read -r line; do eval \"$line\"; done"};
  // An interactive shell starts even where its folder cannot be entered: in the agent's own.
  std::string cwd = workingDir;
  std::error_code dirError;
  if (interactive && !(fs::is_directory(cwd, dirError) && ::access(cwd.c_str(), X_OK) == 0)) cwd.clear();

  auto s = std::make_shared<Session>(executor_);
  s->sessionId = sessionId;
  s->projectPath = projectPath;
  s->workingDir = workingDir;
  s->interactive = interactive;
  s->startedAt = s->updatedAt = std::chrono::system_clock::now();
  s->currentDirectory = workingDir;
  s->lastUsed = std::chrono::steady_clock::now();
  if (!interactive) store(s);  // a command session is registered before its launch

  SpawnRequest request;
  request.program = options_.shell;
  request.argv = std::move(args);
  request.workingDir = cwd;
  request.environment = std::move(env);
  request.streams = SpawnStreams::Terminal;
  if (!interactive) request.prepareTerminal = [this](int fd) { configurePtyForRemoteInput(fd); };
  auto spawned = spawnProcess(request);
  if (!spawned) {
    const SpawnError& failure = spawned.error();
    if (interactive) {
      sendError(sessionId, projectPath, "Failed to allocate interactive PTY: " + errnoText(failure.err));
    } else {
      clear(sessionId);
      sendError(sessionId, projectPath,
                (failure.stage == SpawnError::Stage::Terminal ? "Failed to allocate PTY: "
                                                               : "Failed to launch terminal session: ") +
                    errnoText(failure.err));
    }
    return;
  }
  pid_t pid = spawned->pid;
  int master = spawned->outFd;
  int pidFd = spawned->pidFd;
  s->pid = pid;
  boost::system::error_code ignored;
  s->master.assign(master, ignored);
  s->pidFd.assign(pidFd, ignored);
  if (interactive) store(s);

  activity_->beginActivity("terminal:" + sessionId);
  startSession(s);
  if (interactive) {
    if (diag_) {
      diag_("terminal.open.interactive sessionId=" + sessionId + " projectPath=" + projectPath +
            " pid=" + std::to_string(pid));
    }
    sendEvent(json::object{{"type", wire::kTerminalOpened},
                           {"sessionId", sessionId},
                           {"projectPath", projectPath},
                           {"status", "running"},
                           {"mode", "interactive"}});
  } else {
    if (diag_) {
      diag_("terminal.open sessionId=" + sessionId + " projectPath=" + projectPath + " pid=" + std::to_string(pid));
    }
    sendEvent(json::object{
        {"type", wire::kTerminalOpened}, {"sessionId", sessionId}, {"projectPath", projectPath}, {"status", "running"}});
    // The banner is not part of the replayable output.
    sendEvent(json::object{{"type", wire::kTerminalOutput},
                           {"sessionId", sessionId},
                           {"projectPath", projectPath},
                           {"data", "[terminal started in " + workingDir + "]\n[try: pwd, ls, codex, claude]\n"}});
  }
}

void TerminalSessionManager::startSession(const SessionPtr& s) {
  asio::co_spawn(executor_, readLoop(weak_from_this(), s), asio::detached);
  asio::co_spawn(executor_, exitWatch(weak_from_this(), s), asio::detached);
  asio::co_spawn(executor_, idleWatch(weak_from_this(), s), asio::detached);
}

// The first read of a turn goes through Asio: a short read tells it the terminal is drained,
// so a typed key's echo costs one read and no re-arming. After a large one more is likely
// waiting, and the rest is read here until the terminal is empty, to pass a burst on in one
// piece.
asio::awaitable<void> TerminalSessionManager::readLoop(Weak weak, SessionPtr s) {
  constexpr std::size_t kChunk = 16384;
  constexpr std::size_t kBurst = 1024;
  constexpr int kReadsPerTurn = 16;
  std::array<char, kChunk> buf;
  std::string burst;
  for (;;) {
    Room room;
    {
      auto self = weak.lock();
      if (!self || s->finished) co_return;
      room = self->room_;
    }
    if (room) {
      auto wait = room();
      co_await std::move(wait);
    }
    if (s->finished) co_return;
    boost::system::error_code ec;
    auto read = s->master.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    std::size_t got = co_await std::move(read);
    std::string_view bytes(buf.data(), got);
    // End of file, or EIO once no one holds the terminal's other side.
    bool ended = static_cast<bool>(ec);
    if (!ended && got >= kBurst) {
      burst.assign(bytes);
      for (int i = 1; i < kReadsPerTurn; ++i) {
        ssize_t n = ::read(s->master.native_handle(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
          ended = true;
          break;
        }
        burst.append(buf.data(), static_cast<std::size_t>(n));
      }
      bytes = burst;
    }
    auto self = weak.lock();
    if (!self || s->finished) co_return;
    if (!bytes.empty() && !s->outputMuted) {
      auto text = takeUTF8(s->utf8Carry, bytes);
      if (text && !text->empty()) {
        self->appendOutput(s, *text);
        self->sendEvent(json::object{{"type", wire::kTerminalOutput},
                               {"sessionId", s->sessionId},
                               {"projectPath", s->projectPath},
                               {"data", std::move(*text)}});
      }
    }
    burst.clear();
    if (ended) {
      s->outputEnded = true;
      self->finishIfDone(s);
      co_return;
    }
  }
}

asio::awaitable<void> TerminalSessionManager::exitWatch(Weak weak, SessionPtr s) {
  int status = 0;
  std::shared_ptr<TerminalSessionManager> self;
  for (;;) {
    self = weak.lock();
    if (!self || s->reaped || s->finished) co_return;
    pid_t r;
    do {
      r = ::waitpid(s->pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != 0) {
      if (r != s->pid) status = -1;
      break;
    }
    self.reset();
    boost::system::error_code ec;
    auto wait = s->pidFd.async_wait(asio::posix::descriptor_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
    if (ec) co_return;  // closed: the session is over, whoever closed it reaps
  }
  s->reaped = true;
  if (status == -1) {
    s->exitCode = 1;  // lost track of it
  } else if (WIFEXITED(status)) {
    s->exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // An interactive shell reports a signal the way shells do; a command session its number.
    s->exitCode = s->interactive ? 128 + WTERMSIG(status) : WTERMSIG(status);
  } else {
    s->exitCode = 0;
  }
  s->killTimer.cancel();
  if (!s->outputEnded && !s->outputMuted) {
    s->drainTimer.expires_after(self->options_.drainAfterExit);
    asio::co_spawn(self->executor_, drainDeadline(weak, s), asio::detached);
  }
  self->finishIfDone(s);
}

asio::awaitable<void> TerminalSessionManager::drainDeadline(Weak weak, SessionPtr s) {
  boost::system::error_code ec;
  auto wait = s->drainTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(wait);
  auto self = weak.lock();
  if (!self || ec || s->finished) co_return;
  s->outputMuted = true;
  self->finishIfDone(s);
}

// Sleeps until the idle limit after the session's last use; use in the meantime only moves
// the deadline, which is looked at when the timer fires.
asio::awaitable<void> TerminalSessionManager::idleWatch(Weak weak, SessionPtr s) {
  for (;;) {
    std::chrono::steady_clock::time_point deadline;
    {
      auto self = weak.lock();
      if (!self || s->finished || s->closing) co_return;
      deadline = s->lastUsed + self->options_.idleLimit;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    s->idleTimer.expires_at(deadline);
    boost::system::error_code ec;
    auto wait = s->idleTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
    if (ec) co_return;  // the session is over
  }
  auto self = weak.lock();
  if (!self || s->finished || s->closing) co_return;
  s->closeReason =
      "Terminal session closed: nothing was sent to it for " + spokenDuration(self->options_.idleLimit) + ".";
  if (self->diag_) self->diag_("terminal.idle sessionId=" + s->sessionId + " projectPath=" + s->projectPath);
  self->close(s->sessionId);
}

asio::awaitable<void> TerminalSessionManager::killLater(Weak weak, SessionPtr s) {
  boost::system::error_code ec;
  auto wait = s->killTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(wait);
  auto self = weak.lock();
  if (!self || ec || s->reaped) co_return;
  ::kill(s->pid, SIGKILL);
}

void TerminalSessionManager::finishIfDone(const SessionPtr& s) {
  if (s->finished || !s->reaped) return;
  if (s->outputEnded || s->outputMuted) finish(s, s->exitCode);
}

void TerminalSessionManager::finish(const SessionPtr& s, std::optional<int> exitCode) {
  s->finished = true;
  s->closeHandles();
  if (find(s->sessionId) == s) clear(s->sessionId);
  json::object closed{{"type", wire::kTerminalClosed}, {"sessionId", s->sessionId}, {"projectPath", s->projectPath}};
  if (exitCode) closed["exitCode"] = *exitCode;
  if (!s->closeReason.empty()) closed["error"] = s->closeReason;
  sendEvent(std::move(closed));
}

void TerminalSessionManager::attach(const std::string& sessionId) {
  auto s = find(sessionId);
  if (!s) {
    sendError(trim(sessionId), "", "Terminal session not found.");
    return;
  }
  noteUse(s);
  sendEvent(json::object{
      {"type", wire::kTerminalOpened}, {"sessionId", s->sessionId}, {"projectPath", s->projectPath}, {"status", "running"}});
  for (const auto& chunk : s->buffer) {
    if (chunk.empty()) continue;
    sendEvent(json::object{{"type", wire::kTerminalOutput},
                           {"sessionId", s->sessionId},
                           {"projectPath", s->projectPath},
                           {"data", chunk},
                           {"snapshot", true}});
  }
}

void TerminalSessionManager::sendInput(const std::string& sessionId, const std::string& dataBase64) {
  auto s = find(sessionId);
  if (!s || s->finished) return;
  auto bytes = decodeBase64Strict(dataBase64);
  if (!bytes || bytes->empty()) return;
  noteUse(s);
  // Programs the shell ran may have switched echo back on.
  if (!s->interactive) configurePtyForRemoteInput(s->master.native_handle());
  std::string data = *bytes;
  if (!queueInput(s, std::move(*bytes))) return;
  trackDirectoryChanges(data, s->pendingLine, s->currentDirectory);
  touch(s);
}

bool TerminalSessionManager::queueInput(const SessionPtr& s, std::string bytes) {
  if (!s->writing) {
    // Most input is a keystroke the terminal takes at once.
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(s->master.native_handle(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      sendError(s->sessionId, s->projectPath, "Failed to write to terminal session: " + errnoText(errno));
      return false;
    }
    if (done == bytes.size()) return true;
    bytes.erase(0, done);
  }
  if (s->pendingInput.size() + bytes.size() > maxPendingInput) {
    sendError(s->sessionId, s->projectPath, "Failed to write to terminal session: too much input is waiting");
    return false;
  }
  s->pendingInput += bytes;
  if (!s->writing) {
    s->writing = true;
    asio::co_spawn(executor_, writeLoop(weak_from_this(), s), asio::detached);
  }
  return true;
}

asio::awaitable<void> TerminalSessionManager::writeLoop(Weak weak, SessionPtr s) {
  while (!s->pendingInput.empty()) {
    std::string chunk = std::exchange(s->pendingInput, std::string());
    boost::system::error_code ec;
    auto write = asio::async_write(s->master, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(write);
    auto self = weak.lock();
    if (!self || s->finished) co_return;
    if (ec) {
      s->pendingInput.clear();
      s->writing = false;
      self->sendError(s->sessionId, s->projectPath, "Failed to write to terminal session: " + ec.message());
      co_return;
    }
  }
  s->writing = false;
}

void TerminalSessionManager::complete(const std::string& sessionId, const std::string& line, std::int64_t cursor) {
  auto s = find(sessionId);
  if (!s) return;
  noteUse(s);
  CompletionResult r = pathCompletion(line, cursor, s->currentDirectory);
  sendEvent(json::object{{"type", wire::kTerminalCompletion},
                         {"sessionId", s->sessionId},
                         {"projectPath", s->projectPath},
                         {"replacementStart", r.replacementStart},
                         {"replacementEnd", r.replacementEnd},
                         {"replacement", r.replacement},
                         {"suggestions", toJSONArray(r.suggestions)}});
}

void TerminalSessionManager::resize(const std::string& sessionId, std::int64_t cols, std::int64_t rows) {
  auto s = find(sessionId);
  if (!s || s->finished) return;
  noteUse(s);
  winsize size{};
  size.ws_row = windowDimension(rows);
  size.ws_col = windowDimension(cols);
  if (::ioctl(s->master.native_handle(), TIOCSWINSZ, &size) != 0) {
    sendError(s->sessionId, s->projectPath, "Failed to resize terminal session: " + errnoText(errno));
    return;
  }
  touch(s);
  auto shown = [](std::int64_t v) { return std::to_string(std::max<std::int64_t>(v, 0)); };
  sendEvent(json::object{{"type", wire::kTerminalStatus},
                         {"sessionId", s->sessionId},
                         {"projectPath", s->projectPath},
                         {"status", "running"},
                         {"message", "Terminal ready (" + shown(cols) + "x" + shown(rows) + ")"}});
}

void TerminalSessionManager::signal(const std::string& sessionId, const std::string& signalName) {
  auto s = find(sessionId);
  if (!s || s->finished) return;
  noteUse(s);
  std::string name = toLowerASCII(trim(signalName));
  if (name == "interrupt" || name == "sigint" || name == "ctrl_c") {
    const char interrupt = 0x03;
    ssize_t n;
    do {
      n = ::write(s->master.native_handle(), &interrupt, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) sendError(s->sessionId, s->projectPath, "Failed to send interrupt: " + errnoText(errno));
  } else if (name == "terminate" || name == "sigterm") {
    if (!s->reaped) ::kill(s->pid, SIGTERM);
  } else if (name == "kill" || name == "sigkill") {
    if (!s->reaped) ::kill(s->pid, SIGKILL);
  }
}

void TerminalSessionManager::close(const std::string& sessionId) {
  auto s = find(sessionId);
  if (!s || s->finished) return;
  s->closing = true;
  s->idleTimer.cancel();
  if (!s->interactive) s->outputMuted = true;
  if (!s->reaped) {
    ::kill(s->pid, SIGTERM);
    s->killTimer.expires_after(options_.killDelay);
    asio::co_spawn(executor_, killLater(weak_from_this(), s), asio::detached);
    return;
  }
  // The shell has already ended; an interactive one reports when its output has drained.
  if (!s->interactive) finish(s, std::nullopt);
}

void TerminalSessionManager::closeAll() {
  for (const std::string& id : sessionIds()) close(id);
}

}  // namespace tarn::agent
