#include "agent/desktop/status_controller.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>

#include "agent/config/projects_store.h"

namespace tarn::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct RecordingView : DesktopView {
  MenuModel menu;
  int menus = 0;
  std::vector<AlertRequest> alerts;
  std::vector<std::function<void(std::size_t)>> alertAnswers;
  std::vector<FolderPanelRequest> panels;
  std::vector<std::function<void(std::vector<std::string>)>> panelAnswers;
  std::vector<PairingPanelModel> pairing;
  int closed = 0;
  std::vector<std::string> urls;

  void showMenu(const MenuModel& m) override {
    menu = m;
    ++menus;
  }
  void runAlert(AlertRequest a, std::function<void(std::size_t)> answer) override {
    alerts.push_back(std::move(a));
    alertAnswers.push_back(std::move(answer));
  }
  void chooseFolders(FolderPanelRequest p, std::function<void(std::vector<std::string>)> answer) override {
    panels.push_back(std::move(p));
    panelAnswers.push_back(std::move(answer));
  }
  void showPairingPanel(PairingPanelModel p) override { pairing.push_back(std::move(p)); }
  void closePairingPanel() override { ++closed; }
  void openURL(std::string url) override { urls.push_back(std::move(url)); }
};

struct FakeRuntime : AgentRuntimeControl {
  int starts = 0, stops = 0, reloads = 0;
  KeepAwakeStatus status;
  std::vector<KeepAwakeMode> requested;
  std::function<void(std::optional<std::string>)> pending;
  void start() override { ++starts; }
  void stop() override { ++stops; }
  void reloadConfiguration() override { ++reloads; }
  KeepAwakeStatus powerStatus() override { return status; }
  void requestKeepAwakeModeFromMenu(KeepAwakeMode mode, std::function<void(std::optional<std::string>)> done) override {
    requested.push_back(mode);
    pending = std::move(done);
  }
};

struct FakeServer : LocalServerControl {
  std::vector<int> startedWith;
  int answerPort = 0;  // 0: the port asked for
  int stops = 0;
  std::function<void(int)> onExit;
  asio::awaitable<int> start(int port, std::string, std::function<void(const std::string&)> status) override {
    startedWith.push_back(port);
    int p = answerPort ? answerPort : port;
    status("Server on :" + std::to_string(p));
    co_return p;
  }
  asio::awaitable<void> stop() override {
    ++stops;
    co_return;
  }
  void setOnUnexpectedExit(std::function<void(int)> f) override { onExit = std::move(f); }
};

class StatusControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tarn-ctl-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    settings_.set("token", std::string(64, 'a'));
    settings_.set("agentId", "desk");
    settings_.setInteger("serverPort", 8080);
    // A store that already holds the folder for new projects, so that ensure makes none.
    settings_.set("createProjectRoot", (dir_ / "new").string());
    env_["HOME"] = dir_.string();
  }
  void TearDown() override {
    controller_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<AgentStatusController> make(std::optional<PairingPayload> payload = std::nullopt) {
    StatusControllerPorts ports;
    ports.runtime = runtime_;
    ports.server = server_;
    ports.pairingPayload = [payload] { return payload; };
    ports.pairingDetails = [](const std::optional<PairingPayload>&) {
      return std::string("Server URL: http://127.0.0.1:8080");
    };
    ports.setOpenAtLogin = [this](bool enabled) -> std::optional<std::string> {
      loginCalls_.push_back(enabled);
      return loginError_;
    };
    ports.exitProcess = [this](int status) { exitStatus_ = status; };
    StatusControllerOptions options;
    options.restartDelay = 20ms;
    options.onboardingDelay = 5ms;
    options.alwaysReadySettle = 5ms;
    options.storePageURL = "https://example.invalid/app";
    options.lanSuffix = lanSuffix_;
    controller_ = std::make_shared<AgentStatusController>(io_.get_executor(), settings_, env_, log_, view_,
                                                          std::move(ports), options);
    return controller_;
  }

  // Runs the loop until `done` holds or a generous limit passes.
  bool runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      io_.run_for(5ms);
    }
    return true;
  }
  void settle() {
    io_.restart();
    io_.run_for(60ms);
  }

  std::filesystem::path dir_;
  asio::io_context io_;
  SettingsStore settings_;
  EnvironmentMap env_;
  OstrelLog log_{"/dev/null", [](std::string_view) {}};
  RecordingView view_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  std::shared_ptr<FakeServer> server_ = std::make_shared<FakeServer>();
  std::vector<bool> loginCalls_;
  std::optional<std::string> loginError_;
  std::optional<int> exitStatus_;
  std::string lanSuffix_;
  std::shared_ptr<AgentStatusController> controller_;
};

TEST_F(StatusControllerTest, MenuHasTheRowsInOrderWithTheirKeys) {
  MenuModel m = AgentStatusController::initialMenu();
  std::vector<std::string> titles;
  std::string keys;
  for (const auto& row : m.rows) {
    titles.push_back(row.separator ? "---" : row.title);
    if (row.key) keys += row.key;
  }
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "Server: Starting", "Agent: Starting", "LAN: Preparing\u2026", "Projects: Not set",
                        "Keep Awake: Starting", "Configured Projects", "New Project Folder: Not set", "---",
                        "Add Project Folders...", "Set New Project Folder...", "Clear All Projects",
                        "Clear New Project Folder", "---", "Show Pairing Code\u2026", "Refresh Connection",
                        "Open at Login", "---", "Turn On Always Ready", "---", "Start", "Stop", "---", "Quit"}));
  EXPECT_EQ(keys, "onprsxq");
  EXPECT_FALSE(m[MenuRow::status].enabled);  // informational rows are shown disabled
  EXPECT_TRUE(m[MenuRow::quit].enabled);
}

struct KeepAwakeCase {
  KeepAwakeMode desired, effective;
  bool sleepDisabled;
  std::string reason;
  std::string title, toggle;
};

TEST_F(StatusControllerTest, KeepAwakeLineAndToggleFollowThePowerStatus) {
  const KeepAwakeCase cases[] = {
      {KeepAwakeMode::off, KeepAwakeMode::off, false, "user_selected", "Keep Awake: Off", "Turn On Always Ready"},
      {KeepAwakeMode::whileWorking, KeepAwakeMode::whileWorking, false, "user_selected", "Keep Awake: While Working",
       "Turn On Always Ready"},
      {KeepAwakeMode::alwaysReady, KeepAwakeMode::alwaysReady, true, "user_selected", "Keep Awake: Always Ready On",
       "Turn Off Always Ready"},
      {KeepAwakeMode::alwaysReady, KeepAwakeMode::off, false, "on_battery",
       "Keep Awake: Always Ready Blocked (on_battery)", "Turn Off Always Ready"},
      // Effective but the daemon has not confirmed: still blocked.
      {KeepAwakeMode::alwaysReady, KeepAwakeMode::alwaysReady, false, "helper_unavailable",
       "Keep Awake: Always Ready Blocked (helper_unavailable)", "Turn Off Always Ready"},
  };
  auto c = make();
  c->launch();
  for (const auto& k : cases) {
    runtime_->status.desiredMode = k.desired;
    runtime_->status.effectiveMode = k.effective;
    runtime_->status.disableSleepActive = k.sleepDisabled;
    runtime_->status.effectiveReason = k.reason;
    runtime_->status.powerSource = PowerSource::battery;
    c->powerStatusChanged();
    EXPECT_EQ(view_.menu[MenuRow::keepAwake].title, k.title);
    EXPECT_EQ(view_.menu[MenuRow::alwaysReady].title, k.toggle);
    EXPECT_TRUE(view_.menu[MenuRow::alwaysReady].enabled);
  }
  EXPECT_EQ(view_.menu[MenuRow::keepAwake].tooltip,
            "Desired: always_ready\nEffective: always_ready\nReason: helper_unavailable\nPower: battery\nSleepDisabled: 0");
}

TEST_F(StatusControllerTest, TurningOffAsksNothingAndShowsTheResult) {
  runtime_->status.desiredMode = KeepAwakeMode::alwaysReady;
  runtime_->status.effectiveMode = KeepAwakeMode::off;
  runtime_->status.effectiveReason = "on_battery";
  auto c = make();
  c->launch();
  c->toggleAlwaysReady();
  ASSERT_EQ(runtime_->requested, std::vector<KeepAwakeMode>{KeepAwakeMode::off});
  EXPECT_TRUE(view_.alerts.empty());
  EXPECT_EQ(view_.menu[MenuRow::alwaysReady].title, "Updating Always Ready...");
  EXPECT_FALSE(view_.menu[MenuRow::alwaysReady].enabled);
  runtime_->status.desiredMode = KeepAwakeMode::off;
  runtime_->pending(std::nullopt);
  ASSERT_TRUE(runUntil([&] { return !view_.alerts.empty(); }));
  EXPECT_EQ(view_.alerts[0].message, "Always Ready is off");
  EXPECT_EQ(view_.menu[MenuRow::alwaysReady].title, "Turn On Always Ready");
  EXPECT_TRUE(view_.menu[MenuRow::alwaysReady].enabled);
}

TEST_F(StatusControllerTest, TurningOnOnBatteryConfirmsFirstAndCancelSendsNothing) {
  runtime_->status.desiredMode = KeepAwakeMode::whileWorking;
  runtime_->status.powerSource = PowerSource::battery;
  auto c = make();
  c->launch();
  c->toggleAlwaysReady();
  ASSERT_EQ(view_.alerts.size(), 1u);
  EXPECT_EQ(view_.alerts[0].message, "Turn on Always Ready?");
  EXPECT_TRUE(view_.alerts[0].informativeText.starts_with("This Mac is not on AC power."));
  EXPECT_EQ(view_.alerts[0].buttons, (std::vector<std::string>{"Turn On", "Cancel"}));
  view_.alertAnswers[0](1);
  EXPECT_TRUE(runtime_->requested.empty());

  // Turn On, then a failure: the alert names the error and the item comes back.
  c->toggleAlwaysReady();
  view_.alertAnswers[1](0);
  ASSERT_EQ(runtime_->requested, std::vector<KeepAwakeMode>{KeepAwakeMode::alwaysReady});
  EXPECT_TRUE(c->isChangingAlwaysReady());
  runtime_->pending(std::string("The coordinator answered 503"));
  EXPECT_FALSE(c->isChangingAlwaysReady());
  ASSERT_EQ(view_.alerts.size(), 3u);
  EXPECT_EQ(view_.alerts[2].message, "Always Ready change failed");
  EXPECT_EQ(view_.alerts[2].informativeText, "The coordinator answered 503");
  EXPECT_EQ(view_.menu[MenuRow::alwaysReady].title, "Turn On Always Ready");
}

TEST_F(StatusControllerTest, ProjectsLineSubmenuAndRemovalKeepOrder) {
  std::vector<std::string> paths;
  for (const char* name : {"alpha", "beta", "gamma"}) {
    auto p = dir_ / name;
    std::filesystem::create_directories(p);
    paths.push_back(p.string());
  }
  AgentProjectsStore::save({paths[0], paths[1]}, settings_);
  auto c = make();
  c->launch();
  EXPECT_EQ(view_.menu[MenuRow::projects].title, "Projects: 2");
  EXPECT_EQ(view_.menu[MenuRow::projects].tooltip, paths[0] + "\n" + paths[1]);
  EXPECT_TRUE(view_.menu[MenuRow::clearProjects].enabled);

  // Add a third through the folder panel, then remove the middle one from the submenu.
  c->chooseProjectFolder();
  ASSERT_EQ(view_.panels.size(), 1u);
  EXPECT_EQ(view_.panels[0].prompt, "Add");
  EXPECT_TRUE(view_.panels[0].multiple);
  EXPECT_EQ(view_.panels[0].startIn, paths[0]);
  view_.panelAnswers[0]({paths[2]});
  ASSERT_EQ(view_.menu.projects.size(), 3u);
  c->removeProjectFolder(paths[1]);
  ASSERT_EQ(view_.menu.projects.size(), 2u);
  EXPECT_EQ(view_.menu.projects[0].title, "alpha");
  EXPECT_EQ(view_.menu.projects[0].tooltip, paths[0]);
  EXPECT_EQ(view_.menu.projects[1].title, "gamma");
  EXPECT_EQ(runtime_->reloads, 2);

  c->clearProjectFolderOverride();
  EXPECT_EQ(view_.menu[MenuRow::projects].title, "Projects: Not set");
  EXPECT_FALSE(view_.menu[MenuRow::clearProjects].enabled);
  ASSERT_EQ(view_.menu.projects.size(), 1u);
  EXPECT_EQ(view_.menu.projects[0].title, "No projects configured");
  EXPECT_FALSE(view_.menu.projects[0].enabled);

  // A cancelled panel changes nothing.
  c->chooseProjectFolder();
  view_.panelAnswers[1]({});
  EXPECT_EQ(runtime_->reloads, 3);
}

TEST_F(StatusControllerTest, StartStoresThePortTheCoordinatorGotThenStartsTheRuntime) {
  server_->answerPort = 8081;
  PairingPayload payload;
  payload.serverURL = "http://192.168.1.20:8081";
  payload.agentId = "desk";
  auto c = make(payload);
  c->launch();
  ASSERT_TRUE(runUntil([&] { return runtime_->starts == 1; }));
  EXPECT_EQ(server_->startedWith, std::vector<int>{8080});
  EXPECT_EQ(settings_.integer("serverPort"), 8081);
  EXPECT_EQ(settings_.string("serverURL"), "http://127.0.0.1:8081");
  EXPECT_EQ(view_.menu[MenuRow::status].title, "Server: Server on :8081");
  EXPECT_EQ(view_.menu[MenuRow::network].title, "LAN: http://192.168.1.20:8081 \u2022 desk");
  EXPECT_EQ(view_.menu[MenuRow::network].tooltip, "Server URL: http://127.0.0.1:8080");
  c->runtimeStatus("Connected");
  EXPECT_EQ(view_.menu[MenuRow::details].title, "Agent: Connected");

  // A coordinator that takes only TLS from the LAN says so on the same line.
  controller_.reset();
  lanSuffix_ = " (TLS)";
  make(payload)->launch();
  EXPECT_EQ(view_.menu[MenuRow::network].title, "LAN: http://192.168.1.20:8081 \u2022 desk (TLS)");
}

TEST_F(StatusControllerTest, ACrashReportedTwiceRestartsOnceAndAStopCancelsTheRestart) {
  auto c = make();
  c->launch();
  ASSERT_TRUE(runUntil([&] { return runtime_->starts == 1; }));
  ASSERT_TRUE(server_->onExit);
  server_->onExit(9);
  server_->onExit(9);
  settle();  // the reports are posted, the restart is 20 ms later
  ASSERT_TRUE(runUntil([&] { return runtime_->starts == 2; }));
  settle();
  EXPECT_EQ(server_->startedWith.size(), 2u);
  EXPECT_EQ(runtime_->starts, 2);

  // A crash, then Stop before the restart is due: nothing starts again.
  server_->onExit(1);
  ASSERT_TRUE(runUntil([&] { return c->restartPending(); }));
  EXPECT_EQ(view_.menu[MenuRow::status].title, "Server: Server stopped (1); restarting");
  EXPECT_EQ(view_.menu[MenuRow::details].title, "Agent: Reconnecting");
  c->stopAgent();
  settle();
  settle();
  EXPECT_EQ(server_->startedWith.size(), 2u);
  EXPECT_EQ(view_.menu[MenuRow::status].title, "Server: Stopped");
  EXPECT_EQ(view_.menu[MenuRow::details].title, "Agent: Stopped");
}

TEST_F(StatusControllerTest, QuittingShutsDownOnceAndSuppressesRestarts) {
  auto c = make();
  c->launch();
  ASSERT_TRUE(runUntil([&] { return runtime_->starts == 1; }));
  c->forceQuitApp("test");
  ASSERT_TRUE(runUntil([&] { return exitStatus_.has_value(); }));
  EXPECT_EQ(*exitStatus_, 0);
  EXPECT_EQ(view_.closed, 1);
  int starts = static_cast<int>(server_->startedWith.size());
  server_->onExit(9);
  settle();
  EXPECT_FALSE(c->restartPending());
  EXPECT_EQ(static_cast<int>(server_->startedWith.size()), starts);
}

TEST_F(StatusControllerTest, OnboardingPanelShowsOnceAcrossStarts) {
  PairingPayload payload;
  payload.serverURL = "http://192.168.1.20:8080";
  payload.agentId = "desk";
  payload.token = std::string(64, 'a');
  make(payload)->launch();
  ASSERT_TRUE(runUntil([&] { return !view_.pairing.empty(); }));
  const auto& panel = view_.pairing[0];
  EXPECT_TRUE(panel.onboarding);
  EXPECT_EQ(panel.heading, "Set up Ostrel on iPhone");
  EXPECT_EQ(panel.height, 590);
  EXPECT_TRUE(panel.code.has_value());
  EXPECT_EQ(settings_.integer("didShowOnboardingVersion"), 1);

  controller_.reset();
  make(payload)->launch();
  settle();
  EXPECT_EQ(view_.pairing.size(), 1u);

  // The menu's own panel is not the onboarding one; without a payload it says so.
  controller_.reset();
  make()->showPairingCode();
  ASSERT_EQ(view_.pairing.size(), 2u);
  EXPECT_FALSE(view_.pairing[1].onboarding);
  EXPECT_EQ(view_.pairing[1].heading, "Pair Ostrel");
  EXPECT_FALSE(view_.pairing[1].code.has_value());
  EXPECT_EQ(view_.pairing[1].unavailableText, "QR unavailable");
  EXPECT_EQ(view_.pairing[1].subtitle,
            "LAN IP was not detected. Use the connection details below and enter them manually on iPhone.");
  EXPECT_EQ(view_.menu[MenuRow::network].title, "LAN: Unavailable");
}

TEST_F(StatusControllerTest, OpenAtLoginFailureKeepsTheStoredChoice) {
  auto c = make();
  c->launch();
  c->toggleLaunchAtLogin();
  EXPECT_EQ(loginCalls_, std::vector<bool>{true});
  EXPECT_TRUE(view_.menu[MenuRow::launchAtLogin].checked);
  EXPECT_EQ(settings_.integer("launchAtLogin"), 1);

  loginError_ = "autostart folder is read-only";
  c->toggleLaunchAtLogin();
  EXPECT_EQ(loginCalls_, (std::vector<bool>{true, false}));
  EXPECT_TRUE(view_.menu[MenuRow::launchAtLogin].checked);
  EXPECT_EQ(settings_.integer("launchAtLogin"), 1);
  ASSERT_EQ(view_.alerts.size(), 1u);
  EXPECT_EQ(view_.alerts[0].message, "Open at Login Failed");
  EXPECT_EQ(view_.alerts[0].informativeText, "autostart folder is read-only");
}

}  // namespace
}  // namespace tarn::agent
