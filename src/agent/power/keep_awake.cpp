#include "agent/power/keep_awake.h"

#include <fmt/format.h>

#include <cstdint>

namespace tarn::agent {

namespace json = boost::json;

std::optional<KeepAwakeMode> parseKeepAwakeMode(std::string_view raw) {
  if (raw == "off") return KeepAwakeMode::off;
  if (raw == "while_working") return KeepAwakeMode::whileWorking;
  if (raw == "always_ready") return KeepAwakeMode::alwaysReady;
  return std::nullopt;
}

std::string_view rawValue(KeepAwakeMode mode) {
  switch (mode) {
    case KeepAwakeMode::off: return "off";
    case KeepAwakeMode::whileWorking: return "while_working";
    case KeepAwakeMode::alwaysReady: return "always_ready";
  }
  return "while_working";
}

std::optional<PowerSource> parsePowerSource(std::string_view raw) {
  if (raw == "ac") return PowerSource::ac;
  if (raw == "battery") return PowerSource::battery;
  if (raw == "unknown") return PowerSource::unknown;
  return std::nullopt;
}

std::string_view rawValue(PowerSource source) {
  switch (source) {
    case PowerSource::ac: return "ac";
    case PowerSource::battery: return "battery";
    case PowerSource::unknown: return "unknown";
  }
  return "unknown";
}

json::object toJSON(const KeepAwakeStatus& s) {
  json::object o;
  o["desiredMode"] = rawValue(s.desiredMode);
  o["effectiveMode"] = rawValue(s.effectiveMode);
  o["effectiveReason"] = s.effectiveReason;
  if (s.reason) o["reason"] = *s.reason;
  o["powerSource"] = rawValue(s.powerSource);
  if (s.batteryPercent) o["batteryPercent"] = *s.batteryPercent;
  if (s.isCharging) o["isCharging"] = *s.isCharging;
  o["thermalState"] = s.thermalState;
  o["assertionActive"] = s.assertionActive;
  o["disableSleepActive"] = s.disableSleepActive;
  o["updatedAt"] = s.updatedAt;
  return o;
}

namespace {

Result<std::string> requiredString(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return fail(fmt::format("keep-awake status: {} must be a string", key));
  return std::string(v->get_string());
}

Result<bool> requiredBool(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_bool()) return fail(fmt::format("keep-awake status: {} must be a boolean", key));
  return v->get_bool();
}

Result<KeepAwakeMode> requiredMode(const json::object& o, std::string_view key) {
  auto text = requiredString(o, key);
  if (!text) return std::unexpected(text.error());
  auto mode = parseKeepAwakeMode(*text);
  if (!mode) return fail(fmt::format("keep-awake status: {} is not a keep-awake mode", key));
  return *mode;
}

}  // namespace

Result<KeepAwakeStatus> keepAwakeStatusFromJSON(const json::value& value) {
  const json::object* o = value.if_object();
  if (!o) return fail("keep-awake status: not an object");
  KeepAwakeStatus s;
  auto desired = requiredMode(*o, "desiredMode");
  if (!desired) return std::unexpected(desired.error());
  auto effective = requiredMode(*o, "effectiveMode");
  if (!effective) return std::unexpected(effective.error());
  auto effectiveReason = requiredString(*o, "effectiveReason");
  if (!effectiveReason) return std::unexpected(effectiveReason.error());
  auto source = requiredString(*o, "powerSource");
  if (!source) return std::unexpected(source.error());
  auto parsedSource = parsePowerSource(*source);
  if (!parsedSource) return fail("keep-awake status: powerSource is not a power source");
  auto thermal = requiredString(*o, "thermalState");
  if (!thermal) return std::unexpected(thermal.error());
  auto assertion = requiredBool(*o, "assertionActive");
  if (!assertion) return std::unexpected(assertion.error());
  auto disableSleep = requiredBool(*o, "disableSleepActive");
  if (!disableSleep) return std::unexpected(disableSleep.error());
  auto updatedAt = requiredString(*o, "updatedAt");
  if (!updatedAt) return std::unexpected(updatedAt.error());

  s.desiredMode = *desired;
  s.effectiveMode = *effective;
  s.effectiveReason = std::move(*effectiveReason);
  s.powerSource = *parsedSource;
  s.thermalState = std::move(*thermal);
  s.assertionActive = *assertion;
  s.disableSleepActive = *disableSleep;
  s.updatedAt = std::move(*updatedAt);

  if (const json::value* v = o->if_contains("reason"); v && !v->is_null()) {
    if (!v->is_string()) return fail("keep-awake status: reason must be a string");
    s.reason = std::string(v->get_string());
  }
  if (const json::value* v = o->if_contains("batteryPercent"); v && !v->is_null()) {
    if (!v->is_int64() && !v->is_uint64()) return fail("keep-awake status: batteryPercent must be an integer");
    auto n = v->to_number<std::int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return fail("keep-awake status: batteryPercent out of range");
    s.batteryPercent = static_cast<int>(n);
  }
  if (const json::value* v = o->if_contains("isCharging"); v && !v->is_null()) {
    if (!v->is_bool()) return fail("keep-awake status: isCharging must be a boolean");
    s.isCharging = v->get_bool();
  }
  return s;
}

json::object statusPayload(const KeepAwakeStatus& s) {
  json::object o;
  o["desiredMode"] = rawValue(s.desiredMode);
  o["effectiveMode"] = rawValue(s.effectiveMode);
  o["effectiveReason"] = s.effectiveReason;
  o["powerSource"] = rawValue(s.powerSource);
  o["supportsAlwaysReady"] = true;
  o["assertionActive"] = s.assertionActive;
  o["disableSleepActive"] = s.disableSleepActive;
  o["updatedAt"] = s.updatedAt;
  o["thermalState"] = s.thermalState;
  if (s.batteryPercent) o["batteryPercent"] = *s.batteryPercent;
  if (s.isCharging) o["isCharging"] = *s.isCharging;
  if (s.reason) o["reason"] = *s.reason;
  return o;
}

std::string_view actionName(const DisableSleepAction& action) {
  switch (action.kind) {
    case DisableSleepAction::Kind::disable: return "disable";
    case DisableSleepAction::Kind::enable: return "enable";
    case DisableSleepAction::Kind::status: return "status";
  }
  return "status";
}

std::string_view storedReason(DisableSleepState state) {
  switch (state) {
    case DisableSleepState::enabled: return "user_selected";
    case DisableSleepState::disabled: return "disabled";
    case DisableSleepState::unavailable: return "helper_unavailable";
    case DisableSleepState::requiresApproval: return "helper_requires_approval";
    case DisableSleepState::error: return "helper_error";
  }
  return "helper_error";
}

std::string_view logName(DisableSleepState state) {
  switch (state) {
    case DisableSleepState::enabled: return "enabled";
    case DisableSleepState::disabled: return "disabled";
    case DisableSleepState::unavailable: return "unavailable";
    case DisableSleepState::requiresApproval: return "requiresApproval";
    case DisableSleepState::error: return "error";
  }
  return "error";
}

}  // namespace tarn::agent
