#pragma once
// The agents connected right now, and the recent agent event history.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bounded_queue.h"
#include "net/http.h"
#include "server/agents/agent_types.h"
#include "server/agents/wire.h"

namespace tarn::server {

// One live agent connection. The command queue is drained by the connection's writer; the
// rest is guarded by the connection's own lock, reached only through the operations below.
class AgentConn {
 public:
  static constexpr std::size_t kSendQueueSize = 64;
  explicit AgentConn(std::string id, std::weak_ptr<net::WebSocket> socket = {})
      : id(std::move(id)), send(kSendQueueSize), socket(std::move(socket)) {}

  const std::string id;
  BoundedQueue<AgentCommand> send;
  // The connection itself, asked only whether it still answers; never written to here.
  const std::weak_ptr<net::WebSocket> socket;

  // What the registry lists for the connection, read in one step.
  struct Snapshot {
    std::string current;
    AgentCapabilities capabilities;
    AgentPowerStatus status;
    TimePoint lastSeenAt{};
  };

  // Marks the connection busy with the task `pick` returns, when it is idle. `pick` runs
  // under the connection lock, so a caller's own lock it takes comes second (connection,
  // then queue); it is not called when the connection is busy. Returns the claimed id, or
  // empty when busy or when `pick` found nothing.
  template <class Pick>
  std::string claimIfIdle(Pick&& pick) {
    std::lock_guard lock(mu_);
    if (!current_.empty()) return {};
    std::string taskId = pick();
    current_ = taskId;
    return taskId;
  }
  // Frees the connection when it is busy with `taskId`; false otherwise.
  bool clearIfCurrent(std::string_view taskId);
  // Frees the connection; returns the task it was busy with (empty when idle).
  std::string takeCurrent();
  std::string currentTask() const;

  // An "agent.register" report: new capabilities, seen now.
  void setCapabilities(AgentCapabilities caps);
  AgentCapabilities capabilitiesCopy() const;
  // The capabilities and when they last arrived, read together.
  std::pair<AgentCapabilities, TimePoint> capabilitySnapshot() const;

  // Stores the status reported now; returns the one it replaces.
  AgentPowerStatus replaceStatus(AgentPowerStatus status);
  AgentPowerStatus powerStatus() const;
  void touch();
  Snapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  std::string current_;  // task being run; empty when idle
  AgentCapabilities capabilities_;
  AgentPowerStatus status_;
  TimePoint lastSeenAt_{};
  TimePoint capsUpdated_{};
};

using AgentConnPtr = std::shared_ptr<AgentConn>;

class AgentRegistry {
 public:
  // Runs a callback away from the caller (so it never runs under the registry lock).
  using Spawner = std::function<void(std::function<void()>)>;

  explicit AgentRegistry(std::size_t eventLimit = 100);

  void Put(const std::string& agentId, const AgentConnPtr& conn);
  void DeleteIfSame(const std::string& agentId, const AgentConnPtr& conn);
  AgentConnPtr Get(const std::string& agentId) const;  // nullptr when not connected
  json::array List() const;
  void UpdateStatus(const std::string& agentId, const AgentPowerStatus& status);
  void Touch(const std::string& agentId);
  std::vector<AgentEvent> Events() const;
  void AppendEvent(AgentEvent event);

  // Every appended event is handed to `onEvent` through `spawn`.
  void setOnEvent(std::function<void(const AgentEvent&)> onEvent, Spawner spawn);

 private:
  void appendLocked(AgentEvent event);

  mutable std::shared_mutex mu_;
  std::map<std::string, AgentConnPtr, std::less<>> agents_;
  std::deque<AgentEvent> events_;
  std::size_t eventLimit_;
  std::function<void(const AgentEvent&)> onEvent_;
  Spawner spawn_;
};

}  // namespace tarn::server
