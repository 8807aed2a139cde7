#pragma once
// Decides, from the user's keep-awake mode, the work in progress, the power source and the
// thermal state, whether the agent holds a sleep assertion and whether the power daemon keeps
// system sleep off ("Always Ready"), and reports every change of its status.
//
// Every member may be called from any thread. The state sits behind one lock that is never
// held while the daemon is asked or while statusChanged runs. Daemon calls are coroutines on
// the manager's executor, issued one at a time in the order the operations asked for them;
// each answer is stored when it arrives, so the latest answer is the state.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/power/keep_awake.h"

namespace tarn::agent {

class SettingsStore;

using RunDisableSleep = std::function<boost::asio::awaitable<DisableSleepState>(DisableSleepAction)>;
using CreateAssertion = std::function<std::optional<std::uint32_t>(const std::string& name)>;
using ReleaseAssertion = std::function<void(std::uint32_t id)>;
using PowerDiag = std::function<void(std::string_view line)>;

// Answers that the power daemon is not there, whatever is asked.
boost::asio::awaitable<DisableSleepState> runPowerDaemonUnavailable(DisableSleepAction action);

// The default assertion functions: each id holds one logind sleep inhibitor. Failures to
// take one go to `diag` with logind's reason.
struct InhibitorAssertions {
  CreateAssertion create;
  ReleaseAssertion release;
};
InhibitorAssertions logindAssertions(PowerDiag diag);

inline constexpr std::string_view kDesiredModeKey = "keepAwakeDesiredMode";
inline constexpr std::string_view kAssertionName = "Ostrel active remote work";

struct PowerManagerOptions {
  std::chrono::steady_clock::duration debounceInterval = std::chrono::seconds(600);
  CreateAssertion createAssertion;   // empty: a logind sleep inhibitor
  ReleaseAssertion releaseAssertion; // empty: closes that inhibitor
  RunDisableSleep runDisableSleep;   // empty: runPowerDaemon() (power_daemon_client.h)
  PowerDiag diag;                    // empty: the process log
};

class PowerManager : public std::enable_shared_from_this<PowerManager> {
 public:
  using StatusChanged = std::function<void(const KeepAwakeStatus&)>;

  // Loads the desired mode from `defaults` (missing or unknown text: while_working).
  // `defaults` may be null: the mode is then neither loaded nor kept.
  static std::shared_ptr<PowerManager> create(boost::asio::any_io_executor executor,
                                              std::shared_ptr<SettingsStore> defaults,
                                              PowerManagerOptions options = {});
  ~PowerManager();
  PowerManager(const PowerManager&) = delete;
  PowerManager& operator=(const PowerManager&) = delete;

  void setStatusChanged(StatusChanged observer);

  // Work in progress ("task:<id>", "terminal:<id>"). Reasons are trimmed; empty ones ignored.
  void beginActivity(std::string_view reason);
  void endActivity(std::string_view reason);

  // These change state at once and, when the daemon must be asked, finish on the executor
  // after its answer (log lines and statusChanged come then).
  void setDesiredMode(KeepAwakeMode mode);
  void updateTelemetry(const PowerTelemetry& telemetry);
  // Names other than nominal, fair, serious and critical become "unknown".
  void updateThermalState(std::string_view name);
  void start();
  void stop();

  KeepAwakeStatus status() const;
  // Asks the daemon for its status (keeping its watchdogs fed), stores the answer and returns
  // the status; logs nothing and does not call statusChanged.
  boost::asio::awaitable<KeepAwakeStatus> heartbeatStatus();

 private:
  struct ReleaseTimer;
  struct DaemonCall {
    DisableSleepAction action;
    std::function<void(DisableSleepState)> then;  // runs after the answer is stored
  };

  PowerManager(boost::asio::any_io_executor executor, std::shared_ptr<SettingsStore> defaults,
               PowerManagerOptions options);

  KeepAwakeStatus statusLocked() const;
  void reconcileAssertionLocked();
  void releaseAssertionLocked();
  void cancelPendingReleaseLocked();
  void scheduleReleaseLocked();
  void releaseAfterDebounce(std::uint64_t generation);
  std::optional<DisableSleepAction> nextDisableSleepActionLocked(bool forceDisable, bool unregister) const;
  void applyDisableSleepStateLocked(DisableSleepState state);
  void enqueueLocked(DaemonCall call);
  static boost::asio::awaitable<void> drainDaemonCalls(std::shared_ptr<PowerManager> self);
  // Runs `finish` now when there is no action, else after the action's answer is stored
  // and its "power.helper..." line is written.
  void applyThen(std::unique_lock<std::mutex>& lock, std::optional<DisableSleepAction> action,
                 std::function<void()> finish);
  void notify();
  void log(std::string_view line) const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<SettingsStore> defaults_;
  std::chrono::steady_clock::duration debounceInterval_;
  CreateAssertion createAssertion_;
  ReleaseAssertion releaseAssertion_;
  RunDisableSleep runDisableSleep_;
  PowerDiag diag_;

  mutable std::mutex mu_;
  std::set<std::string, std::less<>> activeReasons_;
  std::optional<std::uint32_t> assertionID_;
  std::shared_ptr<ReleaseTimer> pendingRelease_;
  std::uint64_t releaseGeneration_ = 0;
  KeepAwakeMode desiredMode_ = KeepAwakeMode::whileWorking;
  PowerTelemetry telemetry_;
  std::string thermalState_ = "nominal";
  DisableSleepState disableSleepState_ = DisableSleepState::unavailable;
  std::string disableSleepReason_ = "helper_unavailable";
  bool started_ = false;
  StatusChanged statusChanged_;
  std::deque<DaemonCall> calls_;
  bool draining_ = false;
};

}  // namespace tarn::agent
