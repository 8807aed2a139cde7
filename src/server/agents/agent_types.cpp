#include "server/agents/agent_types.h"

namespace tarn::server {

json::object toJSON(const AgentCapabilities& c) {
  json::object o;
  putIfNotEmpty(o, "profiles", c.Profiles);
  putIfNotEmpty(o, "projects", c.Projects);
  putIfNotEmpty(o, "createProjectRoot", c.CreateProjectRoot);
  putIfNotEmpty(o, "actions", c.Actions);
  putIfNotEmpty(o, "taskKinds", c.TaskKinds);
  putIfNotEmpty(o, "chatSystems", c.ChatSystems);
  putIfNotEmpty(o, "approvalModes", c.ApprovalModes);
  putIfNotEmpty(o, "buildTemplate", c.BuildTemplate);
  putIfNotEmpty(o, "repoRoot", c.RepoRoot);
  if (c.SupportsApproval) o["supportsApproval"] = true;
  if (c.CodexAvailable) o["codexAvailable"] = *c.CodexAvailable;
  return o;
}

json::object toJSON(const AgentPowerStatus& s) {
  json::object o;
  o["desiredMode"] = s.DesiredMode;
  o["effectiveMode"] = s.EffectiveMode;
  o["effectiveReason"] = s.EffectiveReason;
  putIfNotEmpty(o, "reason", s.Reason);
  o["powerSource"] = s.PowerSource;
  if (s.SupportsAlwaysReady) o["supportsAlwaysReady"] = true;
  if (s.BatteryPercent) o["batteryPercent"] = *s.BatteryPercent;
  if (s.IsCharging) o["isCharging"] = *s.IsCharging;
  putIfNotEmpty(o, "thermalState", s.ThermalState);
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
