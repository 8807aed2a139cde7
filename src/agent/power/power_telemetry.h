#pragma once
// Where the power reading and the thermal state come from, and the loop that polls them.
// On a machine with /usr/bin/pmset its battery report is parsed; elsewhere the kernel's
// power-supply and thermal-zone folders are read.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/power/keep_awake.h"

namespace tarn::agent {

// Reads the text of `pmset -g batt`: the source from "AC Power"/"Battery Power", the
// percent from the first "<digits>%;", charging from "discharging"/"not charging"/"charging".
PowerTelemetry parsePMSetBatteryOutput(std::string_view text);

// Runs /usr/bin/pmset -g batt and parses what it printed; source unknown when it cannot run.
PowerTelemetry readPMSetTelemetry();

// Reads the power-supply class folder: an online Mains/USB supply means AC; otherwise a
// discharging battery, or a battery beside supplies that all read offline, means battery.
// Batteries of peripherals (scope "Device") are not the machine's and are skipped.
// The first battery (in name order) gives the percent and whether it charges. Nothing
// readable gives source unknown.
PowerTelemetry readSysfsTelemetry(const std::string& root = "/sys/class/power_supply");

// The thermal state of the hottest zone, judged by its own trip points:
//   at or above a "critical" or "hot" trip  -> "critical" (the kernel is about to act)
//   at or above a "passive" trip            -> "serious"  (the CPU is being throttled)
//   at or above an "active" trip            -> "fair"     (cooling has been switched on)
//   otherwise                               -> "nominal"
// Trip points at or below 0 °C are placeholders and count for nothing. Nothing readable
// gives "nominal".
std::string readThermalState(const std::string& root = "/sys/class/thermal");

// pmset where it is installed, the power-supply folder otherwise.
PowerTelemetry readTelemetry();

struct PowerTelemetryMonitorOptions {
  std::chrono::steady_clock::duration interval = std::chrono::seconds(30);
  std::function<PowerTelemetry()> readTelemetry;   // empty: readTelemetry()
  std::function<std::string()> readThermalState;   // empty: readThermalState()
};

// Polls the power reading and the thermal state. onTelemetry hears every reading, changed
// or not; onThermalState hears the first reading after start and every change after it
// (the way a thermal notification would). Both run on the executor's thread, except the
// first pair, which start() delivers on the caller's thread. Member functions are called
// on the executor's thread.
class PowerTelemetryMonitor {
 public:
  using TelemetryHandler = std::function<void(const PowerTelemetry&)>;
  using ThermalHandler = std::function<void(const std::string&)>;

  PowerTelemetryMonitor(boost::asio::any_io_executor executor, TelemetryHandler onTelemetry,
                        ThermalHandler onThermalState, PowerTelemetryMonitorOptions options = {});
  ~PowerTelemetryMonitor();
  PowerTelemetryMonitor(const PowerTelemetryMonitor&) = delete;
  PowerTelemetryMonitor& operator=(const PowerTelemetryMonitor&) = delete;

  // Cancels a running loop, reads at once, then reads again every interval.
  void start();
  // Cancels the loop; no handler is called after it returns.
  void stop();
  // Reads at once for a caller that comes round every interval anyway (the agent
  // heartbeat), and leaves the readings to it: the monitor's own timer rests, so the two
  // do not wake the process apart. Does nothing before start().
  void readNow();
  // The caller stopped coming round: the monitor's own timer takes over, due one interval
  // after the last reading.
  void resume();

 private:
  struct Loop;
  boost::asio::any_io_executor executor_;
  PowerTelemetryMonitorOptions options_;
  std::shared_ptr<Loop> loop_;
  TelemetryHandler onTelemetry_;
  ThermalHandler onThermalState_;
};

}  // namespace tarn::agent
