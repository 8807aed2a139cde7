#pragma once
// The status controller's handle on the real agent runtime: start, stop, re-register, the
// power status, and the menu's keep-awake request, which goes through the coordinator so
// that it is recorded there and comes back as a command.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>

#include "agent/desktop/status_controller.h"
#include "agent/runtime/agent_runtime.h"
#include "agent/runtime/agent_services.h"
#include "net/client_trust.h"

namespace tarn::agent {

class DesktopRuntimeControl : public AgentRuntimeControl {
 public:
  DesktopRuntimeControl(boost::asio::any_io_executor executor, std::shared_ptr<AgentRuntime> runtime,
                        std::shared_ptr<AgentServices> services, net::ClientTrust trust);
  ~DesktopRuntimeControl() override;

  void start() override { runtime_->start(); }
  void stop() override { runtime_->stop(); }
  void reloadConfiguration() override { runtime_->reloadConfiguration(); }
  KeepAwakeStatus powerStatus() override { return services_->keepAwakeStatus(); }
  void requestKeepAwakeModeFromMenu(KeepAwakeMode mode, std::function<void(std::optional<std::string>)> done) override;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<AgentRuntime> runtime_;
  std::shared_ptr<AgentServices> services_;
  net::ClientTrust trust_;
  // The request blocks for up to its time limit; it waits here, off the event loop.
  boost::asio::thread_pool blocking_{1};
};

// PUT <server>/v1/agents/<id>/keep-awake {"mode": ...}; the error's description on failure.
std::optional<std::string> putKeepAwakeMode(const std::string& serverURL, const std::string& agentId,
                                            const std::string& token, KeepAwakeMode mode,
                                            const net::ClientTrust& trust);

}  // namespace tarn::agent
