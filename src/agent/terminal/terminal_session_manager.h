#pragma once
// Shell sessions on pseudo-terminals for the phone, one per project. Command mode runs a
// /bin/zsh that evaluates each line it reads (no echo, no prompt); interactive mode runs a
// login zsh with its prompt and line editing. Output is read through Asio on the agent's
// event loop and leaves, with the session's end after it, through the runtime's one ordered
// queue. Every member is called on the executor's thread; that thread is the only lock the
// sessions need.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/agent_ports.h"
#include "agent/config/profile_port.h"
#include "common/json.h"

namespace tarn::agent {

struct TerminalSessionOptions {
  // SIGTERM at close, then SIGKILL this much later if the shell is still there.
  std::chrono::milliseconds killDelay{std::chrono::seconds(3)};
  // After the shell has ended, how long its remaining output may take to drain before the
  // session is closed anyway (a program it left behind may hold the terminal open).
  std::chrono::milliseconds drainAfterExit{std::chrono::seconds(2)};
  std::string shell = "/bin/zsh";
  // Sessions open at once; a further open is refused until one ends.
  std::size_t maxSessions = 16;
  // A session that no command has come for (input, completion, resize, signal, attach) this
  // long is closed. The agent cannot see whether a phone is still attached to it: a phone
  // that only watches output does not count as use.
  std::chrono::milliseconds idleLimit{std::chrono::minutes(30)};
};

// Where a project's shell starts: an existing absolute path, else the path below the repo
// root, else below its "proj" folder, else the repo root itself.
std::string resolveWorkspacePath(const std::string& repoRoot, const std::string& projectPath);

class TerminalSessionManager : public std::enable_shared_from_this<TerminalSessionManager> {
 public:
  static constexpr std::size_t maxBufferedChunks = 128;
  // Input waiting for the terminal to take it; more is refused.
  static constexpr std::size_t maxPendingInput = 1u << 20;

  using SendEvent = std::function<void(json::object)>;
  using Diag = std::function<void(std::string_view)>;
  // Output reading pauses until this returns (the way out to the coordinator has room).
  using Room = std::function<boost::asio::awaitable<void>()>;

  TerminalSessionManager(boost::asio::any_io_executor executor, SendEvent sendEvent,
                         std::shared_ptr<ActivityPort> activity, std::shared_ptr<ProfilePort> profiles, Diag diag,
                         Room room = nullptr,
                         TerminalSessionOptions options = {});
  // Sessions still open are killed and reaped.
  ~TerminalSessionManager();
  TerminalSessionManager(const TerminalSessionManager&) = delete;
  TerminalSessionManager& operator=(const TerminalSessionManager&) = delete;

  void open(const std::string& sessionId, const std::string& projectPath, const std::string& mode, bool replace,
            const std::optional<std::string>& replaceSessionId);
  void attach(const std::string& sessionId);
  void sendInput(const std::string& sessionId, const std::string& dataBase64);
  void complete(const std::string& sessionId, const std::string& line, std::int64_t cursor);
  void resize(const std::string& sessionId, std::int64_t cols, std::int64_t rows);
  void signal(const std::string& sessionId, const std::string& signalName);
  void close(const std::string& sessionId);
  // Closes every session (the runtime is stopping).
  void closeAll();

  std::vector<std::string> sessionIds() const;
  // The shell directory the session follows; nullopt for an unknown session.
  std::optional<std::string> currentDirectory(const std::string& sessionId) const;
  // The shell's process id; nullopt for an unknown session.
  std::optional<int> pid(const std::string& sessionId) const;

  struct Session;

 private:
  using SessionPtr = std::shared_ptr<Session>;

  SessionPtr find(const std::string& sessionId) const;
  void store(const SessionPtr& s);
  void clear(const std::string& sessionId);
  void touch(const SessionPtr& s);
  // A command from the phone's side came for the session: its idle limit starts over.
  static void noteUse(const SessionPtr& s);
  void appendOutput(const SessionPtr& s, const std::string& chunk);
  void startSession(const SessionPtr& s);
  // False when the input could not be written (reported).
  bool queueInput(const SessionPtr& s, std::string bytes);
  // Ends the session once the shell has ended and its output has drained (or been cut off).
  void finishIfDone(const SessionPtr& s);
  void finish(const SessionPtr& s, std::optional<int> exitCode);
  void configurePtyForRemoteInput(int fd);

  // The loops hold the manager weakly and stop once it is gone; they touch it only while
  // they hold it.
  using Weak = std::weak_ptr<TerminalSessionManager>;
  static boost::asio::awaitable<void> readLoop(Weak weak, SessionPtr s);
  static boost::asio::awaitable<void> exitWatch(Weak weak, SessionPtr s);
  static boost::asio::awaitable<void> writeLoop(Weak weak, SessionPtr s);
  static boost::asio::awaitable<void> killLater(Weak weak, SessionPtr s);
  static boost::asio::awaitable<void> drainDeadline(Weak weak, SessionPtr s);
  static boost::asio::awaitable<void> idleWatch(Weak weak, SessionPtr s);

  void sendEvent(json::object event);
  void sendError(const std::string& sessionId, const std::string& projectPath, const std::string& text);

  boost::asio::any_io_executor executor_;
  SendEvent send_;
  std::shared_ptr<ActivityPort> activity_;
  std::shared_ptr<ProfilePort> profiles_;
  Diag diag_;
  Room room_;
  TerminalSessionOptions options_;
  std::map<std::string, SessionPtr, std::less<>> sessions_;
  std::map<std::string, std::string, std::less<>> sessionByProject_;
};

}  // namespace tarn::agent
