#pragma once
// What the runtime needs from the rest of the agent: settings, identity, projects, logs and
// the power manager. The program wires the real ones; tests put in their own.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config/resolution.h"
#include "agent/exec/shell_environment.h"
#include "agent/base/agent_error.h"
#include "agent/config/agent_profile.h"
#include "common/json.h"

namespace tarn::agent {

class RuntimeServices {
 public:
  virtual ~RuntimeServices() = default;

  // Read again on every connection, so a changed setting takes effect on the next one.
  virtual std::string serverURL() = 0;
  virtual std::string token() = 0;
  // The agent's own secret for its connection; empty: the token alone.
  virtual std::string agentSecret() { return {}; }
  virtual std::string agentId() = 0;
  virtual AgentProfile loadProfile() = 0;
  virtual boost::asio::awaitable<bool> codexAvailable(std::optional<std::string> codexPath) = 0;
  // Whether `claude` runs here; only the chat systems found are advertised.
  virtual boost::asio::awaitable<bool> claudeAvailable() { co_return true; }

  // Projects: the stored path, or why the folder was refused.
  virtual AgentResult<std::string> addProject(const std::string& path) = 0;
  // Looks for a project a finished command says it created, and stores it.
  virtual void registerManagedProjectIfPresent(std::string_view output) = 0;

  virtual const ExecutionResolver& resolver() = 0;
  // The complete environment of a task process.
  virtual EnvironmentMap childEnvironment() = 0;

  // The per-user temporary folder.
  virtual std::string tempDir() { return "/tmp"; }

  // Runtime diagnostics (log file and standard output).
  virtual void diag(std::string_view line) = 0;

  // Keep-awake. `send` carries the power manager's own messages ("agent.status", thermal
  // warnings) to the coordinator.
  virtual void startPower(std::function<void(json::object)> send) = 0;
  virtual void stopPower() = 0;
  virtual json::object powerStatusPayload() = 0;
  virtual boost::asio::awaitable<json::object> heartbeatPowerStatus() = 0;
  virtual void setKeepAwakeMode(const std::optional<std::string>& mode) = 0;
  virtual void beginActivity(const std::string& reason) = 0;
  virtual void endActivity(const std::string& reason) = 0;
};

}  // namespace tarn::agent
