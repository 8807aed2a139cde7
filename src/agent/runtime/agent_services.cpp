#include "agent/runtime/agent_services.h"

#include <filesystem>

#include "agent/chat/chat_resolution.h"
#include "agent/config/agent_profile.h"
#include "agent/config/projects_store.h"
#include "agent/config/runtime_defaults.h"

namespace tarn::agent {

namespace asio = boost::asio;

namespace {

std::string tempFolder(const EnvironmentMap& env) {
  auto it = env.find("TMPDIR");
  if (it != env.end() && !it->second.empty() && it->second.front() == '/') return it->second;
  return "/tmp";
}

}  // namespace

AgentServices::AgentServices(asio::any_io_executor executor, std::shared_ptr<SettingsStore> settings,
                             EnvironmentMap env, OstrelLog& log, std::string executableDir,
                             AgentServicesOptions options)
    : executor_(executor), settings_(std::move(settings)), env_(std::move(env)), log_(log),
      executableDir_(std::move(executableDir)),
      resolver_(ResolverContext{
          .loadProfile = [this] { return loadProfile(); },
          .storedCodexModel = [this] { return settings_->string("codexModel"); },
          .getenv = [this](std::string_view key) -> std::optional<std::string> {
            auto it = env_.find(std::string(key));
            if (it == env_.end()) return std::nullopt;
            return it->second;
          },
          .tempDir = tempFolder(env_),
          .diag = [this](std::string_view line) { diag(line); },
      }),
      codexProbe_(CodexAvailabilityProbe::defaultRunner(executor)),
      claudeProbe_(CodexAvailabilityProbe::defaultRunner(executor, "claude availability probe timed out"),
                   CodexAvailabilityProbe::kDefaultTimeout, [] { return std::chrono::steady_clock::now(); },
                   "claude") {
  // Approval settings (they hold the token) left behind by an agent that was killed.
  if (std::size_t swept = sweepStaleMCPConfigs(tempFolder(env_))) {
    log_.diag("removed " + std::to_string(swept) + " stale approver configuration files from " + tempFolder(env_));
  }
  power_ = std::make_unique<AgentPower>(
      executor, settings_, [this](std::string_view line) { log_.write(line); },
      [this](json::object message) {
        if (sendPower_) sendPower_(std::move(message));
      },
      options.power);
}

AgentServices::~AgentServices() = default;

std::string AgentServices::serverURL() { return RuntimeDefaults::serverURL(*settings_, env_); }
std::string AgentServices::token() { return RuntimeDefaults::token(*settings_, env_); }
std::string AgentServices::agentSecret() { return RuntimeDefaults::agentSecret(*settings_, log_); }
std::string AgentServices::agentId() { return RuntimeDefaults::agentID(*settings_, log_); }

AgentProfile AgentServices::loadProfile() { return loadAgentProfile(*settings_, env_, executableDir_); }

asio::awaitable<bool> AgentServices::codexAvailable(std::optional<std::string> codexPath) {
  bool available = co_await codexProbe_.isAvailable(std::move(codexPath), CodexAvailabilityProbe::kRegisterCacheTTL);
  co_return available;
}

asio::awaitable<bool> AgentServices::claudeAvailable() {
  bool available = co_await claudeProbe_.isAvailable(std::nullopt, CodexAvailabilityProbe::kRegisterCacheTTL);
  co_return available;
}

AgentResult<std::string> AgentServices::addProject(const std::string& path) {
  auto added = AgentProjectsStore::addExisting(path, *settings_, env_);
  if (!added) return agentFail(0, added.error().description());
  return *added;
}

void AgentServices::registerManagedProjectIfPresent(std::string_view output) {
  AgentProjectsStore::registerManagedProjectIfPresent(output, *settings_, env_,
                                                      [this](std::string_view line) { diag(line); });
}

std::string AgentServices::tempDir() { return tempFolder(env_); }

EnvironmentMap AgentServices::childEnvironment() { return ShellEnvironment::withCLIPath(env_); }

void AgentServices::diag(std::string_view line) { log_.diag(line); }

void AgentServices::startPower(std::function<void(json::object)> send) {
  sendPower_ = std::move(send);
  power_->start();
}

void AgentServices::stopPower() { power_->stop(); }

json::object AgentServices::powerStatusPayload() { return power_->currentStatusPayload(); }

asio::awaitable<json::object> AgentServices::heartbeatPowerStatus() {
  json::object payload = co_await power_->heartbeatStatusPayload();
  co_return payload;
}

void AgentServices::powerHeartbeatsEnded() { power_->heartbeatsEnded(); }

void AgentServices::setKeepAwakeMode(const std::optional<std::string>& mode) { power_->setDesiredModeFromCommand(mode); }
void AgentServices::beginActivity(const std::string& reason) { power_->beginActivity(reason); }
void AgentServices::endActivity(const std::string& reason) { power_->endActivity(reason); }

}  // namespace tarn::agent
