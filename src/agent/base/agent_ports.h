#pragma once
// The small services components take from the program, each on its own so a component (and
// its test's fake) holds only what it uses. RuntimeServices gathers them for the runtime.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tarn::agent {

// Work that keeps the machine awake while it runs ("task:<id>", "terminal:<id>").
class ActivityPort {
 public:
  virtual ~ActivityPort() = default;
  virtual void beginActivity(const std::string& reason) = 0;
  virtual void endActivity(const std::string& reason) = 0;
};

// Runtime diagnostics (log file and standard output).
class DiagnosticsPort {
 public:
  virtual ~DiagnosticsPort() = default;
  virtual void diag(std::string_view line) = 0;
};

// Keep-awake. `send` carries the power manager's own messages ("agent.status", thermal
// warnings) to the coordinator.
class PowerPort {
 public:
  virtual ~PowerPort() = default;
  virtual void startPower(std::function<void(json::object)> send) = 0;
  virtual void stopPower() = 0;
  virtual json::object powerStatusPayload() = 0;
  // Each agent heartbeat: a fresh reading and the daemon's status.
  virtual boost::asio::awaitable<json::object> heartbeatPowerStatus() = 0;
  // The heartbeats stopped (the connection ended): readings go back to their own timer.
  virtual void powerHeartbeatsEnded() {}
  virtual void setKeepAwakeMode(const std::optional<std::string>& mode) = 0;
};

// Where and as whom the agent connects. Read again on every connection, so a changed
// setting takes effect on the next one.
class IdentityPort {
 public:
  virtual ~IdentityPort() = default;
  virtual std::string serverURL() = 0;
  virtual std::string token() = 0;
  // The agent's own secret for its connection; empty: the token alone.
  virtual std::string agentSecret() { return {}; }
  virtual std::string agentId() = 0;
};

}  // namespace tarn::agent
