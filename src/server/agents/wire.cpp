#include "server/agents/wire.h"

#include <cmath>
#include <limits>

#include "common/strings.h"

namespace tarn::server {

std::string encodeCommand(const AgentCommand& cmd) {
  json::object o;
  o["type"] = cmd.Type;
  if (!cmd.TaskID.empty()) o["taskId"] = cmd.TaskID;
  if (!cmd.Payload.empty()) o["payload"] = sortedObjectDeep(cmd.Payload);
  return tarn::toJSON(json::value(std::move(o)));
}

namespace {

std::string stringOf(const json::value* v) {
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

long long integerOf(const json::value* v) {
  if (!v) return 1;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    auto u = v->get_uint64();
    return u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  if (v->is_double()) {
    double d = std::trunc(v->get_double());
    if (d >= 9.2e18) return std::numeric_limits<long long>::max();
    if (d <= -9.2e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
  }
  return 1;
}

}  // namespace

const json::value* ReportReader::find(std::string_view key) const { return report_.if_contains(key); }
std::string ReportReader::str(std::string_view key) const { return trim(stringOf(find(key))); }
std::string ReportReader::raw(std::string_view key) const { return stringOf(find(key)); }
long long ReportReader::integer(std::string_view key) const { return integerOf(find(key)); }
bool ReportReader::boolean(std::string_view key) const { return boolFromAny(find(key)); }
std::vector<std::string> ReportReader::strings(std::string_view key) const {
  return stringSliceFromAny(find(key));
}
AgentPowerStatus ReportReader::powerStatus(std::string_view key) const {
  return agentPowerStatusFromAny(find(key));
}

bool boolFromAny(const json::value* v) {
  if (!v) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_string()) return equalFold(trim(v->get_string()), "true");
  return false;
}

std::vector<std::string> stringSliceFromAny(const json::value* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) continue;
    std::string s = trim(e.get_string());
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

AgentPowerStatus agentPowerStatusFromAny(const json::value* v) {
  AgentPowerStatus s;
  if (!v || !v->is_object()) return s;
  ReportReader r(v->get_object());
  s.DesiredMode = r.str("desiredMode");
  s.EffectiveMode = r.str("effectiveMode");
  s.EffectiveReason = r.str("effectiveReason");
  s.Reason = r.str("reason");
  s.PowerSource = r.str("powerSource");
  s.SupportsAlwaysReady = r.boolean("supportsAlwaysReady");
  if (auto* p = r.find("batteryPercent"); p && p->is_number()) s.BatteryPercent = integerOf(p);
  if (auto* c = r.find("isCharging"); c && c->is_bool()) s.IsCharging = c->get_bool();
  s.ThermalState = r.str("thermalState");
  s.AssertionActive = r.boolean("assertionActive");
  s.DisableSleepActive = r.boolean("disableSleepActive");
  s.UpdatedAt = r.str("updatedAt");
  return s;
}

AgentCapabilities capabilitiesFromReport(const json::object& report) {
  ReportReader r(report);
  AgentCapabilities c;
  c.Profiles = r.strings("profiles");
  c.Projects = r.strings("projects");
  c.CreateProjectRoot = r.str("createProjectRoot");
  c.Actions = r.strings("actions");
  c.TaskKinds = r.strings("taskKinds");
  c.ChatSystems = r.strings("chatSystems");
  c.ApprovalModes = r.strings("approvalModes");
  c.BuildTemplate = r.str("buildTemplate");
  c.RepoRoot = r.str("repoRoot");
  c.SupportsApproval = r.boolean("supportsApproval");
  if (auto* v = r.find("codexAvailable"); v && v->is_bool()) c.CodexAvailable = v->get_bool();
  return c;
}

}  // namespace tarn::server
