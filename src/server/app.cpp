#include "server/app.h"

#include <algorithm>

#include "common/log.h"
#include "wire/task_kinds.h"

namespace tarn::server {

App::App(std::string tok, std::unique_ptr<TaskStore> st, std::unique_ptr<AgentSecretStore> sec,
         std::shared_ptr<PushRelayClient> relay, AppOptions opts)
    : options(opts),
      store(std::move(st)),
      secrets(std::move(sec)),
      pushRelay(std::move(relay)),
      pushEmitter(pushRelay ? std::make_unique<PushRelayEmitter>(pushRelay, opts.pushOfflineDebounce) : nullptr),
      sched(*store, agents) {
  auth.token = std::move(tok);
  auth.agentToken = [s = secrets.get()](std::string_view agentId, std::string_view token) {
    return s->Verify(agentId, token);
  };
  auth.anyAgentToken = [s = secrets.get()](std::string_view token) { return s->VerifyAny(token); };
}

App::~App() {
  // The emitter goes before the store and the registry: they must stop calling it first.
  store->SetOnEvent(nullptr);
  agents.setOnEvent(nullptr, nullptr);
  // Then the store: continuations it still holds run against the other components.
  store->Close();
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
  auto relay = PushRelayClient::NewPushRelayClientFromEnv(config.pushRelayURL, config.pushRelayInstallPath);
  return NewAppWithStoreSecretsAndRelay(config.token, store ? std::move(*store) : nullptr,
                                        secrets ? std::move(*secrets) : nullptr, std::move(relay));
}

std::unique_ptr<App> App::NewAppWithStoreSecretsAndRelay(std::string token, std::unique_ptr<TaskStore> store,
                                                         std::unique_ptr<AgentSecretStore> secrets,
                                                         std::shared_ptr<PushRelayClient> relay,
                                                         AppOptions options) {
  if (!store) store = std::move(*TaskStore::NewPersistentTaskStore(""));
  if (!secrets) secrets = std::make_unique<AgentSecretStore>();
  std::unique_ptr<App> app(
      new App(std::move(token), std::move(store), std::move(secrets), std::move(relay), options));
  app->sched.setOnDone([a = app.get()](const std::string& taskId) { a->releaseWorkspaceLock(taskId); });
  if (PushRelayEmitter* push = app->pushEmitter.get()) {
    app->store->SetOnEvent(
        [push](const TaskEvent& event, const std::optional<Task>& task) { push->NotifyTaskEvent(event, task); },
        &PushRelayEmitter::WantsTaskEvent);
    app->agents.setOnEvent([push](const AgentEvent& event) { push->NotifyAgentEvent(event); }, push->spawner());
  }
  app->recoverState();
  return app;
}

void App::recoverState() {
  std::vector<Task> tasks = store->List();
  // Queued work keeps the order it was created in.
  std::sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.CreatedAt < b.CreatedAt; });
  for (const Task& t : tasks) {
    if (t.Status == kStatusQueued) sched.Enqueue(t);
    if (t.Action != wire::kActionAITask || isTerminalStatus(t.Status)) continue;
    acquireWorkspaceLock(t.ID, t.AgentID, t.ProjectPath);
    if (t.ApprovalState == kApprovalAwaitingClient && !t.ProposalDiff.empty()) recoveredApply.markRecoveredApply(t.ID);
  }
}

}  // namespace tarn::server
