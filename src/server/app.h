#pragma once
// The coordinator's composition root: owns every component. Handlers never see it: the route
// table hands each one only the components it uses.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/router.h"
#include "net/server_tls.h"
#include "server/agents/agent_registry.h"
#include "server/agents/agent_secret_store.h"
#include "server/approvals/recovered_applies.h"
#include "server/approvals/tool_approvals.h"
#include "server/config.h"
#include "server/http/auth.h"
#include "server/http/static_assets.h"
#include "server/http/ws_tickets.h"
#include "server/push/push_relay_client.h"
#include "server/push/push_relay_emitter.h"
#include "server/scheduling/scheduler.h"
#include "server/scheduling/workspace_locks.h"
#include "server/tasks/task_store.h"
#include "server/terminal/terminal_registry.h"

namespace tarn::server {

// Limits that tests shorten.
struct AppOptions {
  std::chrono::milliseconds toolApprovalTimeout{std::chrono::minutes(5)};
  // How long an agent must stay away before the phone is told it went offline.
  std::chrono::milliseconds pushOfflineDebounce{std::chrono::seconds(20)};
  // How long an agent's live connection has to answer a ping when another connection asks
  // for the same agent id without the agent's own secret.
  std::chrono::milliseconds agentLivePingWait{std::chrono::seconds(5)};
  // Browser sign-in tickets for WebSockets.
  WsTicketOptions wsTickets;
};

class App {
 public:
  // Builds the components from the configuration; unreadable files fall back to memory.
  static std::unique_ptr<App> NewApp(const ServerConfig& config);
  // Builds an App around prepared components; absent ones become empty in-memory ones, and
  // without a relay client no push notifications are sent.
  static std::unique_ptr<App> NewAppWithStoreSecretsAndRelay(std::string token,
                                                             std::unique_ptr<TaskStore> store,
                                                             std::unique_ptr<AgentSecretStore> secrets,
                                                             std::shared_ptr<PushRelayClient> relay = nullptr,
                                                             AppOptions options = {});
  ~App();

  // The route table every request goes through; `tls` is the identity "/v1/tls" reports
  // (null: TLS is off); `web` the browser client's files served at "/".
  net::Router routes(std::shared_ptr<const net::ServerTls> tls = nullptr, AssetTable web = {});

  bool acquireWorkspaceLock(const std::string& taskId, std::string_view agentId, std::string_view projectPath) {
    return locks.acquireWorkspaceLock(taskId, agentId, projectPath);
  }
  void releaseWorkspaceLock(const std::string& taskId) { locks.releaseWorkspaceLock(taskId); }
  // Next value of the process-wide sequence for frames that are not stored task events.
  std::int64_t nextCounter() { return ++counter; }

  const AppOptions options;
  std::unique_ptr<TaskStore> store;
  std::unique_ptr<AgentSecretStore> secrets;
  AgentRegistry agents{100};
  std::shared_ptr<PushRelayClient> pushRelay;     // absent: no relay configured
  std::unique_ptr<PushRelayEmitter> pushEmitter;  // present exactly when pushRelay is
  Scheduler sched;
  TerminalRegistry terminals;
  std::atomic<std::int64_t> counter{0};
  WorkspaceLocks locks;
  ToolApprovals toolApprovals;
  RecoveredApplies recoveredApply;
  AuthConfig auth;  // holds the shared token
  WsTickets wsTickets{options.wsTickets};

 private:
  App(std::string token, std::unique_ptr<TaskStore> store, std::unique_ptr<AgentSecretStore> secrets,
      std::shared_ptr<PushRelayClient> relay, AppOptions options);
  // Rebuilds queues, workspace locks and the recovered-apply set from the stored tasks.
  void recoverState();
};

}  // namespace tarn::server
