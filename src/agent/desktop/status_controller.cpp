#include "agent/desktop/status_controller.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <unistd.h>

#include <filesystem>

#include "agent/config/projects_store.h"
#include "agent/config/runtime_defaults.h"

namespace asio = boost::asio;

namespace tarn::agent {

namespace {

constexpr const char* kLaunchAtLoginKey = "launchAtLogin";
constexpr const char* kOnboardingKey = "didShowOnboardingVersion";

std::string lastComponent(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty()) {
    // "/a/b/" names b; "/" names itself.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    name = std::filesystem::path(trimmed).filename().string();
  }
  return name.empty() ? path : name;
}

std::string joinLines(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += '\n';
    out += item;
  }
  return out;
}

}  // namespace

MenuModel AgentStatusController::initialMenu() {
  MenuModel m;
  auto info = [&m](MenuRow row, std::string title) { m[row] = MenuItemState{std::move(title), {}, false, false}; };
  auto action = [&m](MenuRow row, std::string title, char key = 0) {
    MenuItemState s;
    s.title = std::move(title);
    s.enabled = true;
    s.key = key;
    m[row] = std::move(s);
  };
  auto separator = [&m](MenuRow row) {
    MenuItemState s;
    s.separator = true;
    m[row] = std::move(s);
  };
  info(MenuRow::status, "Server: Starting");
  info(MenuRow::details, "Agent: Starting");
  info(MenuRow::network, "LAN: Preparing\u2026");
  info(MenuRow::projects, "Projects: Not set");
  info(MenuRow::keepAwake, "Keep Awake: Starting");
  // A submenu is opened, not chosen: enabled so that it can be.
  action(MenuRow::projectsList, "Configured Projects");
  info(MenuRow::createProjectRoot, "New Project Folder: Not set");
  separator(MenuRow::separator1);
  action(MenuRow::addProjectFolders, "Add Project Folders...", 'o');
  action(MenuRow::setNewProjectFolder, "Set New Project Folder...", 'n');
  action(MenuRow::clearProjects, "Clear All Projects");
  action(MenuRow::clearCreateProjectRoot, "Clear New Project Folder");
  separator(MenuRow::separator2);
  action(MenuRow::showPairingCode, "Show Pairing Code\u2026", 'p');
  action(MenuRow::refreshConnection, "Refresh Connection", 'r');
  action(MenuRow::launchAtLogin, "Open at Login");
  m[MenuRow::launchAtLogin].checkable = true;
  separator(MenuRow::separator3);
  action(MenuRow::alwaysReady, "Turn On Always Ready");
  separator(MenuRow::separator4);
  action(MenuRow::start, "Start", 's');
  action(MenuRow::stop, "Stop", 'x');
  separator(MenuRow::separator5);
  action(MenuRow::quit, "Quit", 'q');
  m.projects = {ProjectMenuEntry{"No projects configured", {}, {}, false}};
  return m;
}

AgentStatusController::AgentStatusController(asio::any_io_executor executor, SettingsStore& settings,
                                             EnvironmentMap env, OstrelLog& log, DesktopView& view,
                                             StatusControllerPorts ports, StatusControllerOptions options)
    : executor_(executor),
      settings_(settings),
      env_(std::move(env)),
      log_(log),
      view_(view),
      ports_(std::move(ports)),
      options_(std::move(options)),
      menu_(initialMenu()),
      restartTimer_(executor),
      onboardingTimer_(executor) {}

AgentStatusController::~AgentStatusController() = default;

void AgentStatusController::launch() {
  log_.write("Application did finish launching pid=" + std::to_string(::getpid()));
  log_.write("Menu configured quit target=AgentStatusController action=forceQuitApp: enabled=true");
  std::weak_ptr<AgentStatusController> weak = weak_from_this();
  ports_.server->setOnUnexpectedExit([weak, ex = executor_](int code) {
    asio::post(ex, [weak, code] {
      if (auto self = weak.lock()) self->restartAfterUnexpectedServerExit(code);
    });
  });
  refreshProjectMenuItem();
  refreshCreateProjectRootItem();
  refreshStatusText();
  menu_[MenuRow::launchAtLogin].checked = settings_.integer(kLaunchAtLoginKey).value_or(0) != 0;
  publish();
  startServerAndAgent();
  showOnboardingIfNeeded();
}

void AgentStatusController::publish() { view_.showMenu(menu_); }

void AgentStatusController::runtimeStatus(const std::string& text) {
  runtimeStatusText_ = text;
  refreshStatusText();
}

void AgentStatusController::powerStatusChanged() { refreshKeepAwakeMenuItem(); }

void AgentStatusController::serverStatus(const std::string& text) {
  serverStatusText_ = text;
  refreshStatusText();
}

// --- Status lines ---

std::optional<PairingPayload> AgentStatusController::refreshStatusText() {
  menu_[MenuRow::status].title = "Server: " + serverStatusText_;
  menu_[MenuRow::details].title = "Agent: " + runtimeStatusText_;
  // One look at the machine per refresh: the LAN line and its tooltip come from it.
  auto payload = ports_.pairingPayload ? ports_.pairingPayload() : std::nullopt;
  menu_[MenuRow::network].title =
      payload ? "LAN: " + payload->serverURL + " \u2022 " + payload->agentId + options_.lanSuffix
              : std::string("LAN: ") + "Unavailable";
  menu_[MenuRow::network].tooltip = details(payload);
  refreshKeepAwakeMenuItem();
  return payload;
}

std::string AgentStatusController::details(const std::optional<PairingPayload>& payload) const {
  return ports_.pairingDetails ? ports_.pairingDetails(payload) : std::string();
}

std::string AgentStatusController::keepAwakeTitle(const KeepAwakeStatus& status) {
  switch (status.desiredMode) {
    case KeepAwakeMode::off:
      return "Off";
    case KeepAwakeMode::whileWorking:
      return "While Working";
    case KeepAwakeMode::alwaysReady:
      if (status.effectiveMode == KeepAwakeMode::alwaysReady && status.disableSleepActive) return "Always Ready On";
      return "Always Ready Blocked (" + status.effectiveReason + ")";
  }
  return "Off";
}

std::string AgentStatusController::keepAwakeTooltip(const KeepAwakeStatus& status) {
  return "Desired: " + std::string(rawValue(status.desiredMode)) + "\nEffective: " +
         std::string(rawValue(status.effectiveMode)) + "\nReason: " + status.effectiveReason +
         "\nPower: " + std::string(rawValue(status.powerSource)) +
         "\nSleepDisabled: " + (status.disableSleepActive ? "1" : "0");
}

void AgentStatusController::refreshKeepAwakeMenuItem() {
  KeepAwakeStatus status = ports_.runtime->powerStatus();
  menu_[MenuRow::keepAwake].title = "Keep Awake: " + keepAwakeTitle(status);
  menu_[MenuRow::keepAwake].tooltip = keepAwakeTooltip(status);
  auto& toggle = menu_[MenuRow::alwaysReady];
  if (isChangingAlwaysReady_) {
    toggle.title = "Updating Always Ready...";
    toggle.enabled = false;
  } else {
    toggle.title = status.desiredMode == KeepAwakeMode::alwaysReady ? "Turn Off Always Ready" : "Turn On Always Ready";
    toggle.enabled = true;
  }
  toggle.checked = false;
  publish();
}

void AgentStatusController::refreshProjectMenuItem() {
  std::vector<std::string> projects = AgentProjectsStore::loadConfigured(settings_, env_);
  auto& item = menu_[MenuRow::projects];
  menu_.projects.clear();
  if (!projects.empty()) {
    item.title = "Projects: " + std::to_string(projects.size());
    item.tooltip = joinLines(projects);
    menu_[MenuRow::clearProjects].enabled = true;
    for (const auto& path : projects) menu_.projects.push_back(ProjectMenuEntry{lastComponent(path), path, path, true});
  } else {
    item.title = "Projects: Not set";
    item.tooltip.clear();
    menu_[MenuRow::clearProjects].enabled = false;
    menu_.projects.push_back(ProjectMenuEntry{"No projects configured", {}, {}, false});
  }
  publish();
}

void AgentStatusController::refreshCreateProjectRootItem() {
  auto folder = CreateProjectRootStore::load(settings_, env_);
  auto& item = menu_[MenuRow::createProjectRoot];
  if (folder) {
    item.title = "New Project Folder: " + lastComponent(*folder);
    item.tooltip = *folder;
    menu_[MenuRow::clearCreateProjectRoot].enabled = true;
  } else {
    item.title = "New Project Folder: Not set";
    item.tooltip.clear();
    menu_[MenuRow::clearCreateProjectRoot].enabled = false;
  }
  publish();
}

// --- The coordinator and the runtime ---

void AgentStatusController::startServerAndAgent() {
  asio::co_spawn(executor_, [self = shared_from_this()]() { return self->startServerAndAgentAsync(); },
                 asio::detached);
}

asio::awaitable<void> AgentStatusController::startServerAndAgentAsync() {
  cancelPendingRestart();
  std::uint64_t cycle = ++startCycle_;
  RuntimeDefaults::ensure(settings_, env_, log_);
  ports_.runtime->stop();
  if (RuntimeDefaults::useRemoteCoordinator(env_)) {
    co_await ports_.server->stop();
    if (cycle != startCycle_) co_return;
    serverStatusText_ = "Remote coordinator";
    refreshStatusText();
    ports_.runtime->start();
    co_return;
  }
  std::string token = settings_.string("token").value_or("");
  int port = static_cast<int>(settings_.integer("serverPort").value_or(RuntimeDefaults::kDefaultServerPort));
  std::weak_ptr<AgentStatusController> weak = weak_from_this();
  // Named first: GCC 12 may destroy temporaries of a co_await expression twice.
  std::function<void(const std::string&)> status = [weak](const std::string& text) {
    if (auto self = weak.lock()) self->serverStatus(text);
  };
  auto starting = ports_.server->start(port, token, status);
  int started = co_await std::move(starting);
  if (cycle != startCycle_) co_return;
  settings_.setInteger("serverPort", started);
  settings_.set("serverURL", "http://127.0.0.1:" + std::to_string(started));
  settings_.synchronizeOrLog("the local coordinator's port");
  refreshStatusText();
  ports_.runtime->start();
}

void AgentStatusController::cancelPendingRestart() {
  restartTimer_.cancel();
  restartPending_ = false;
}

void AgentStatusController::restartAfterUnexpectedServerExit(int code) {
  if (isQuitting_ || RuntimeDefaults::useRemoteCoordinator(env_) || restartPending_) return;
  ports_.runtime->stop();
  serverStatusText_ = "Server stopped (" + std::to_string(code) + "); restarting";
  runtimeStatusText_ = "Reconnecting";
  refreshStatusText();
  restartPending_ = true;
  restartTimer_.expires_after(options_.restartDelay);
  std::weak_ptr<AgentStatusController> weak = weak_from_this();
  restartTimer_.async_wait([weak](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || !self->restartPending_) return;
    self->restartPending_ = false;
    self->startServerAndAgent();
  });
}

void AgentStatusController::refreshConnection() {
  runtimeStatusText_ = "Refreshing";
  serverStatusText_ = "Refreshing";
  refreshStatusText();
  startServerAndAgent();
}

void AgentStatusController::startAgent() { startServerAndAgent(); }

void AgentStatusController::stopAgent() {
  cancelPendingRestart();
  ++startCycle_;
  ports_.runtime->stop();
  asio::co_spawn(executor_, [self = shared_from_this()]() { return self->ports_.server->stop(); }, asio::detached);
  runtimeStatusText_ = "Stopped";
  serverStatusText_ = "Stopped";
  refreshStatusText();
}

void AgentStatusController::willSleep() {
  runtimeStatusText_ = "Sleeping";
  refreshStatusText();
}

void AgentStatusController::didWake() {
  runtimeStatusText_ = "Waking";
  serverStatusText_ = "Reconnecting";
  refreshStatusText();
  startServerAndAgent();
}

asio::awaitable<void> AgentStatusController::shutdownForTermination() {
  log_.write(std::string("Shutdown begin isQuitting=") + (isQuitting_ ? "true" : "false"));
  isQuitting_ = true;
  cancelPendingRestart();
  onboardingTimer_.cancel();
  ++startCycle_;
  view_.closePairingPanel();
  ports_.runtime->stop();
  co_await ports_.server->stop();
  log_.write("Shutdown complete");
}

void AgentStatusController::forceQuitApp(const std::string& sender) {
  log_.write("Quit action invoked sender=" + sender);
  asio::co_spawn(
      executor_,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        co_await self->shutdownForTermination();
        self->log_.write("Quit action exiting process");
        if (self->ports_.exitProcess) self->ports_.exitProcess(0);
      },
      asio::detached);
}

void AgentStatusController::menuWillOpen() {
  const auto& quit = menu_[MenuRow::quit];
  log_.write("Menu will open itemCount=" + std::to_string(kMenuRowCount) + " quitItems=1");
  log_.write(std::string("Quit item state enabled=") + (quit.enabled ? "true" : "false") +
             " target=AgentStatusController action=forceQuitApp: key=" + std::string(1, quit.key));
  refreshKeepAwakeMenuItem();
}

// --- Projects ---

void AgentStatusController::projectsChanged() {
  refreshProjectMenuItem();
  ports_.runtime->reloadConfiguration();
}

void AgentStatusController::chooseProjectFolder() {
  FolderPanelRequest panel;
  panel.multiple = true;
  panel.canCreateFolders = false;
  panel.prompt = "Add";
  panel.message = "Choose one or more project folders for the Mac-agent.";
  auto current = AgentProjectsStore::loadConfigured(settings_, env_);
  if (!current.empty()) panel.startIn = current.front();
  std::weak_ptr<AgentStatusController> weak = weak_from_this();
  view_.chooseFolders(std::move(panel), [weak](std::vector<std::string> chosen) {
    auto self = weak.lock();
    if (!self || chosen.empty()) return;
    auto paths = AgentProjectsStore::loadConfigured(self->settings_, self->env_);
    paths.insert(paths.end(), chosen.begin(), chosen.end());
    AgentProjectsStore::save(AgentProjectsStore::normalize(std::move(paths)), self->settings_);
    self->projectsChanged();
  });
}

void AgentStatusController::removeProjectFolder(const std::string& path) {
  auto paths = AgentProjectsStore::loadConfigured(settings_, env_);
  std::erase(paths, path);
  AgentProjectsStore::save(AgentProjectsStore::normalize(std::move(paths)), settings_);
  projectsChanged();
}

void AgentStatusController::clearProjectFolderOverride() {
  AgentProjectsStore::save({}, settings_);
  projectsChanged();
}

void AgentStatusController::chooseCreateProjectRoot() {
  FolderPanelRequest panel;
  panel.multiple = false;
  panel.canCreateFolders = true;
  panel.prompt = "Choose";
  panel.message = "Choose the parent folder where new iOS projects will be created.";
  if (auto folder = CreateProjectRootStore::load(settings_, env_)) {
    panel.startIn = *folder;
  } else if (auto current = AgentProjectsStore::loadConfigured(settings_, env_); !current.empty()) {
    panel.startIn = current.front();
  }
  std::weak_ptr<AgentStatusController> weak = weak_from_this();
  view_.chooseFolders(std::move(panel), [weak](std::vector<std::string> chosen) {
    auto self = weak.lock();
    if (!self || chosen.empty()) return;
    CreateProjectRootStore::save(chosen.front(), self->settings_);
    self->refreshCreateProjectRootItem();
    self->ports_.runtime->reloadConfiguration();
  });
}

void AgentStatusController::clearCreateProjectRoot() {
  CreateProjectRootStore::save(std::nullopt, settings_);
  refreshCreateProjectRootItem();
  ports_.runtime->reloadConfiguration();
}

// --- Open at Login ---

void AgentStatusController::toggleLaunchAtLogin() {
  bool stored = settings_.integer(kLaunchAtLoginKey).value_or(0) != 0;
  std::optional<std::string> error =
      ports_.setOpenAtLogin ? ports_.setOpenAtLogin(!stored) : std::optional<std::string>("Not available");
  if (!error) {
    settings_.setInteger(kLaunchAtLoginKey, stored ? 0 : 1);
    settings_.synchronizeOrLog("the Open at Login choice");
  }
  menu_[MenuRow::launchAtLogin].checked = settings_.integer(kLaunchAtLoginKey).value_or(0) != 0;
  publish();
  if (error) {
    view_.runAlert(AlertRequest{AlertRequest::Style::warning, "Open at Login Failed", *error, {"OK"}}, [](std::size_t) {});
  }
}

// --- Always Ready ---

void AgentStatusController::toggleAlwaysReady() {
  KeepAwakeStatus status = ports_.runtime->powerStatus();
  KeepAwakeMode target =
      status.desiredMode == KeepAwakeMode::alwaysReady ? KeepAwakeMode::off : KeepAwakeMode::alwaysReady;
  if (target == KeepAwakeMode::off) {
    changeAlwaysReady(target);
    return;
  }
  AlertRequest confirm;
  confirm.style = AlertRequest::Style::warning;
  confirm.message = "Turn on Always Ready?";
  confirm.informativeText =
      status.powerSource == PowerSource::ac
          ? "Ostrel will keep this Mac awake while the lid is closed. Battery and thermal guardrails still run on "
            "this Mac."
          : "This Mac is not on AC power. Ostrel will request Always Ready, but the Mac guardrail should keep it "
            "blocked until AC is connected.";
  confirm.buttons = {"Turn On", "Cancel"};
  std::weak_ptr<AgentStatusController> weak = weak_from_this();
  view_.runAlert(std::move(confirm), [weak, target](std::size_t button) {
    auto self = weak.lock();
    if (self && button == 0) self->changeAlwaysReady(target);
  });
}

void AgentStatusController::changeAlwaysReady(KeepAwakeMode target) {
  isChangingAlwaysReady_ = true;
  refreshKeepAwakeMenuItem();
  std::weak_ptr<AgentStatusController> weak = weak_from_this();
  ports_.runtime->requestKeepAwakeModeFromMenu(target, [weak, target](std::optional<std::string> error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) {
      self->isChangingAlwaysReady_ = false;
      self->refreshKeepAwakeMenuItem();
      self->view_.runAlert(
          AlertRequest{AlertRequest::Style::warning, "Always Ready change failed", *error, {"OK"}}, [](std::size_t) {});
      return;
    }
    // The daemon's answer arrives through the coordinator; give it a moment before reading.
    auto settle = std::make_shared<asio::steady_timer>(self->executor_, self->options_.alwaysReadySettle);
    settle->async_wait([weak, target, settle](const boost::system::error_code&) {
      auto self = weak.lock();
      if (!self) return;
      self->isChangingAlwaysReady_ = false;
      self->refreshKeepAwakeMenuItem();
      self->showAlwaysReadyChangeConfirmation(target);
    });
  });
}

void AgentStatusController::showAlwaysReadyChangeConfirmation(KeepAwakeMode target) {
  KeepAwakeStatus status = ports_.runtime->powerStatus();
  AlertRequest alert;
  alert.style = AlertRequest::Style::informational;
  alert.buttons = {"OK"};
  if (target == KeepAwakeMode::off) {
    if (status.disableSleepActive) {
      alert.message = "Always Ready is still active";
      alert.informativeText =
          "Ostrel still reports SleepDisabled=1. Keep the lid open and check the power daemon status.";
    } else {
      alert.message = "Always Ready is off";
      alert.informativeText = "SleepDisabled is 0. You can close the lid; Ostrel will not keep this Mac awake while closed.";
    }
  } else if (status.effectiveMode == KeepAwakeMode::alwaysReady && status.disableSleepActive) {
    alert.message = "Always Ready is on";
    alert.informativeText = "SleepDisabled is 1. Ostrel will keep this Mac awake while the lid is closed.";
  } else {
    alert.message =
        status.effectiveMode == KeepAwakeMode::alwaysReady ? "Always Ready is on" : "Always Ready requested";
    alert.informativeText = "Desired mode is Always Ready, but effective mode is " +
                            std::string(rawValue(status.effectiveMode)) + " because " + status.effectiveReason + ".";
  }
  view_.runAlert(std::move(alert), [](std::size_t) {});
}

// --- Pairing ---

PairingPanelModel AgentStatusController::buildPairingPanel(const std::optional<PairingPayload>& payload,
                                                           bool onboarding) {
  PairingPanelModel panel;
  panel.onboarding = onboarding;
  panel.windowTitle = "Ostrel Pairing";
  panel.height = onboarding ? 590 : 520;
  panel.heading = onboarding ? "Set up Ostrel on iPhone" : "Pair Ostrel";
  if (!payload) {
    panel.subtitle = "LAN IP was not detected. Use the connection details below and enter them manually on iPhone.";
  } else if (onboarding) {
    panel.subtitle =
        "Install Ostrel on your iPhone, then scan this code from the app. Keep both devices on the same Wi-Fi.";
  } else {
    panel.subtitle = "Open Ostrel on iPhone, choose Scan QR Code, and point the camera at this code.";
  }
  if (onboarding) {
    panel.buttonTitle = "Get iPhone app";
    panel.steps =
        "1. Open Ostrel on iPhone.\n2. Tap +, then scan this QR code.\n3. Choose a project folder from the Mac menu "
        "if needed.";
  }
  if (payload) panel.code = encodeQRCode(encodePairingPayload(*payload));
  panel.unavailableText = "QR unavailable";
  panel.details = details(payload);
  return panel;
}

void AgentStatusController::showPairingCode() {
  auto payload = refreshStatusText();
  view_.showPairingPanel(buildPairingPanel(payload, false));
}

void AgentStatusController::showOnboardingIfNeeded() {
  if (settings_.integer(kOnboardingKey).value_or(0) >= 1) {
    log_.write("Onboarding already shown");
    return;
  }
  log_.write("Onboarding panel scheduled");
  onboardingTimer_.expires_after(options_.onboardingDelay);
  std::weak_ptr<AgentStatusController> weak = weak_from_this();
  onboardingTimer_.async_wait([weak](const boost::system::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->isQuitting_) return;
    auto payload = self->refreshStatusText();
    self->view_.showPairingPanel(self->buildPairingPanel(payload, true));
    self->settings_.setInteger(kOnboardingKey, 1);
    self->settings_.synchronizeOrLog("the onboarding flag");
  });
}

void AgentStatusController::openIPhoneApp() {
  if (!options_.storePageURL.empty()) view_.openURL(options_.storePageURL);
}

}  // namespace tarn::agent
