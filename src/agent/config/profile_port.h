#pragma once
// What this machine offers and how its tasks run, as the program reads it from settings and
// the environment.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "agent/base/agent_error.h"
#include "agent/config/agent_profile.h"
#include "agent/config/resolution.h"
#include "agent/exec/shell_environment.h"

namespace tarn::agent {

// The profile and the projects in it.
class ProfilePort {
 public:
  virtual ~ProfilePort() = default;
  virtual AgentProfile loadProfile() = 0;
  virtual boost::asio::awaitable<bool> codexAvailable(std::optional<std::string> codexPath) = 0;
  // Whether `claude` runs here; only the chat systems found are advertised.
  virtual boost::asio::awaitable<bool> claudeAvailable() { co_return true; }
  // Projects: the stored path, or why the folder was refused.
  virtual AgentResult<std::string> addProject(const std::string& path) = 0;
  // Looks for a project a finished command says it created, and stores it.
  virtual void registerManagedProjectIfPresent(std::string_view output) = 0;
};

// How a task's command line is made and what it runs with.
class ExecutionPort {
 public:
  virtual ~ExecutionPort() = default;
  virtual const ExecutionResolver& resolver() = 0;
  // The complete environment of a task process.
  virtual EnvironmentMap childEnvironment() = 0;
  // The per-user temporary folder.
  virtual std::string tempDir() { return "/tmp"; }
};

}  // namespace tarn::agent
