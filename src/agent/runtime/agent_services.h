#pragma once
// The runtime's services as the program wires them: the settings file, the process
// environment, the log, the projects store, the codex probe and the power glue.
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "agent/config/resolution.h"
#include "agent/power/agent_power.h"
#include "agent/base/agent_log.h"
#include "agent/config/codex_availability.h"
#include "agent/runtime/runtime_services.h"
#include "agent/base/settings_store.h"

namespace tarn::agent {

struct AgentServicesOptions {
  AgentPowerOptions power;
};

class AgentServices : public RuntimeServices {
 public:
  AgentServices(boost::asio::any_io_executor executor, std::shared_ptr<SettingsStore> settings, EnvironmentMap env,
                OstrelLog& log, std::string executableDir, AgentServicesOptions options = {});
  ~AgentServices() override;

  std::string serverURL() override;
  std::string token() override;
  std::string agentSecret() override;
  std::string agentId() override;
  AgentProfile loadProfile() override;
  boost::asio::awaitable<bool> codexAvailable(std::optional<std::string> codexPath) override;
  boost::asio::awaitable<bool> claudeAvailable() override;
  AgentResult<std::string> addProject(const std::string& path) override;
  void registerManagedProjectIfPresent(std::string_view output) override;
  const ExecutionResolver& resolver() override { return resolver_; }
  EnvironmentMap childEnvironment() override;
  std::string tempDir() override;
  void diag(std::string_view line) override;
  void startPower(std::function<void(json::object)> send) override;
  void stopPower() override;
  json::object powerStatusPayload() override;
  // The power status the status menu shows.
  KeepAwakeStatus keepAwakeStatus() const { return power_->status(); }
  boost::asio::awaitable<json::object> heartbeatPowerStatus() override;
  void powerHeartbeatsEnded() override;
  void setKeepAwakeMode(const std::optional<std::string>& mode) override;
  void beginActivity(const std::string& reason) override;
  void endActivity(const std::string& reason) override;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<SettingsStore> settings_;
  EnvironmentMap env_;
  OstrelLog& log_;
  std::string executableDir_;
  ExecutionResolver resolver_;
  CodexAvailabilityProbe codexProbe_;
  CodexAvailabilityProbe claudeProbe_;
  std::function<void(json::object)> sendPower_;
  std::unique_ptr<AgentPower> power_;
};

}  // namespace tarn::agent
