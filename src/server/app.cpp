#include "server/app.h"

#include <algorithm>

#include "common/log.h"

namespace tarn::server {

App::App(std::string tok, std::unique_ptr<TaskStore> st, std::unique_ptr<AgentSecretStore> sec, AppOptions opts)
    : token(std::move(tok)), options(opts), store(std::move(st)), secrets(std::move(sec)), sched(*store, agents) {
  auth.token = token;
  auth.secrets = secrets.get();
}

// The store goes first: continuations it still holds run against the other components.
App::~App() {
  if (store) store->Close();
}

std::unique_ptr<App> App::NewApp(const ServerConfig& config) {
  auto store = TaskStore::NewPersistentTaskStore(config.statePath);
  if (!store) {
    logf("failed to load coordinator state from {}: {}; using in-memory state", config.statePath,
         store.error().message);
  }
  auto secrets = AgentSecretStore::NewAgentSecretStore(config.secretsPath);
  if (!secrets) {
    logf("failed to load agent secrets from {}: {}; using in-memory agent secrets", config.secretsPath,
         secrets.error().message);
  }
  return NewAppWithStoreSecretsAndRelay(config.token, store ? std::move(*store) : nullptr,
                                        secrets ? std::move(*secrets) : nullptr);
}

std::unique_ptr<App> App::NewAppWithStoreSecretsAndRelay(std::string token, std::unique_ptr<TaskStore> store,
                                                         std::unique_ptr<AgentSecretStore> secrets,
                                                         AppOptions options) {
  if (!store) store = std::move(*TaskStore::NewPersistentTaskStore(""));
  if (!secrets) secrets = std::make_unique<AgentSecretStore>();
  std::unique_ptr<App> app(new App(std::move(token), std::move(store), std::move(secrets), options));
  app->sched.setOnDone([a = app.get()](const std::string& taskId) { a->releaseWorkspaceLock(taskId); });
  app->recoverState();
  return app;
}

void App::recoverState() {
  std::vector<Task> tasks = store->List();
  // Queued work keeps the order it was created in.
  std::sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.CreatedAt < b.CreatedAt; });
  for (const Task& t : tasks) {
    if (t.Status == kStatusQueued) sched.Enqueue(t);
    if (t.Action != "ai_task" || isTerminalStatus(t.Status)) continue;
    acquireWorkspaceLock(t.ID, t.AgentID, t.ProjectPath);
    if (t.ApprovalState == kApprovalAwaitingClient && !t.ProposalDiff.empty()) markRecoveredApply(t.ID);
  }
}

void App::markRecoveredApply(const std::string& taskId) {
  std::lock_guard lock(recoveredMu_);
  recoveredApply_.insert(taskId);
}

bool App::isRecoveredApply(const std::string& taskId) const {
  std::lock_guard lock(recoveredMu_);
  return recoveredApply_.contains(taskId);
}

void App::clearRecoveredApply(const std::string& taskId) {
  std::lock_guard lock(recoveredMu_);
  recoveredApply_.erase(taskId);
}

}  // namespace tarn::server
