#pragma once
// The power daemon: keeps logind from suspending the machine when its lid closes while the
// agent asks for it ("Always Ready"), and hands sleep handling back on its own when the
// machine leaves AC power, runs critically hot, the agent falls silent or goes away, or no
// agent confirms the setting shortly after the daemon starts.
//
// Clients talk over a Unix stream socket, one JSON object per line each way:
//   {"op":"enable"} | {"op":"disable"} | {"op":"status"}
// and each request gets one reply object. A peer whose credentials do not meet the
// requirement is closed without a word, and so is a connection on which any bytes come
// from a process other than the one that connected or fail the requirement themselves; a
// line that is not such a request gets {"ok":false,"reason":"bad_request"} and the
// connection stays open.
//
// Everything runs on one io_context thread; the state needs no lock.
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "power_daemon/peer_requirement.h"

namespace tarn::power_daemon {

// The four things the daemon asks of the machine; tests replace them.
struct PowerDaemonOperations {
  std::function<bool(bool on)> setDisableSleep;  // on: hold the lid-switch inhibitor; off: drop it
  std::function<bool()> disableSleepActive;       // we hold it and logind lists it
  std::function<bool()> isOnAC;
  std::function<int()> thermalState;              // 0 nominal, 1 fair, 2 serious, 3 critical
};

// A logind "sleep:handle-lid-switch" block inhibitor, and readings of the kernel's
// power-supply and thermal folders. `log` hears why logind refused.
PowerDaemonOperations liveOperations(std::string powerSupplyRoot, std::string thermalRoot,
                                     std::function<void(std::string_view)> log);

using Seconds = std::chrono::duration<double>;

struct PowerDaemonSettings {
  std::string socketPath = "/run/ostrel/power.sock";
  // Members of this group may connect (the socket and a folder the daemon creates get it,
  // mode 0660/0750); absent: only the daemon's own user.
  std::optional<gid_t> socketGroup;
  // The requirement text; absent or unparsable: every client is refused.
  std::optional<std::string> requirement;
  Seconds bootGrace{60};
  Seconds disconnectGrace{120};
  Seconds heartbeatTimeout{95};
  std::optional<Seconds> monitorInterval = Seconds{60};
  // Every call opens a connection for one request, so a connection that has not had its
  // next request read and answered within this long is closed: the connection slots are
  // few, and idle holders must not keep the agent out for long.
  Seconds idleTimeout{5};
  std::string procRoot = "/proc";
  std::string powerSupplyRoot = "/sys/class/power_supply";
  std::string thermalRoot = "/sys/class/thermal";
};

// Reads OSTREL_POWER_SOCKET, OSTREL_POWER_SOCKET_GROUP (default "ostrel"),
// OSTREL_AGENT_CODE_REQUIREMENT, OSTREL_POWER_BOOT_GRACE_SECONDS,
// OSTREL_POWER_DISCONNECT_GRACE_SECONDS, OSTREL_POWER_HEARTBEAT_TIMEOUT_SECONDS,
// OSTREL_POWER_IDLE_TIMEOUT_SECONDS, OSTREL_POWER_MONITOR_INTERVAL_SECONDS (0: no
// monitor), OSTREL_POWER_SUPPLY_DIR and
// OSTREL_THERMAL_DIR. Fails on a value that does not read; a socket group that does not
// exist is logged and leaves the socket to the daemon's own user.
[[nodiscard]] Result<PowerDaemonSettings> settingsFromEnvironment(std::function<void(std::string_view)> log);

class PowerDaemon : public std::enable_shared_from_this<PowerDaemon> {
 public:
  using Log = std::function<void(std::string_view line)>;

  // Binds the socket, schedules the boot reconcile and starts the monitor.
  [[nodiscard]] static Result<std::shared_ptr<PowerDaemon>> start(boost::asio::io_context& io,
                                                                  PowerDaemonSettings settings,
                                                                  PowerDaemonOperations operations, Log log);
  ~PowerDaemon();
  PowerDaemon(const PowerDaemon&) = delete;
  PowerDaemon& operator=(const PowerDaemon&) = delete;

  // Closes the socket and every connection, cancels the watchdogs and removes the socket file.
  void stop();

 private:
  struct Impl;
  explicit PowerDaemon(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarn::power_daemon
