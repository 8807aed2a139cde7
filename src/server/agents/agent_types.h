#pragma once
// What an agent advertises and reports, and the agent event record.
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"

namespace tarn::server {

struct AgentCapabilities {
  std::vector<std::string> Profiles;
  std::vector<std::string> Projects;
  std::string CreateProjectRoot;
  std::vector<std::string> Actions;
  std::vector<std::string> TaskKinds;
  std::vector<std::string> ChatSystems;
  std::vector<std::string> ApprovalModes;
  std::string BuildTemplate;
  std::string RepoRoot;
  bool SupportsApproval = false;
  std::optional<bool> CodexAvailable;
};

struct AgentPowerStatus {
  std::string DesiredMode;
  std::string EffectiveMode;
  std::string EffectiveReason;
  std::string Reason;
  std::string PowerSource;
  bool SupportsAlwaysReady = false;
  std::optional<long long> BatteryPercent;
  std::optional<bool> IsCharging;
  std::string ThermalState;
  bool AssertionActive = false;
  bool DisableSleepActive = false;
  std::string UpdatedAt;
};

struct AgentEvent {
  std::string Type;
  std::string AgentID;
  TimePoint Timestamp{};
  AgentPowerStatus Status;
};

json::object toJSON(const AgentCapabilities& c);
json::object toJSON(const AgentPowerStatus& s);
json::object toJSON(const AgentEvent& e);

}  // namespace tarn::server
