#pragma once
// The kernel's view of the machine's power: which supply it runs on and how hot it is.
// Shared by the agent (its telemetry) and the power daemon (its guardrails).
#include <optional>
#include <string>
#include <string_view>

namespace tarn::platform {

struct PowerSupplyReading {
  enum class Source { ac, battery, unknown };
  Source source = Source::unknown;
  std::optional<int> batteryPercent;
  std::optional<bool> isCharging;
};

// Reads the power-supply class folder: an online Mains/USB supply means AC; otherwise a
// discharging battery, or a battery beside supplies that all read offline, means battery.
// Batteries of peripherals (scope "Device") are not the machine's and are skipped.
// The first battery (in name order) gives the percent and whether it charges. Nothing
// readable gives source unknown.
PowerSupplyReading readPowerSupply(const std::string& root = "/sys/class/power_supply");

// The thermal level of the hottest zone, judged by its own trip points:
//   at or above a "critical" or "hot" trip  -> 3 critical (the kernel is about to act)
//   at or above a "passive" trip            -> 2 serious  (the CPU is being throttled)
//   at or above an "active" trip            -> 1 fair     (cooling has been switched on)
//   otherwise                               -> 0 nominal
// Trip points at or below 0 °C are placeholders and count for nothing. Nothing readable
// gives 0.
int readThermalLevel(const std::string& root = "/sys/class/thermal");

// "nominal", "fair", "serious", "critical"; anything else "unknown".
std::string_view thermalStateName(int level);

}  // namespace tarn::platform
