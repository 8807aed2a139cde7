#include "agent/config/agent_profile.h"

#include "agent/config/projects_store.h"
#include "agent/config/runtime_defaults.h"
#include "agent/base/settings_store.h"
#include "wire/task_kinds.h"

namespace tarn::agent {

AgentProfile loadAgentProfile(SettingsStore& store, const EnvironmentMap& env, const std::string& executableDir) {
  AgentProfile p;
  p.profileId = RuntimeDefaults::profileId(store, env);
  p.repoRoot = RuntimeDefaults::repoRoot(store, env);
  p.buildTemplate = RuntimeDefaults::buildTemplate(store, env);
  p.claudeChatTemplate = RuntimeDefaults::chatTemplate(store, env);
  p.codexChatTemplate = RuntimeDefaults::codexChatTemplate(store, env);
  p.terminalChatTemplate = RuntimeDefaults::terminalChatTemplate(store, env);
  p.aiPlanTemplate = RuntimeDefaults::aiPlanTemplate(store, env);
  p.aiApplyTemplate = RuntimeDefaults::aiApplyTemplate(store, env);
  p.mcpApproverPath = RuntimeDefaults::mcpApproverPath(store, env, executableDir);
  p.createProjectRoot = CreateProjectRootStore::load(store, env);
  // Every sub-folder of the project folder is offered without being stored.
  auto projects = AgentProjectsStore::loadConfigured(store, env);
  auto discovered = AgentProjectsStore::discoverProjects(p.createProjectRoot);
  projects.insert(projects.end(), discovered.begin(), discovered.end());
  p.projects = AgentProjectsStore::normalizeExisting(std::move(projects));
  for (const auto& kind : wire::kTaskKindNames) p.actions.emplace_back(kind.action);
  p.chatSystems = {"codex", "claude"};
  p.approvalModes = {"on_request", "none"};
  p.codexPath = RuntimeDefaults::codexPath(store, env);
  return p;
}

}  // namespace tarn::agent
