#pragma once
// Terminal sessions relayed between phones and agents: one record per session (kept for the
// life of the process), the live session of each agent and project, the one phone attached
// to each session, and the recent output a phone that comes back is shown first.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_queue.h"
#include "common/json.h"
#include "common/time.h"

namespace tarn::server {

struct TerminalSessionInfo {
  std::string SessionID;
  std::string AgentID;
  std::string ProjectPath;
  std::string Status;
  TimePoint StartedAt{};
  TimePoint UpdatedAt{};
  std::optional<std::int64_t> ExitCode;
  std::string Error;
};

json::object toJSON(const TerminalSessionInfo& info);
// "opening", "running" or "attached", in any casing and spacing.
bool isLiveTerminalStatus(std::string_view status);

// One phone on the terminal socket. Messages for it wait in `send` as the socket's text,
// which its one writer drains in order; closing the queue makes the writer finish and close
// the socket.
class TerminalClientConn {
 public:
  static constexpr std::size_t kSendQueueSize = 64;
  TerminalClientConn(std::string sessionID, std::string agentID)
      : send(kSendQueueSize), sessionID(std::move(sessionID)), agentID(std::move(agentID)) {}

  // False when full or closed; the message is then dropped.
  bool push(const json::object& message) { return send.tryPush(tarn::toJSON(message)); }

  BoundedQueue<std::string> send;
  std::string sessionID;  // set by the socket's handler before it attaches
  const std::string agentID;
};
using TerminalClientPtr = std::shared_ptr<TerminalClientConn>;

// Queues `message` for the client without waiting, then has its socket closed.
void closeTerminalClient(const TerminalClientPtr& client, json::object message);

class TerminalRegistry {
 public:
  static constexpr std::size_t kMaxBufferedChunks = 128;

  std::optional<TerminalSessionInfo> SessionByID(const std::string& sessionID) const;
  // The project's session, only while it is live.
  std::optional<TerminalSessionInfo> SessionForProject(const std::string& agentID, const std::string& projectPath) const;
  void Upsert(TerminalSessionInfo session);
  std::optional<TerminalSessionInfo> MarkClosed(const std::string& sessionID, std::int64_t exitCode,
                                                const std::string& error);
  std::optional<TerminalSessionInfo> MarkFailed(const std::string& sessionID, const std::string& error);
  // Chunks that are only white space pass through to the client but are not kept.
  void AppendOutput(const std::string& sessionID, const std::string& chunk);
  std::vector<std::string> BufferedOutput(const std::string& sessionID) const;
  bool HasBufferedOutput(const std::string& sessionID) const;

  // Returns the client this one displaces, if any.
  TerminalClientPtr AttachClient(const std::string& sessionID, TerminalClientPtr client);
  // Only while `client` is still the attached one.
  void DetachClient(const std::string& sessionID, const TerminalClientPtr& client);
  // False when dropped: no client attached, or its queue is full.
  bool SendToClient(const std::string& sessionID, const json::object& message);
  // Detaches the session's client and closes it with `message` as its last one.
  void closeClient(const std::string& sessionID, json::object message);

  // A terminal report from an agent: the record changes, then the report goes on unchanged
  // to the attached client. `frame`, when given, is the report's text as the agent sent it,
  // passed on as it stands.
  void handleAgentReport(const std::string& agentID, const json::object& report, std::string_view frame = {});
  // The agent's connection ended: its live sessions fail and their clients are closed.
  void HandleAgentDisconnect(const std::string& agentID);

 private:
  std::optional<TerminalSessionInfo> markEnded(const std::string& sessionID, std::string status,
                                               std::optional<std::int64_t> exitCode, const std::string& error);

  using Sessions = std::map<std::string, TerminalSessionInfo, std::less<>>;
  // Under the write lock: touches the session, if there is one, and keeps a chunk of output
  // unless that session has ended.
  void appendOutputLocked(const std::string& sessionID, std::string chunk, Sessions::iterator session);

  mutable std::shared_mutex mu_;
  Sessions sessions_;
  std::map<std::string, std::string, std::less<>> byProj_;
  std::map<std::string, TerminalClientPtr, std::less<>> clients_;
  std::map<std::string, std::deque<std::string>, std::less<>> buffers_;
};

}  // namespace tarn::server
