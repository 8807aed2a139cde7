#pragma once
// The desktop app's own coordinator: finds the tarnwick-server program, picks a free local
// port, starts it with the agent's configuration in its environment, forwards its output
// to the agent log, stops it (SIGTERM, then SIGKILL after a grace period) and reports an
// exit nobody asked for so that the status controller can restart it.
//
// Runs on the agent's event loop: every member is called on the executor's thread, and
// nothing blocks it (the wait for a stopping coordinator is a timer, not a sleep).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/agent_log.h"
#include "agent/exec/shell_environment.h"

namespace tarn::agent {

// The local coordinator as the controller drives it .
class LocalServerControl {
 public:
  virtual ~LocalServerControl() = default;
  virtual boost::asio::awaitable<int> start(int port, std::string token,
                                            std::function<void(const std::string&)> status) = 0;
  virtual boost::asio::awaitable<void> stop() = 0;
  virtual void setOnUnexpectedExit(std::function<void(int)> onUnexpectedExit) = 0;
};

// The coordinator this build installs: <libexec>/ostrel/tarnwick-server under its prefix.
std::string installedServerPath();

struct LocalServerOptions {
  EnvironmentMap environment;      // the agent's own
  std::string executablePath;      // the agent's program, for the programs beside it
  std::string repoRoot;            // the default repository root
  std::string workingDirectory;    // where the coordinator runs; empty: the agent's folder
  // The installed coordinator of this build's install prefix.
  std::string installedServerPath;
  // Passed when the environment names no push relay; empty: push stays off.
  std::string defaultPushRelayURL;
  // TLS on the coordinator's port with a certificate it makes for itself.
  bool tlsAuto = true;
  // Without it plain-text clients from the LAN are let in too (older phones need that).
  bool requireTLS = false;
  std::chrono::milliseconds terminateGrace{2000};
  std::chrono::milliseconds stopPoll{50};
  // Ports tried after the preferred one.
  int firstFallbackPort = 8080;
  int lastFallbackPort = 8090;
};

class LocalServerRuntime : public LocalServerControl, public std::enable_shared_from_this<LocalServerRuntime> {
 public:
  using Status = std::function<void(const std::string&)>;

  LocalServerRuntime(boost::asio::any_io_executor executor, OstrelLog& log, LocalServerOptions options);
  ~LocalServerRuntime() override;
  LocalServerRuntime(const LocalServerRuntime&) = delete;
  LocalServerRuntime& operator=(const LocalServerRuntime&) = delete;

  // Stops a running coordinator, then starts one; answers the port it was started on (the
  // picked port also when the program is missing or failed to launch).
  boost::asio::awaitable<int> start(int port, std::string token, Status status) override;
  // Stops the running coordinator and waits for it (and for any still being stopped).
  boost::asio::awaitable<void> stop() override;

  // The current coordinator ended while nobody was stopping it; called with its exit
  // status (the signal's number when a signal ended it).
  void setOnUnexpectedExit(std::function<void(int)> onUnexpectedExit) override {
    onUnexpectedExit_ = std::move(onUnexpectedExit);
  }

  // The preferred port, then the fallback range, skipping the preferred one: the first
  // that binds on 127.0.0.1; the preferred one when none does.
  int resolveAvailablePort(int preferred) const;
  // The first executable of: TARNWICK_SERVER_PATH, beside the agent, the installation's
  // libexec folder (relative to the agent, then this build's prefix), server/ under the
  // repository root, server/ under the current folder.
  std::optional<std::string> resolveServerBinaryPath() const;
  // The coordinator's environment for a port and token.
  EnvironmentMap serverEnvironment(int port, const std::string& token, const std::string& workingDir) const;

  bool running() const { return process_ != nullptr; }
  int pid() const;

 private:
  struct Child;
  boost::asio::awaitable<void> readOutput(std::shared_ptr<Child> child);
  boost::asio::awaitable<void> watchExit(std::shared_ptr<Child> child, std::uint64_t generation, Status status);
  void handleTermination(const std::shared_ptr<Child>& child, std::uint64_t generation, const Status& status);
  boost::asio::awaitable<void> stopProcess();
  boost::asio::awaitable<void> waitForExit(std::shared_ptr<Child> child, std::optional<std::chrono::milliseconds> limit);
  std::string prepareWorkingDirectory();
  void ensureCertificate(const EnvironmentMap& env, const std::string& workingDir);

  boost::asio::any_io_executor executor_;
  OstrelLog& log_;
  LocalServerOptions options_;
  std::shared_ptr<Child> process_;
  std::vector<std::shared_ptr<Child>> stopping_;
  bool isStopping_ = false;
  std::uint64_t processGeneration_ = 0;
  // One per start and stop: a start whose stop was overtaken by a later call gives way.
  std::uint64_t requests_ = 0;
  std::function<void(int)> onUnexpectedExit_;
};

}  // namespace tarn::agent
