#pragma once
// The keep-awake values the power manager, the daemon client, the menu and the dispatcher
// share: the user's mode, the power reading, the status snapshot and its wire form, and what
// is asked of and answered by the power daemon.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarn::agent {

// Declaration order is the storage and comparison order.
enum class KeepAwakeMode { off, whileWorking, alwaysReady };

// Exact (case-sensitive) raw value; any other text is no mode.
std::optional<KeepAwakeMode> parseKeepAwakeMode(std::string_view raw);
std::string_view rawValue(KeepAwakeMode mode);

enum class PowerSource { ac, battery, unknown };

std::optional<PowerSource> parsePowerSource(std::string_view raw);
std::string_view rawValue(PowerSource source);

struct PowerTelemetry {
  PowerSource powerSource = PowerSource::unknown;
  std::optional<int> batteryPercent;
  std::optional<bool> isCharging;
  bool operator==(const PowerTelemetry&) const = default;
};

struct KeepAwakeStatus {
  KeepAwakeMode desiredMode = KeepAwakeMode::whileWorking;
  KeepAwakeMode effectiveMode = KeepAwakeMode::whileWorking;
  std::string effectiveReason = "user_selected";
  std::optional<std::string> reason;
  PowerSource powerSource = PowerSource::unknown;
  std::optional<int> batteryPercent;
  std::optional<bool> isCharging;
  std::string thermalState = "nominal";
  bool assertionActive = false;
  bool disableSleepActive = false;
  std::string updatedAt;
  bool operator==(const KeepAwakeStatus&) const = default;
};

// The record with its own field names as keys; absent optionals are left out.
boost::json::object toJSON(const KeepAwakeStatus& status);
// Required fields must be there with their types; optionals may be missing or null.
[[nodiscard]] Result<KeepAwakeStatus> keepAwakeStatusFromJSON(const boost::json::value& value);

// What the agent reports inside agent.status, thermal warnings, heartbeats and register.
boost::json::object statusPayload(const KeepAwakeStatus& status);

// What to ask of the power daemon.
struct DisableSleepAction {
  enum class Kind { disable, enable, status };
  Kind kind = Kind::status;
  bool unregister = false;  // disable only: also remove the daemon's registration

  static DisableSleepAction disable(bool unregister) { return {Kind::disable, unregister}; }
  static DisableSleepAction enable() { return {Kind::enable, false}; }
  static DisableSleepAction status() { return {Kind::status, false}; }
  bool operator==(const DisableSleepAction&) const = default;
};

// "disable", "enable" or "status", as log lines spell the action.
std::string_view actionName(const DisableSleepAction& action);

// What the power daemon last reported.
enum class DisableSleepState { enabled, disabled, unavailable, requiresApproval, error };

// The reason the power manager stores with a state ("user_selected", "helper_unavailable"...).
std::string_view storedReason(DisableSleepState state);
// The case name, as log lines spell the state.
std::string_view logName(DisableSleepState state);

}  // namespace tarn::agent
