#pragma once
// The runtime's power glue: owns the power manager and the telemetry monitor, forwards every
// status change to the coordinator as "agent.status", warns once when a machine kept awake
// with its lid closed runs hot, and gives the runtime the status payload for its heartbeat
// and register messages.
//
// Constructed, started, stopped and destroyed on the executor's thread; beginActivity and
// endActivity may be called from anywhere.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/power/keep_awake.h"
#include "agent/power/power_manager.h"
#include "agent/power/power_telemetry.h"

namespace tarn::agent {

class SettingsStore;

struct AgentPowerOptions {
  std::chrono::steady_clock::duration debounceInterval = std::chrono::seconds(600);
  std::chrono::steady_clock::duration pollInterval = std::chrono::seconds(30);
  std::function<PowerTelemetry()> readTelemetry;   // empty: pmset or the power-supply folder
  std::function<std::string()> readThermalState;   // empty: the thermal-zone folder
  CreateAssertion createAssertion;                 // empty: logind sleep inhibitors
  ReleaseAssertion releaseAssertion;
  RunDisableSleep runDisableSleep;                 // empty: the power daemon over its socket
  // Hears every status change before it is sent (the status menu).
  std::function<void(const KeepAwakeStatus&)> statusObserver;
};

class AgentPower {
 public:
  // Queues one message for the coordinator; must not block.
  using Send = std::function<void(boost::json::object message)>;

  AgentPower(boost::asio::any_io_executor executor, std::shared_ptr<SettingsStore> settings, PowerDiag diag,
             Send send, AgentPowerOptions options = {});
  ~AgentPower();
  AgentPower(const AgentPower&) = delete;
  AgentPower& operator=(const AgentPower&) = delete;

  // Sends the current status, starts the manager, then polls telemetry and thermal state.
  void start();
  // Stops polling, then stops the manager (which switches system sleep back on).
  void stop();

  // agent.keep_awake.set: only an exact raw mode value changes anything.
  void setDesiredModeFromCommand(const std::optional<std::string>& mode);

  // "task:<id>" or "terminal:<id>".
  void beginActivity(std::string_view reason);
  void endActivity(std::string_view reason);

  KeepAwakeStatus status() const;
  boost::json::object currentStatusPayload() const;
  // For each agent heartbeat: takes the power reading that is due (so the poll and the
  // heartbeat share one wake-up), then asks the daemon for its status (feeding its
  // watchdogs).
  boost::asio::awaitable<boost::json::object> heartbeatStatusPayload();
  // No more heartbeats for now: the readings keep their own time again.
  void heartbeatsEnded();

  PowerManager& manager() { return *manager_; }

 private:
  struct Outbox;
  void publishThermalState(const std::string& name);

  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<PowerManager> manager_;
  PowerTelemetryMonitor monitor_;
  bool started_ = false;
};

}  // namespace tarn::agent
