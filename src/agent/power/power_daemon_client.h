#pragma once
// The agent's side of the power daemon: its systemd unit stands for the registration, its
// Unix socket for the service. Every call opens its own connection, sends one request line,
// waits for one reply line (at most `timeout`) and folds every outcome, failures included,
// into a PowerDaemonSnapshot. Nothing blocks the caller's thread: each call is a coroutine
// on the caller's executor.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/power/keep_awake.h"
#include "agent/power/power_manager.h"

namespace tarn::agent {

inline constexpr std::string_view kPowerDaemonUnit = "ostrel-power.service";
inline constexpr std::string_view kDefaultPowerDaemonSocket = "/run/ostrel/power.sock";

// $OSTREL_POWER_SOCKET when set, else /run/ostrel/power.sock.
std::string powerDaemonSocketPath();

struct PowerDaemonSnapshot {
  bool ok = false;
  bool disableSleepActive = false;
  std::string reason;
  std::optional<std::string> lastSafetyReason;
  bool operator==(const PowerDaemonSnapshot&) const = default;
};

// Reads one reply line: `ok` and `disableSleepActive` count only as booleans, a missing
// `reason` becomes "helper_error".
PowerDaemonSnapshot snapshotFromReply(std::string_view line);

// requiresApproval for "helper_requires_approval"; unavailable for a failure with reason
// "helper_unavailable" or "helper_not_found"; error for any other failure; otherwise enabled
// when sleep is reported off, else disabled.
DisableSleepState disableSleepStateFor(const PowerDaemonSnapshot& snapshot);

enum class ServiceStatus { enabled, requiresApproval, notFound, notRegistered };

// The unit as systemd would find it below `root`: not found without a unit file in any unit
// folder; requires approval when it is there but no target's wants folder under
// etc/systemd/system links it (root must run `systemctl enable`); enabled otherwise.
ServiceStatus systemdUnitStatus(const std::string& root = "/");

struct PowerDaemonClientOptions {
  std::string socketPath;  // empty: powerDaemonSocketPath()
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(5);
  std::string systemdRoot = "/";
  // Undoes the registration; empty: nothing to undo, since enabling the unit is root's
  // decision and an idle daemon keeps nothing switched off.
  std::function<bool()> unregisterService;
};

class PowerDaemonClient {
 public:
  explicit PowerDaemonClient(PowerDaemonClientOptions options = {});

  // The unit's status; "enabled" only when its socket also answers (an enabled unit whose
  // daemon is not running reads "not registered", which the agent cannot fix on its own).
  boost::asio::awaitable<ServiceStatus> ensureRegistered();
  boost::asio::awaitable<PowerDaemonSnapshot> enable();
  boost::asio::awaitable<PowerDaemonSnapshot> status();
  // With `unregister`, an ok reply must also show sleep handling back on before the
  // registration is undone.
  boost::asio::awaitable<PowerDaemonSnapshot> disable(bool unregister);

 private:
  boost::asio::awaitable<PowerDaemonSnapshot> call(std::string_view op);
  boost::asio::awaitable<bool> socketAnswers();

  PowerDaemonClientOptions options_;
};

// The power manager's default runDisableSleep: a new client for every call.
RunDisableSleep runPowerDaemon(PowerDaemonClientOptions options = {});

}  // namespace tarn::agent
