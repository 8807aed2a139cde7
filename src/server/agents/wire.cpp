#include "server/agents/wire.h"

#include "common/strings.h"
#include "wire/loose_read.h"

namespace tarn::server {

// Written straight out: every keystroke passes here, so no envelope or sorted copy is built.
std::string encodeCommand(const AgentCommand& cmd) {
  std::string out = R"({"type":)";
  appendJSONString(out, cmd.Type);
  if (!cmd.TaskID.empty()) {
    out += R"(,"taskId":)";
    appendJSONString(out, cmd.TaskID);
  }
  if (!cmd.Payload.empty()) {
    out += R"(,"payload":)";
    appendJSONSortedKeys(out, cmd.Payload);
  }
  out += '}';
  return out;
}

const json::value* ReportReader::find(std::string_view key) const { return report_.if_contains(key); }
std::string ReportReader::str(std::string_view key) const { return trim(wire::looseString(find(key))); }
std::string ReportReader::raw(std::string_view key) const { return wire::looseString(find(key)); }
long long ReportReader::integer(std::string_view key) const { return wire::looseInteger(find(key)); }
bool ReportReader::boolean(std::string_view key) const { return boolFromAny(find(key)); }
std::vector<std::string> ReportReader::strings(std::string_view key) const {
  return stringSliceFromAny(find(key));
}
AgentPowerStatus ReportReader::powerStatus(std::string_view key) const {
  return agentPowerStatusFromAny(find(key));
}

bool boolFromAny(const json::value* v) { return wire::looseBool(v); }

std::vector<std::string> stringSliceFromAny(const json::value* v) { return wire::looseStrings(v); }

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
  if (auto* p = r.find("batteryPercent"); p && p->is_number()) s.BatteryPercent = wire::looseInteger(p);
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
