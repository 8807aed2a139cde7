#include "server/agents/agent_types.h"

namespace tarn::server {

namespace {
void putList(json::object& o, const char* key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  json::array a;
  for (const auto& s : list) a.emplace_back(s);
  o[key] = std::move(a);
}
void putString(json::object& o, const char* key, const std::string& s) {
  if (!s.empty()) o[key] = s;
}
}  // namespace

json::object toJSON(const AgentCapabilities& c) {
  json::object o;
  putList(o, "profiles", c.Profiles);
  putList(o, "projects", c.Projects);
  putString(o, "createProjectRoot", c.CreateProjectRoot);
  putList(o, "actions", c.Actions);
  putList(o, "taskKinds", c.TaskKinds);
  putList(o, "chatSystems", c.ChatSystems);
  putList(o, "approvalModes", c.ApprovalModes);
  putString(o, "buildTemplate", c.BuildTemplate);
  putString(o, "repoRoot", c.RepoRoot);
  if (c.SupportsApproval) o["supportsApproval"] = true;
  if (c.CodexAvailable) o["codexAvailable"] = *c.CodexAvailable;
  return o;
}

json::object toJSON(const AgentPowerStatus& s) {
  json::object o;
  o["desiredMode"] = s.DesiredMode;
  o["effectiveMode"] = s.EffectiveMode;
  o["effectiveReason"] = s.EffectiveReason;
  putString(o, "reason", s.Reason);
  o["powerSource"] = s.PowerSource;
  if (s.SupportsAlwaysReady) o["supportsAlwaysReady"] = true;
  if (s.BatteryPercent) o["batteryPercent"] = *s.BatteryPercent;
  if (s.IsCharging) o["isCharging"] = *s.IsCharging;
  putString(o, "thermalState", s.ThermalState);
  o["assertionActive"] = s.AssertionActive;
  o["disableSleepActive"] = s.DisableSleepActive;
  o["updatedAt"] = s.UpdatedAt;
  return o;
}

json::object toJSON(const AgentEvent& e) {
  json::object o;
  o["type"] = e.Type;
  o["agentId"] = e.AgentID;
  o["timestamp"] = formatRFC3339Nano(e.Timestamp);
  o["status"] = toJSON(e.Status);
  return o;
}

}  // namespace tarn::server
