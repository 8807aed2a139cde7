#pragma once
// The agents connected right now, and the recent agent event history.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/bounded_queue.h"
#include "server/agents/agent_types.h"
#include "server/agents/wire.h"

namespace tarn::server {

// One live agent connection. The command queue is drained by the connection's writer.
class AgentConn {
 public:
  static constexpr std::size_t kSendQueueSize = 64;
  explicit AgentConn(std::string id) : id(std::move(id)), send(kSendQueueSize) {}

  const std::string id;
  BoundedQueue<AgentCommand> send;

  // Guards the fields below.
  mutable std::mutex mu;
  std::string current;  // task being run; empty when idle
  AgentCapabilities capabilities;
  AgentPowerStatus status;
  TimePoint lastSeenAt{};
  TimePoint capsUpdated{};

  AgentCapabilities capabilitiesCopy() const {
    std::lock_guard lock(mu);
    return capabilities;
  }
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
