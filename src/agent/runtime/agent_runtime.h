#pragma once
// The agent's connection to the coordinator and what it does with each command: one
// WebSocket, the register message, the heartbeats, the dispatcher and the task runs. Runs
// on one executor; every member is called there.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/chat/chat_resolution.h"
#include "agent/chat/chat_turn.h"
#include "agent/exec/process_runner.h"
#include "agent/proposal/proposal_run.h"
#include "agent/base/outbox.h"
#include "agent/runtime/runtime_services.h"
#include "agent/terminal/terminal_session_manager.h"
#include "common/error.h"
#include "net/async_ws_client.h"

namespace tarn::agent {

struct AgentRuntimeOptions {
  std::chrono::milliseconds taskHeartbeat{std::chrono::seconds(5)};
  std::chrono::milliseconds agentHeartbeat{std::chrono::seconds(30)};
  // Pause before reconnecting: doubles from the first value up to the second, with jitter,
  // and starts over once a connection has registered.
  std::chrono::milliseconds reconnectInitial{std::chrono::seconds(1)};
  std::chrono::milliseconds reconnectMax{std::chrono::seconds(30)};
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(60)};
  // A coordinator that sends nothing this long, not even a pong to the ping that goes out
  // after half of it, is gone: the connection is dropped and the agent reconnects.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  // How long a closing handshake may take before the socket is dropped.
  std::chrono::milliseconds closeTimeout{std::chrono::seconds(5)};
  // One thread runs the executor the runtime is given: its connection then needs no strand.
  bool ownThread = false;
  // Task output waits while this much is queued for the coordinator.
  std::size_t outboxHighWater = 4u << 20;
  // Beyond this much waiting, messages that belong to no task are dropped (state messages
  // are coalesced instead, task reports always kept).
  std::size_t outboxLimit = 16u << 20;
  // Each git run of a proposal (its diff, the apply's check and apply) ends after this.
  std::chrono::milliseconds gitTimeout{std::chrono::seconds(120)};
  ProcessRunnerOptions runner;
  TerminalSessionOptions terminal;
  net::WsTrust trust;
};

// The socket URL for a configured coordinator URL: ws(s)://host[:port]/v1/ws/agent?agentId=...
// With a pinned certificate the socket is always wss: the coordinator serves TLS on the
// same port, and a pin over plain text would protect nothing.
[[nodiscard]] Result<std::string> agentSocketURL(std::string_view serverURL, std::string_view agentId,
                                                 bool pinned = false);

class AgentRuntime : public std::enable_shared_from_this<AgentRuntime> {
 public:
  AgentRuntime(boost::asio::any_io_executor executor, std::shared_ptr<RuntimeServices> services,
               AgentRuntimeOptions options = {});
  ~AgentRuntime();
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;

  void setOnStatus(std::function<void(const std::string&)> onStatus) { onStatus_ = std::move(onStatus); }

  // Connects (and keeps reconnecting) until stop(). Calling it again starts over.
  void start();
  // Ends the connection and a running task's process (not reported as cancelled).
  void stop();

  // Sends the register message again on the current connection (the projects changed).
  void reloadConfiguration();

  // Decodes and carries out one command frame; an error ends the connection.
  boost::asio::awaitable<Result<>> handleCommandData(std::string frame);
  // Queues one message for the coordinator; dropped while not connected.
  void sendJSON(const json::object& message);
  boost::asio::awaitable<void> sendRegisterMessage();

  void stopRunningProcessIfAny(bool cancelled);
  // Resumes a proposal waiting for the phone's decision, once; later calls do nothing.
  void resolvePendingApproval(bool approved);
  const std::optional<std::string>& currentTaskId() const { return currentTaskId_; }

 private:
  struct TaskSink;
  struct RunRequest {
    std::string taskId;
    std::string shell;
    std::string workingDir;
    std::int64_t timeoutSec = 1200;
    bool refreshCapabilitiesOnSuccess = false;
    // Chat turns: the conversation and how the tool's output reads.
    // Added to the child's environment: placeholder values, a chat's approver settings.
    std::string chatConversationID;
    std::optional<ChatJSONProvider> chatJSONProvider;
    EnvironmentMap extraEnvironment;
    // Sent right after "task.started" (an AI task's progress and prompt).
    std::vector<json::object> afterStarted;
  };

  boost::asio::awaitable<void> connectLoop(std::uint64_t cycle);
  boost::asio::awaitable<std::string> receiveLoop(std::shared_ptr<net::ClientWebSocket> ws);
  boost::asio::awaitable<void> taskHeartbeatLoop(std::uint64_t connection);
  boost::asio::awaitable<void> agentHeartbeatLoop(std::uint64_t connection);
  // Sleeps on the connection's timer; false when the connection or the cycle ended.
  boost::asio::awaitable<bool> pause(std::chrono::milliseconds d, std::uint64_t connection);
  // Sleeps until a task becomes current; false when the connection or the cycle ended.
  boost::asio::awaitable<bool> awaitTask(std::uint64_t connection);
  // The task the agent now runs; wakes the task heartbeat.
  void makeCurrent(const std::string& taskId);
  std::chrono::milliseconds nextBackoff();

  boost::asio::awaitable<void> handleAssign(std::string taskId, const struct AgentCommand& cmd);
  void runTask(RunRequest request);
  void taskFinished(const std::string& taskId, bool refresh, TaskExit exit, std::shared_ptr<ChatTurn> chat);
  void cleanupMCPConfig();

  // Proposal runs: the task made current, then the run on its own.
  void beginProposalTask(const std::string& taskId, const std::string& statusText);
  std::shared_ptr<ProposalRun> newProposalRun(const std::string& taskId);
  // Steps of a recovered apply that must happen before the next frame: busy check, folder,
  // the task made current. False when the apply was refused (already reported).
  bool startRecoveredProposalApply(const std::string& taskId, const std::string& projectPath, std::string& workingDir);
  void cleanupFinishedTask();
  void sendTaskFailed(const std::string& taskId, const std::string& error, const std::string& errorCode,
                      std::int64_t exitCode);

  void status(const std::string& text);
  void diag(std::string_view line) { services_->diag(line); }
  // The terminal sessions, made on first use.
  TerminalSessionManager& terminals();

  boost::asio::any_io_executor executor_;
  // Shared: coroutines still parked on the loop at shutdown keep what they use alive.
  std::shared_ptr<RuntimeServices> services_;
  AgentRuntimeOptions options_;
  std::function<void(const std::string&)> onStatus_;
  std::shared_ptr<Outbox> outbox_;
  ProcessRunner runner_;

  bool running_ = false;
  std::uint64_t cycle_ = 0;        // one per start(); a stale connect loop sees it moved on
  std::uint64_t connection_ = 0;   // one per socket; stale heartbeat loops end
  std::shared_ptr<net::ClientWebSocket> socket_;
  std::set<boost::asio::steady_timer*> pauses_;  // cancelled to cut every pause short
  std::set<boost::asio::steady_timer*> taskWaits_;  // cancelled when a task becomes current
  std::chrono::milliseconds backoff_{0};
  std::minstd_rand jitter_;

  std::optional<std::string> currentTaskId_;
  // Chat conversations outlive their turns; the approval configuration of the running one.
  std::shared_ptr<ChatConversations> chatConversations_ = std::make_shared<ChatConversations>();
  std::optional<std::string> currentMCPConfigPath_;
  // The current task's proposal run, if it is one.
  std::shared_ptr<ProposalRun> proposal_;
  std::shared_ptr<TerminalSessionManager> terminals_;
};

}  // namespace tarn::agent
