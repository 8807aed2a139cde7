#pragma once
// What this machine offers, as the resolvers and the register message read it. Rebuilt
// from settings and the environment on every use; nothing here is cached.
#include <optional>
#include <string>
#include <vector>

#include "agent/exec/shell_environment.h"

namespace tarn::agent {

class SettingsStore;

struct AgentProfile {
  std::string profileId;
  std::string repoRoot;
  std::string buildTemplate;
  std::string claudeChatTemplate;
  std::string codexChatTemplate;
  std::string terminalChatTemplate;
  std::string aiPlanTemplate;
  std::string aiApplyTemplate;
  std::string mcpApproverPath;
  std::vector<std::string> projects;
  std::optional<std::string> createProjectRoot;
  std::vector<std::string> actions;
  std::vector<std::string> chatSystems;
  std::vector<std::string> approvalModes;
  std::optional<std::string> codexPath;
};

// Assembles the profile. The store is not const: reading the project list prunes stored
// folders that no longer exist.
AgentProfile loadAgentProfile(SettingsStore& store, const EnvironmentMap& env, const std::string& executableDir);

}  // namespace tarn::agent
