#pragma once
// What this machine offers, as the resolvers read it. Rebuilt from settings and the
// environment on every use; nothing here is cached.
#include <optional>
#include <string>
#include <vector>

namespace tarn::agent {

struct AgentProfile {
  std::string profileId;
  std::string repoRoot;
  std::string buildTemplate;
  std::string claudeChatTemplate;
  std::string codexChatTemplate;
  std::string terminalChatTemplate;
  std::string aiPlanTemplate;
  std::string aiApplyTemplate;
  std::optional<std::string> createProjectRoot;
  std::vector<std::string> actions;
};

}  // namespace tarn::agent
