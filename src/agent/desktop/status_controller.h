#pragma once
// The desktop app's controller: owns the agent runtime and the local coordinator through
// small ports, keeps the tray menu's state, carries out the menu's actions and decides when
// the coordinator restarts. It owns no widget: it publishes a MenuModel to a DesktopView and
// asks it for alerts and folders, so it runs and is tested without a display.
//
// Threads: every member runs on the agent's event loop (the executor given). The view is
// called there too; a view drawing on another thread moves its copies across itself.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/base/agent_log.h"
#include "agent/base/settings_store.h"
#include "agent/desktop/desktop_view.h"
#include "agent/desktop/local_server_runtime.h"
#include "agent/desktop/pairing.h"
#include "agent/exec/shell_environment.h"
#include "agent/power/keep_awake.h"

namespace tarn::agent {

// The agent runtime as the controller drives it.
class AgentRuntimeControl {
 public:
  virtual ~AgentRuntimeControl() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // Sends the register message again (projects changed).
  virtual void reloadConfiguration() = 0;
  virtual KeepAwakeStatus powerStatus() = 0;
  // Asks the coordinator for a keep-awake mode; `done` runs on the controller's executor
  // with nothing on success, else the error's description.
  virtual void requestKeepAwakeModeFromMenu(KeepAwakeMode mode,
                                            std::function<void(std::optional<std::string>)> done) = 0;
};

struct StatusControllerPorts {
  std::shared_ptr<AgentRuntimeControl> runtime;
  std::shared_ptr<LocalServerControl> server;
  // The pairing payload, read afresh each time, and the details text for one.
  std::function<std::optional<PairingPayload>()> pairingPayload;
  std::function<std::string(const std::optional<PairingPayload>&)> pairingDetails;
  // Registers (true) or removes (false) the login entry; the error's description on failure.
  std::function<std::optional<std::string>(bool)> setOpenAtLogin;
  // Ends the process at once with the given status.
  std::function<void(int)> exitProcess;
};

struct StatusControllerOptions {
  std::chrono::milliseconds restartDelay{2000};
  std::chrono::milliseconds onboardingDelay{800};
  std::chrono::milliseconds alwaysReadySettle{700};
  std::string storePageURL;
  // Added to the LAN line when the coordinator takes no plain-text clients from the LAN.
  std::string lanSuffix;
};

class AgentStatusController : public std::enable_shared_from_this<AgentStatusController> {
 public:
  AgentStatusController(boost::asio::any_io_executor executor, SettingsStore& settings, EnvironmentMap env,
                        OstrelLog& log, DesktopView& view, StatusControllerPorts ports,
                        StatusControllerOptions options = {});
  ~AgentStatusController();

  // What the application does once it has finished launching: the menu, the coordinator
  // and the runtime, then the first-run pairing panel.
  void launch();

  // Status from the runtime and power changes; call on the executor.
  void runtimeStatus(const std::string& text);
  void powerStatusChanged();

  // Menu actions.
  void chooseProjectFolder();
  void chooseCreateProjectRoot();
  void clearProjectFolderOverride();
  void clearCreateProjectRoot();
  void removeProjectFolder(const std::string& path);
  void showPairingCode();
  void refreshConnection();
  void toggleLaunchAtLogin();
  void toggleAlwaysReady();
  void startAgent();
  void stopAgent();
  void forceQuitApp(const std::string& sender);
  void menuWillOpen();
  void openIPhoneApp();
  // Workspace sleep and wake.
  void willSleep();
  void didWake();
  // Stops everything; safe to call more than once. Completes when the coordinator is gone.
  boost::asio::awaitable<void> shutdownForTermination();

  void startServerAndAgent();
  void restartAfterUnexpectedServerExit(int code);
  void showOnboardingIfNeeded();

  const MenuModel& menu() const { return menu_; }
  bool isChangingAlwaysReady() const { return isChangingAlwaysReady_; }
  bool restartPending() const { return restartPending_; }

  static std::string keepAwakeTitle(const KeepAwakeStatus& status);
  static std::string keepAwakeTooltip(const KeepAwakeStatus& status);
  static MenuModel initialMenu();

 private:
  boost::asio::awaitable<void> startServerAndAgentAsync();
  // The status lines, the LAN line and its tooltip; answers the payload they show.
  std::optional<PairingPayload> refreshStatusText();
  std::string details(const std::optional<PairingPayload>& payload) const;
  void refreshKeepAwakeMenuItem();
  void refreshProjectMenuItem();
  void refreshCreateProjectRootItem();
  void publish();
  void cancelPendingRestart();
  void projectsChanged();
  void changeAlwaysReady(KeepAwakeMode target);
  void showAlwaysReadyChangeConfirmation(KeepAwakeMode target);
  PairingPanelModel buildPairingPanel(const std::optional<PairingPayload>& payload, bool onboarding);
  void serverStatus(const std::string& text);

  boost::asio::any_io_executor executor_;
  SettingsStore& settings_;
  EnvironmentMap env_;
  OstrelLog& log_;
  DesktopView& view_;
  StatusControllerPorts ports_;
  StatusControllerOptions options_;

  MenuModel menu_;
  std::string runtimeStatusText_ = "Starting";
  std::string serverStatusText_ = "Starting";
  boost::asio::steady_timer restartTimer_;
  boost::asio::steady_timer onboardingTimer_;
  bool restartPending_ = false;
  bool isQuitting_ = false;
  bool isChangingAlwaysReady_ = false;
  // One per start or stop of the pair: a start overtaken while it waited gives way.
  std::uint64_t startCycle_ = 0;
};

}  // namespace tarn::agent
