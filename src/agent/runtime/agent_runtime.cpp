#include "agent/runtime/agent_runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "agent/proposal/proposal_text.h"
#include "agent/tasks/task_kind.h"
#include "agent/base/json_value.h"
#include "agent/terminal/terminal_commands.h"
#include "agent/terminal/terminal_session_manager.h"
#include "common/log_value.h"
#include "common/strings.h"
#include "wire/messages.h"
#include "wire/proposal_record.h"

namespace tarn::agent {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAgentSecretHeader = "X-Tarnwick-Agent-Secret";

// ["a", "b"]: lists in diagnostics.
std::string quotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"' + items[i] + '"';
  }
  return out + "]";
}

}  // namespace

Result<std::string> agentSocketURL(std::string_view serverURL, std::string_view agentId, bool pinned) {
  auto parsed = boost::urls::parse_uri(serverURL);
  if (!parsed || parsed->encoded_host().empty()) return fail("bad URL: " + std::string(serverURL));
  boost::urls::url u(*parsed);
  u.set_scheme(pinned || equalFold(u.scheme(), "https") || equalFold(u.scheme(), "wss") ? "wss" : "ws");
  u.set_path("/v1/ws/agent");
  u.remove_fragment();
  u.remove_query();
  u.params().append({"agentId", agentId});
  return std::string(u.buffer());
}

// Carries one task's output to the coordinator and reports its end. A chat turn's output
// goes through its parser first.
struct AgentRuntime::TaskSink : TaskOutputSink {
  TaskSink(std::weak_ptr<AgentRuntime> rt, std::shared_ptr<Outbox> outbox, std::string taskId, bool refresh,
           std::shared_ptr<ChatTurn> chat)
      : runtime(std::move(rt)), outbox(std::move(outbox)), taskId(std::move(taskId)), refresh(refresh),
        chat(std::move(chat)) {}

  asio::awaitable<void> room() override { co_await outbox->room(); }

  void output(OutputStream stream, std::string line) override {
    if (chat) {
      chat->output(stream, line);
      return;
    }
    outbox->sendLog(taskId, std::move(line));
  }
  void cancelled() override {
    outbox->send(json::object{{"type", wire::kTaskCancelled}, {"taskId", taskId}, {"exitCode", 130}});
  }
  void finished(TaskExit exit) override {
    if (chat) chat->flushRemainingOutput();
    if (auto rt = runtime.lock()) rt->taskFinished(taskId, refresh, std::move(exit), std::move(chat));
  }

  std::weak_ptr<AgentRuntime> runtime;
  std::shared_ptr<Outbox> outbox;
  std::string taskId;
  bool refresh;
  std::shared_ptr<ChatTurn> chat;
};

AgentRuntime::AgentRuntime(asio::any_io_executor executor, std::shared_ptr<RuntimeServices> services,
                           AgentRuntimeOptions options)
    : executor_(executor), services_(std::move(services)), options_(options),
      runner_(executor, options.runner), jitter_(std::random_device{}()) {
  outbox_ = std::make_shared<Outbox>(executor, options_.outboxHighWater,
                                     [this](const std::string& type, const std::string& taskId, const std::string& why) {
                                       status("Send failed: " + why);
                                       diag(fmt::format("sendJSON failed type={} taskId={} error={}",
                                                        type.empty() ? "unknown" : type, taskId, why));
                                     },
                                     options_.outboxLimit,
                                     [services = services_](std::string_view line) { services->diag(line); });
}

AgentRuntime::~AgentRuntime() {
  outbox_->unbind();
  cleanupMCPConfig();
}

TerminalSessionManager& AgentRuntime::terminals() {
  if (!terminals_) {
    std::weak_ptr<AgentRuntime> weak = weak_from_this();
    std::weak_ptr<Outbox> outbox = outbox_;
    terminals_ = std::make_shared<TerminalSessionManager>(
        executor_,
        [weak](json::object event) {
          if (auto rt = weak.lock()) rt->sendJSON(event);
        },
        services_, services_, [services = services_](std::string_view line) { services->diag(line); },
        [outbox]() -> asio::awaitable<void> {
          if (auto o = outbox.lock()) co_await o->room();
        },
        options_.terminal);
  }
  return *terminals_;
}

void AgentRuntime::status(const std::string& text) {
  if (onStatus_) onStatus_(text);
}

void AgentRuntime::sendJSON(const json::object& message) { outbox_->send(message); }

void AgentRuntime::start() {
  diag("start requested");
  if (!running_) {
    running_ = true;
    std::weak_ptr<AgentRuntime> weak = weak_from_this();
    services_->startPower([weak](json::object message) {
      if (auto rt = weak.lock()) rt->sendJSON(message);
    });
  }
  ++cycle_;
  ++connection_;
  for (auto* t : pauses_) t->cancel();
  backoff_ = 0ms;
  asio::co_spawn(executor_, connectLoop(cycle_), asio::detached);
}

void AgentRuntime::stop() {
  diag("stop requested");
  ++cycle_;
  ++connection_;
  for (auto* t : pauses_) t->cancel();
  stopRunningProcessIfAny(false);
  if (terminals_) terminals_->closeAll();
  if (running_) {
    running_ = false;
    services_->stopPower();
  }
  resolvePendingApproval(false);
  outbox_->unbind();
  if (auto ws = std::exchange(socket_, nullptr)) {
    asio::co_spawn(
        executor_, [ws]() -> asio::awaitable<void> { co_await ws->close(net::kCloseGoingAway, ""); }, asio::detached);
  }
  status("Stopped");
}

std::chrono::milliseconds AgentRuntime::nextBackoff() {
  backoff_ = backoff_.count() == 0 ? options_.reconnectInitial : std::min(backoff_ * 2, options_.reconnectMax);
  // Up to a quarter either way, so agents cut off together do not return together.
  auto quarter = backoff_.count() / 4;
  std::uniform_int_distribution<long long> spread(-quarter, quarter);
  return std::max(std::chrono::milliseconds(1), backoff_ + std::chrono::milliseconds(spread(jitter_)));
}

asio::awaitable<bool> AgentRuntime::pause(std::chrono::milliseconds d, std::uint64_t connection) {
  auto self = shared_from_this();
  asio::steady_timer timer(executor_, d);
  pauses_.insert(&timer);
  boost::system::error_code ec;
  auto wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(wait);
  pauses_.erase(&timer);
  co_return connection == connection_;
}

asio::awaitable<void> AgentRuntime::connectLoop(std::uint64_t cycle) {
  auto self = shared_from_this();
  while (cycle == cycle_) {
    std::string agentId = services_->agentId();
    std::string serverURL = services_->serverURL();
    std::string token = services_->token();
    auto url = agentSocketURL(serverURL, agentId, !options_.trust.pinnedCertSHA256.empty());
    std::string failure;
    if (!url) {
      failure = url.error().message;
    } else {
      diag(fmt::format("websocket connecting url={} serverURL={} agentId={} tokenSet={}", *url, serverURL, agentId,
                       token.empty() ? "false" : "true"));
      net::Headers headers;
      if (!token.empty()) headers.add("Authorization", "Bearer " + token);
      // Only the agent knows it: with it, a phone holding the shared token cannot take the
      // agent's place on the coordinator.
      std::string secret = services_->agentSecret();
      if (!secret.empty()) headers.add(kAgentSecretHeader, secret);
      net::WsConnectOptions wsOptions;
      wsOptions.connectTimeout = options_.connectTimeout;
      wsOptions.idleTimeout = options_.idleTimeout;
      wsOptions.closeTimeout = options_.closeTimeout;
      wsOptions.trust = options_.trust;
      wsOptions.ownThread = options_.ownThread;
      auto dialed = co_await net::connectWebSocket(executor_, *url, std::move(headers), wsOptions);
      if (cycle != cycle_) {
        if (dialed) {
          auto ws = *dialed;
          co_await ws->close(net::kCloseGoingAway, "");
        }
        co_return;
      }
      if (!dialed) {
        failure = dialed.error().message;
        status("Disconnected: " + failure);
        diag("websocket connect failed error=" + failure);
      } else {
        auto ws = *dialed;
        std::uint64_t connection = ++connection_;
        socket_ = ws;
        outbox_->bind(ws);
        status("Connected as " + agentId);
        // The register message answers the coordinator's "agent.hello", the connection's
        // first frame; sending one here as well only made every start register twice.
        asio::co_spawn(executor_, taskHeartbeatLoop(connection), asio::detached);
        asio::co_spawn(executor_, agentHeartbeatLoop(connection), asio::detached);
        failure = co_await receiveLoop(ws);
        if (cycle != cycle_) co_return;  // stop() or a new start() took over
        ++connection_;
        for (auto* t : pauses_) t->cancel();
        // A connection that carried a register message starts the pauses over.
        backoff_ = 0ms;
        outbox_->unbind();
        socket_.reset();
        status("Disconnected: " + failure);
        diag("websocket disconnected error=" + failure);
        stopRunningProcessIfAny(false);
        asio::co_spawn(
            executor_, [ws]() -> asio::awaitable<void> { co_await ws->close(net::kCloseGoingAway, ""); },
            asio::detached);
      }
    }
    auto wait = nextBackoff();
    status(fmt::format("Reconnect in {}s: {}", (wait.count() + 999) / 1000, failure));
    std::uint64_t connection = connection_;
    bool awake = co_await pause(wait, connection);
    if (!awake && cycle != cycle_) co_return;
  }
}

asio::awaitable<std::string> AgentRuntime::receiveLoop(std::shared_ptr<net::ClientWebSocket> ws) {
  auto self = shared_from_this();
  std::uint64_t connection = connection_;
  for (;;) {
    auto msg = co_await ws->read();
    if (connection != connection_) co_return std::string("connection replaced");
    if (!msg) {
      std::string why = ws->endReason();
      co_return why.empty() ? std::string("connection closed") : why;
    }
    auto handled = co_await handleCommandData(std::move(msg->data));
    if (connection != connection_) co_return std::string("connection replaced");
    if (!handled) co_return handled.error().message;
  }
}

asio::awaitable<bool> AgentRuntime::awaitTask(std::uint64_t connection) {
  auto self = shared_from_this();
  asio::steady_timer timer(executor_, asio::steady_timer::time_point::max());
  pauses_.insert(&timer);
  taskWaits_.insert(&timer);
  boost::system::error_code ec;
  auto wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(wait);
  taskWaits_.erase(&timer);
  pauses_.erase(&timer);
  co_return connection == connection_;
}

void AgentRuntime::makeCurrent(const std::string& taskId) {
  currentTaskId_ = taskId;
  for (auto* t : taskWaits_) t->cancel();
}

asio::awaitable<void> AgentRuntime::taskHeartbeatLoop(std::uint64_t connection) {
  auto self = shared_from_this();
  for (;;) {
    // An idle agent has nothing to beat for: the loop sleeps until a task starts rather
    // than waking every beat to find none.
    if (!currentTaskId_) {
      bool live = co_await awaitTask(connection);
      if (!live) co_return;
      continue;
    }
    bool live = co_await pause(options_.taskHeartbeat, connection);
    if (!live) co_return;
    if (currentTaskId_) sendJSON(json::object{{"type", wire::kTaskHeartbeat}, {"taskId", *currentTaskId_}});
  }
}

asio::awaitable<void> AgentRuntime::agentHeartbeatLoop(std::uint64_t connection) {
  auto self = shared_from_this();
  for (;;) {
    bool live = co_await pause(options_.agentHeartbeat, connection);
    if (!live) break;
    json::object power = co_await services_->heartbeatPowerStatus();
    if (connection != connection_) break;
    sendJSON(json::object{{"type", wire::kAgentHeartbeat}, {"status", std::move(power)}});
  }
  // The power readings rode on the heartbeats; without them they keep their own time.
  services_->powerHeartbeatsEnded();
}

void AgentRuntime::reloadConfiguration() {
  if (!running_ || !socket_) return;
  asio::co_spawn(
      executor_, [self = shared_from_this()]() { return self->sendRegisterMessage(); }, asio::detached);
}

asio::awaitable<void> AgentRuntime::sendRegisterMessage() {
  auto self = shared_from_this();
  AgentProfile profile = services_->loadProfile();
  std::uint64_t connection = connection_;
  bool codex = co_await services_->codexAvailable(profile.codexPath);
  bool claude = co_await services_->claudeAvailable();
  // Only the tools found here are offered; a missing one would fail every chat.
  std::vector<std::string> chatSystems;
  for (const auto& system : profile.chatSystems) {
    if ((system == "codex" && !codex) || (system == "claude" && !claude)) continue;
    chatSystems.push_back(system);
  }
  // The connection it was meant for ended while the probe ran (or the runtime stopped): the
  // next connection registers for itself.
  if (connection != connection_ || !outbox_->bound()) co_return;
  std::string agentId = services_->agentId();
  diag(fmt::format("register agentId={} profile={} actions={} projects={} codexAvailable={} chatSystems={}", agentId,
                   profile.profileId, quotedList(profile.actions), quotedList(profile.projects), codex,
                   quotedList(chatSystems)));
  sendJSON(json::object{
      {"type", wire::kAgentRegister},
      {"profiles", json::array{json::value(profile.profileId)}},
      {"projects", toJSONArray(profile.projects)},
      {"createProjectRoot", profile.createProjectRoot.value_or("")},
      {"actions", toJSONArray(profile.actions)},
      {"taskKinds", toJSONArray(advertisedTaskKinds())},
      {"chatSystems", toJSONArray(chatSystems)},
      {"approvalModes", toJSONArray(profile.approvalModes)},
      {"buildTemplate", profile.buildTemplate},
      {"repoRoot", profile.repoRoot},
      {"supportsApproval", true},
      {"codexAvailable", codex},
      {"status", services_->powerStatusPayload()},
      // What it still runs, so the coordinator can end what it lost with an earlier connection.
      {"currentTaskId", currentTaskId_.value_or("")},
  });
  status("Ready: " + agentId);
}

asio::awaitable<Result<>> AgentRuntime::handleCommandData(std::string frame) {
  auto self = shared_from_this();
  auto decoded = decodeAgentCommand(frame);
  if (!decoded) co_return std::unexpected(decoded.error());
  const AgentCommand& cmd = *decoded;
  const std::string& type = cmd.type;

  if (type == wire::kAgentHello) {
    diag("received agent.hello");
    auto features = payloadStringArray(cmd, "features");
    outbox_->batchLogLines(std::find(features.begin(), features.end(), wire::kFeatureLogLines) != features.end());
    co_await sendRegisterMessage();
  } else if (type == wire::kAgentKeepAwakeSet) {
    services_->setKeepAwakeMode(payloadString(cmd, "mode"));
  } else if (type == wire::kAgentProjectsAdd) {
    std::string path = payloadString(cmd, "path").value_or("");
    auto added = services_->addProject(path);
    if (added) {
      diag("agent.projects.add registered path=" + *added);
    } else {
      diag("agent.projects.add rejected path=" + path + " error=" + added.error().description);
    }
    co_await sendRegisterMessage();
  } else if (type == wire::kAgentProjectsRefresh) {
    diag(wire::kAgentProjectsRefresh);
    co_await sendRegisterMessage();
  } else if (type == wire::kTaskAssign) {
    if (cmd.taskId) co_await handleAssign(*cmd.taskId, cmd);
  } else if (type == wire::kTaskCancel) {
    if (cmd.taskId && cmd.taskId == currentTaskId_) {
      diag("task.cancel taskId=" + *cmd.taskId);
      stopRunningProcessIfAny(true);
    }
  } else if (type == wire::kTaskApproval) {
    if (cmd.taskId && proposal_ && proposal_->awaitingApproval() && *cmd.taskId == proposal_->taskId()) {
      resolvePendingApproval(toLowerASCII(payloadString(cmd, "decision").value_or("")) == "approve");
    }
  } else if (type.starts_with("terminal.")) {
    if (!dispatchTerminalCommand(terminals(), cmd)) diag("unknown terminal command ignored type=" + type);
  } else if (type == wire::kTaskApplyProposal) {
    if (cmd.taskId) {
      std::string projectPath = payloadString(cmd, "projectPath").value_or("");
      std::string commentary =
          payloadString(cmd, wire::kProposalCommentary).value_or(payloadString(cmd, wire::kProposalSummary).value_or(""));
      std::string workingDir;
      if (startRecoveredProposalApply(*cmd.taskId, projectPath, workingDir)) {
        auto run = newProposalRun(*cmd.taskId);
        asio::co_spawn(
            executor_,
            [self, run, projectPath, workingDir, diff = payloadString(cmd, wire::kProposalDiff).value_or(""), commentary,
             completion = payloadString(cmd, wire::kProposalCompletion).value_or(""),
             files = payloadStringArray(cmd, wire::kProposalFiles)]() -> asio::awaitable<void> {
              co_await run->runRecoveredApply(projectPath, workingDir, diff, commentary, completion, files);
            },
            asio::detached);
      }
    }
  }
  co_return Result<>{};
}

asio::awaitable<void> AgentRuntime::handleAssign(std::string taskId, const AgentCommand& cmd) {
  auto self = shared_from_this();
  if (currentTaskId_) {
    sendTaskFailed(taskId, "agent is busy", "AGENT_BUSY", 1);
    co_return;
  }
  TaskAssignment a = decodeTaskAssignment(taskId, cmd);
  diag(fmt::format("task.assign taskId={} action={} projectPath={} system={} mode={} approvalMode={} timeoutSec={}",
                   cutForLog(taskId), cutForLog(a.action), cutForLog(a.projectPath), a.system, a.mode,
                   a.approvalMode, a.timeoutSec));
  TaskKindContext ctx{
      .resolver = services_->resolver(),
      .loadProfile = [this] { return services_->loadProfile(); },
      .serverURL = [this] { return services_->serverURL(); },
      .token = [this] { return services_->token(); },
      .serverCertSHA256 = options_.trust.pinnedCertSHA256,
      .tempDir = [this] { return services_->tempDir(); },
      .diag = [this](std::string_view line) { diag(line); },
      .chatConversations = *chatConversations_,
  };
  auto launch = taskHandlerFor(a.action)(a, ctx);
  if (!launch) {
    sendTaskFailed(taskId, launch.error().description, "AGENT_CONFIG_INVALID", 1);
    diag("task.assign failed taskId=" + taskId + " error=" + cutForLog(launch.error().description));
    co_return;
  }
  currentMCPConfigPath_ = launch->mcpConfigPath;
  sendJSON(json::object{{"type", wire::kTaskLog}, {"taskId", taskId}, {"line", launch->resolveLine}});
  if (launch->proposal) {
    // Busy from here on: the next assignment is refused even before the run's first step.
    beginProposalTask(taskId, "Running AI task ");
    auto run = newProposalRun(taskId);
    asio::co_spawn(
        executor_,
        [self, run, shell = std::move(launch->shell), dir = std::move(launch->workingDir), timeout = a.timeoutSec,
         approval = launch->proposal->requiresApproval]() -> asio::awaitable<void> {
          co_await run->runCodexApply(shell, dir, timeout, approval);
        },
        asio::detached);
    co_return;
  }
  RunRequest run{taskId, std::move(launch->shell), std::move(launch->workingDir), a.timeoutSec,
                 launch->refreshCapabilitiesOnSuccess};
  run.chatConversationID = std::move(launch->chatConversationID);
  run.chatJSONProvider = launch->chatJSONProvider;
  run.extraEnvironment = std::move(launch->environment);
  run.afterStarted = std::move(launch->afterStarted);
  runTask(std::move(run));
}

void AgentRuntime::runTask(RunRequest request) {
  const std::string& id = request.taskId;
  makeCurrent(id);
  services_->beginActivity("task:" + id);
  status("Running task " + id.substr(0, 8));
  diag(fmt::format("runTask start taskId={} workingDir={} timeoutSec={} chatJSONProvider={}", id, request.workingDir,
                   request.timeoutSec,
                   request.chatJSONProvider ? chatProviderName(*request.chatJSONProvider) : std::string_view("nil")));
  sendJSON(json::object{{"type", wire::kTaskStarted}, {"taskId", id}});
  for (const auto& message : request.afterStarted) sendJSON(message);

  TaskProcessSpec spec;
  spec.shell = request.shell;
  spec.workingDir = request.workingDir;
  spec.environment = services_->childEnvironment();
  for (auto& [name, value] : request.extraEnvironment) spec.environment[name] = value;
  // Beyond what milliseconds can count is no limit at all.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
  spec.timeout = std::chrono::milliseconds(std::min(request.timeoutSec, kMaxSeconds) * 1000);
  if (request.timeoutSec < 0) spec.timeout = std::chrono::milliseconds(-1);

  std::shared_ptr<ChatTurn> chat;
  if (request.chatJSONProvider) {
    // Every event of the tool must reach the parser whole.
    spec.maxLineBytes = 16u << 20;
    std::shared_ptr<Outbox> outbox = outbox_;
    chat = std::make_shared<ChatTurn>(id, request.chatConversationID, request.workingDir, *request.chatJSONProvider,
                                      chatConversations_, [outbox](json::object m) { outbox->send(m); },
                                      currentMCPConfigPath_);
  }
  auto sink =
      std::make_shared<TaskSink>(weak_from_this(), outbox_, id, request.refreshCapabilitiesOnSuccess, std::move(chat));
  auto started = runner_.start(std::move(spec), sink);
  if (!started) {
    sendTaskFailed(id, "failed to launch process: " + started.error().message, "PROCESS_START_FAILED", 1);
    cleanupFinishedTask();
    return;
  }
  if (currentTaskId_ == id && runner_.busy()) {
    diag(fmt::format("runTask process started taskId={} pid={}", id, runner_.currentPid()));
  }
}

void AgentRuntime::taskFinished(const std::string& taskId, bool refresh, TaskExit exit,
                                std::shared_ptr<ChatTurn> chat) {
  if (currentTaskId_ != taskId) {
    diag(fmt::format("runTask process terminated taskId={} exitCode={}", taskId, exit.exitCode));
    return;
  }
  if (chat) {
    // The chat's own report comes first: its final answer or its error.
    if (auto failure = chat->exited(exit)) {
      exit.error = failure->message;
      exit.errorCode = failure->errorCode;
    }
  } else if (auto missing = exit.launched ? missingToolMessage(exit.exitCode, exit.output) : std::nullopt) {
    exit.error = *missing;
  }
  if (!exit.launched) {
    sendTaskFailed(taskId, exit.error, exit.errorCode, exit.exitCode);
  } else if (exit.exitCode == 0) {
    sendJSON(json::object{{"type", wire::kTaskFinished}, {"taskId", taskId}, {"exitCode", 0}});
    if (refresh) {
      services_->registerManagedProjectIfPresent(exit.output);
      asio::co_spawn(executor_, sendRegisterMessage(), asio::detached);
    }
  } else {
    sendTaskFailed(taskId, exit.error, exit.errorCode, exit.exitCode);
  }
  diag(fmt::format("runTask process terminated taskId={} exitCode={}", taskId, exit.exitCode));
  cleanupFinishedTask();
}

void AgentRuntime::cleanupFinishedTask() {
  if (currentTaskId_) services_->endActivity("task:" + *currentTaskId_);
  // A wait still pending is resumed (as a refusal) rather than left hanging, and the run
  // reports nothing more.
  if (auto run = std::exchange(proposal_, nullptr)) run->release();
  currentTaskId_.reset();
  cleanupMCPConfig();
  if (outbox_->bound()) status("Ready: " + services_->agentId());
}

void AgentRuntime::cleanupMCPConfig() {
  if (auto path = std::exchange(currentMCPConfigPath_, std::nullopt)) removeMCPConfig(*path);
}

void AgentRuntime::beginProposalTask(const std::string& taskId, const std::string& statusText) {
  makeCurrent(taskId);
  services_->beginActivity("task:" + taskId);
  status(statusText + taskId.substr(0, 8));
  sendJSON(json::object{{"type", wire::kTaskStarted}, {"taskId", taskId}});
}

std::shared_ptr<ProposalRun> AgentRuntime::newProposalRun(const std::string& taskId) {
  std::weak_ptr<AgentRuntime> weak = weak_from_this();
  std::shared_ptr<Outbox> outbox = outbox_;
  proposal_ = std::make_shared<ProposalRun>(
      taskId, ProposalRunInputs{
                  .executor = executor_,
                  .runner = &runner_,
                  .send = [outbox](json::object message) { outbox->send(message); },
                  .room = [outbox]() -> asio::awaitable<void> { co_await outbox->room(); },
                  .diag = [services = services_](std::string_view line) { services->diag(line); },
                  .tempDir = services_->tempDir(),
                  .environment = services_->childEnvironment(),
                  .gitTimeout = options_.gitTimeout,
                  .finished =
                      [weak] {
                        if (auto rt = weak.lock()) rt->cleanupFinishedTask();
                      },
              });
  return proposal_;
}

bool AgentRuntime::startRecoveredProposalApply(const std::string& taskId, const std::string& projectPath,
                                               std::string& workingDir) {
  if (currentTaskId_) {
    sendTaskFailed(taskId, "agent is busy with task " + *currentTaskId_, "AGENT_BUSY", 1);
    return false;
  }
  auto dir = services_->resolver().resolveWorkspacePath(services_->loadProfile().repoRoot, projectPath);
  if (!dir) {
    sendTaskFailed(taskId, dir.error().description, "AGENT_CONFIG_INVALID", 1);
    return false;
  }
  workingDir = *dir;
  beginProposalTask(taskId, "Applying recovered proposal ");
  return true;
}

void AgentRuntime::resolvePendingApproval(bool approved) {
  if (proposal_) proposal_->resolveApproval(approved);
}

void AgentRuntime::stopRunningProcessIfAny(bool cancelled) {
  resolvePendingApproval(false);
  if (!currentTaskId_) return;
  if (runner_.busy()) {
    diag("stopRunningProcessIfAny terminating taskId=" + *currentTaskId_);
    // The process's end is still reported; with `cancelled` the sink sends the cancellation first.
    runner_.stopRunningProcessIfAny(cancelled);
    return;
  }
  if (cancelled) {
    sendJSON(json::object{{"type", wire::kTaskCancelled}, {"taskId", *currentTaskId_}, {"exitCode", 130}});
    cleanupFinishedTask();
  }
}

void AgentRuntime::sendTaskFailed(const std::string& taskId, const std::string& error, const std::string& errorCode,
                                  std::int64_t exitCode) {
  sendJSON(json::object{{"type", wire::kTaskFailed},
                        {"taskId", taskId},
                        {"error", error},
                        {"errorCode", errorCode},
                        {"exitCode", exitCode}});
}

}  // namespace tarn::agent
