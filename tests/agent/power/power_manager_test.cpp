#include "agent/power/power_manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

#include "agent/power/power_test_support.h"
#include "agent/base/settings_store.h"

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;
using testing::drainReady;
using testing::FakeAssertions;
using testing::FakeDaemon;
using testing::runOn;
using testing::runUntil;

using Lines = std::vector<std::string>;

class PowerManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<PowerManager> make(std::chrono::steady_clock::duration debounce = 20ms) {
    PowerManagerOptions options;
    options.debounceInterval = debounce;
    options.createAssertion = assertions.create();
    options.releaseAssertion = assertions.release();
    options.runDisableSleep = runOn(daemon);
    options.diag = [this](std::string_view line) { lines.emplace_back(line); };
    auto manager = PowerManager::create(io.get_executor(), settings, std::move(options));
    std::weak_ptr<PowerManager> weak = manager;
    manager->setStatusChanged([this, weak](const KeepAwakeStatus& s) {
      statuses.push_back(s);
      // The observer runs without the manager's lock: asking it again must not deadlock.
      if (auto m = weak.lock()) (void)m->status();
    });
    return manager;
  }

  // Puts the manager in Always Ready on AC with the daemon keeping sleep off.
  void alwaysReadyOnAC(PowerManager& m) {
    m.setDesiredMode(KeepAwakeMode::alwaysReady);
    m.updateTelemetry({PowerSource::ac, 90, true});
    ASSERT_TRUE(runUntil(io, [&] { return m.status().effectiveMode == KeepAwakeMode::alwaysReady; }));
    drainReady(io);
    daemon->calls.clear();
    statuses.clear();
    lines.clear();
  }

  boost::asio::io_context io;
  std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>();
  std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
  FakeAssertions assertions;
  Lines lines;
  std::vector<KeepAwakeStatus> statuses;
};

TEST_F(PowerManagerTest, OverlappingWorkHoldsOneAssertionUntilTheDebounceAfterTheLast) {
  auto m = make();
  m->beginActivity("task:1");
  m->beginActivity(" task:2\n");
  EXPECT_EQ(assertions.created, 1);
  EXPECT_TRUE(m->status().assertionActive);

  m->endActivity("task:1");
  drainReady(io);
  EXPECT_TRUE(m->status().assertionActive);  // task:2 still runs: nothing scheduled

  m->endActivity("task:2");
  // A task starting inside the debounce keeps the same assertion.
  m->beginActivity("terminal:7");
  drainReady(io);
  EXPECT_TRUE(m->status().assertionActive);
  EXPECT_EQ(assertions.created, 1);
  EXPECT_EQ(assertions.released, 0);

  m->endActivity("terminal:7");
  EXPECT_TRUE(m->status().assertionActive);
  ASSERT_TRUE(runUntil(io, [&] { return assertions.released == 1; }));
  EXPECT_FALSE(m->status().assertionActive);
  ASSERT_FALSE(statuses.empty());
  EXPECT_FALSE(statuses.back().assertionActive);
  EXPECT_EQ(assertions.created, 1);

  EXPECT_EQ(lines, (Lines{
                       "power.assertion.created",
                       "power.activity.begin reason=task:1 activeReasons=1",
                       "power.activity.begin reason=task:2 activeReasons=2",
                       "power.activity.end reason=task:1 activeReasons=1",
                       "power.assertion.release.scheduled delay=0.02",
                       "power.activity.end reason=task:2 activeReasons=0",
                       "power.activity.begin reason=terminal:7 activeReasons=1",
                       "power.assertion.release.scheduled delay=0.02",
                       "power.activity.end reason=terminal:7 activeReasons=0",
                       "power.assertion.released",
                   }));
}

TEST_F(PowerManagerTest, UnknownOrBlankActivitiesReportNothing) {
  auto m = make();
  m->endActivity("task:never");
  m->beginActivity("   ");
  m->endActivity("");
  drainReady(io);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(assertions.created, 0);
}

TEST_F(PowerManagerTest, FailedCreationIsLoggedAndRetriedOnTheNextReconcile) {
  auto m = make();
  assertions.failCreation = true;
  m->beginActivity("task:1");
  EXPECT_FALSE(m->status().assertionActive);
  assertions.failCreation = false;
  m->beginActivity("task:2");
  EXPECT_TRUE(m->status().assertionActive);
  EXPECT_EQ(lines[0], "power.assertion.create.failed");
  EXPECT_EQ(lines[2], "power.assertion.created");
}

TEST_F(PowerManagerTest, DefaultDebounceIsPrintedAsSeconds) {
  auto m = make(std::chrono::seconds(600));
  m->beginActivity("task:1");
  m->endActivity("task:1");
  EXPECT_EQ(lines[2], "power.assertion.release.scheduled delay=600.0");
  EXPECT_TRUE(m->status().assertionActive);
}

TEST_F(PowerManagerTest, AlwaysReadyFollowsTheDaemonAndThePowerSource) {
  auto m = make();
  m->beginActivity("task:1");
  ASSERT_TRUE(m->status().assertionActive);
  m->setDesiredMode(KeepAwakeMode::alwaysReady);
  // Always Ready holds no assertion: the daemon alone keeps the machine awake.
  EXPECT_FALSE(m->status().assertionActive);
  EXPECT_EQ(m->status().effectiveReason, "helper_unavailable");  // no reading yet: source unknown

  m->updateTelemetry({PowerSource::ac, 90, true});
  ASSERT_TRUE(runUntil(io, [&] { return daemon->calls.size() == 1; }));
  drainReady(io);
  EXPECT_EQ(daemon->calls[0], DisableSleepAction::enable());
  KeepAwakeStatus s = m->status();
  EXPECT_EQ(s.effectiveMode, KeepAwakeMode::alwaysReady);
  EXPECT_EQ(s.effectiveReason, "user_selected");
  EXPECT_FALSE(s.reason);
  EXPECT_TRUE(s.disableSleepActive);
  KeepAwakeStatus reported = statuses.back();
  reported.updatedAt = s.updatedAt;
  EXPECT_EQ(reported, s);  // the last report is the state

  m->updateTelemetry({PowerSource::battery, 42, false});
  ASSERT_TRUE(runUntil(io, [&] { return daemon->calls.size() == 2; }));
  drainReady(io);
  EXPECT_EQ(daemon->calls[1], DisableSleepAction::disable(false));
  s = m->status();
  EXPECT_EQ(s.effectiveMode, KeepAwakeMode::off);
  EXPECT_EQ(s.reason, "on_battery");
  EXPECT_EQ(s.batteryPercent, 42);

  // Every reading on battery asks for disable again, changed or not.
  std::size_t reports = statuses.size();
  m->updateTelemetry({PowerSource::battery, 42, false});
  ASSERT_TRUE(runUntil(io, [&] { return daemon->calls.size() == 3; }));
  drainReady(io);
  EXPECT_EQ(daemon->calls[2], DisableSleepAction::disable(false));
  EXPECT_EQ(statuses.size(), reports + 1);

  std::size_t changedLines = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("power.telemetry.changed");
  });
  EXPECT_EQ(changedLines, 2u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "power.telemetry.changed source=battery battery=42"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "power.helper.enable state=enabled"), lines.end());
}

TEST_F(PowerManagerTest, DaemonNeedingApprovalShowsItsReason) {
  daemon->enableAnswer = DisableSleepState::requiresApproval;
  auto m = make();
  m->setDesiredMode(KeepAwakeMode::alwaysReady);
  m->updateTelemetry({PowerSource::ac, std::nullopt, std::nullopt});
  ASSERT_TRUE(runUntil(io, [&] { return daemon->calls.size() == 1; }));
  drainReady(io);
  KeepAwakeStatus s = m->status();
  EXPECT_EQ(s.effectiveMode, KeepAwakeMode::off);
  EXPECT_EQ(s.effectiveReason, "helper_requires_approval");
  EXPECT_EQ(s.reason, "helper_requires_approval");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "power.helper.enable state=requiresApproval"), lines.end());
}

TEST_F(PowerManagerTest, CriticalHeatForcesDisableWhateverTheMode) {
  auto m = make();
  alwaysReadyOnAC(*m);
  m->updateThermalState("critical");
  ASSERT_TRUE(runUntil(io, [&] { return daemon->calls.size() == 1; }));
  drainReady(io);
  EXPECT_EQ(daemon->calls[0], DisableSleepAction::disable(false));
  KeepAwakeStatus s = m->status();
  EXPECT_EQ(s.effectiveMode, KeepAwakeMode::off);
  EXPECT_EQ(s.reason, "thermal");
  EXPECT_EQ(lines, (Lines{"power.helper.disable state=disabled", "power.thermal.changed state=critical"}));

  // In while_working too, each critical reading asks for disable.
  m->setDesiredMode(KeepAwakeMode::whileWorking);
  ASSERT_TRUE(runUntil(io, [&] { return daemon->calls.size() == 2; }));
  EXPECT_EQ(daemon->calls[1], DisableSleepAction::disable(true));
  m->updateThermalState("critical");
  ASSERT_TRUE(runUntil(io, [&] { return daemon->calls.size() == 3; }));
  EXPECT_EQ(daemon->calls[2], DisableSleepAction::disable(false));

  // Heat subsiding on AC in while_working needs nothing from the daemon.
  m->updateThermalState("fair");
  drainReady(io);
  EXPECT_EQ(daemon->calls.size(), 3u);
  m->updateThermalState("scorching");
  EXPECT_EQ(m->status().thermalState, "unknown");
}

TEST_F(PowerManagerTest, LeavingAlwaysReadySwitchesSleepBackOnAndUnregisters) {
  auto m = make();
  alwaysReadyOnAC(*m);
  m->setDesiredMode(KeepAwakeMode::off);
  EXPECT_EQ(settings->string(kDesiredModeKey), "off");
  ASSERT_TRUE(runUntil(io, [&] { return !statuses.empty(); }));
  EXPECT_EQ(daemon->calls, std::vector<DisableSleepAction>{DisableSleepAction::disable(true)});
  EXPECT_EQ(lines, (Lines{"power.helper.disable state=disabled", "power.mode.changed desired=off"}));
  EXPECT_FALSE(statuses.back().disableSleepActive);
  EXPECT_EQ(statuses.back().effectiveMode, KeepAwakeMode::off);
}

TEST_F(PowerManagerTest, StoredModeLoadsExactlyOrFallsBackToWhileWorking) {
  struct Case {
    std::optional<std::string> stored;
    KeepAwakeMode mode;
  } cases[] = {
      {std::nullopt, KeepAwakeMode::whileWorking},
      {"ALWAYS_READY", KeepAwakeMode::whileWorking},
      {"sometimes", KeepAwakeMode::whileWorking},
      {"always_ready", KeepAwakeMode::alwaysReady},
      {"off", KeepAwakeMode::off},
  };
  for (const auto& c : cases) {
    settings = std::make_shared<SettingsStore>();
    if (c.stored) settings->set(kDesiredModeKey, *c.stored);
    EXPECT_EQ(make()->status().desiredMode, c.mode) << c.stored.value_or("(missing)");
  }
}

TEST_F(PowerManagerTest, StartSwitchesSleepOnAndStopReleasesEverything) {
  daemon->state = DisableSleepState::enabled;  // left on by a previous run
  auto m = make();
  m->start();
  m->start();  // a second start does nothing
  ASSERT_TRUE(runUntil(io, [&] { return !statuses.empty(); }));
  drainReady(io);
  EXPECT_EQ(daemon->calls, (std::vector<DisableSleepAction>{DisableSleepAction::status(),
                                                            DisableSleepAction::disable(false)}));
  EXPECT_EQ(lines, (Lines{"power.helper.disable state=disabled", "power.helper.reconciled state=disabled"}));
  EXPECT_FALSE(statuses.back().disableSleepActive);

  m->beginActivity("task:1");
  lines.clear();
  statuses.clear();
  m->stop();
  EXPECT_FALSE(m->status().assertionActive);
  EXPECT_EQ(assertions.released, 1);
  ASSERT_TRUE(runUntil(io, [&] { return !statuses.empty(); }));
  EXPECT_EQ(lines, (Lines{"power.assertion.released", "power.helper.disable state=disabled", "power.stop"}));
  // The stopped manager forgot the work: ending it reports nothing.
  m->endActivity("task:1");
  EXPECT_EQ(statuses.size(), 1u);
}

TEST_F(PowerManagerTest, HeartbeatAsksForStatusWithoutLoggingOrReporting) {
  auto m = make();
  daemon->state = DisableSleepState::enabled;
  auto future = boost::asio::co_spawn(io, m->heartbeatStatus(), boost::asio::use_future);
  ASSERT_TRUE(runUntil(io, [&] { return future.wait_for(0s) == std::future_status::ready; }));
  KeepAwakeStatus s = future.get();
  EXPECT_TRUE(s.disableSleepActive);
  EXPECT_EQ(daemon->calls, std::vector<DisableSleepAction>{DisableSleepAction::status()});
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(statuses.empty());
}

// A daemon that answers only when told: operations queue behind it in order, the manager
// stays usable meanwhile, and the answer that arrives last is the state.
TEST_F(PowerManagerTest, DaemonCallsRunOneAtATimeWithoutHoldingTheLock) {
  struct Gate {
    boost::asio::steady_timer timer;
    std::vector<DisableSleepAction> asked;
  };
  auto gate = std::make_shared<Gate>(Gate{boost::asio::steady_timer(io, std::chrono::steady_clock::time_point::max())});
  auto slow = [](std::shared_ptr<Gate> g, DisableSleepAction a) -> boost::asio::awaitable<DisableSleepState> {
    g->asked.push_back(a);
    boost::system::error_code ec;
    co_await g->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return a.kind == DisableSleepAction::Kind::enable ? DisableSleepState::enabled : DisableSleepState::disabled;
  };
  PowerManagerOptions options;
  options.debounceInterval = 20ms;
  options.createAssertion = assertions.create();
  options.releaseAssertion = assertions.release();
  options.runDisableSleep = [gate, slow](DisableSleepAction a) { return slow(gate, a); };
  options.diag = [this](std::string_view line) { lines.emplace_back(line); };
  auto m = PowerManager::create(io.get_executor(), settings, std::move(options));

  m->setDesiredMode(KeepAwakeMode::alwaysReady);
  m->updateTelemetry({PowerSource::ac, 50, true});      // asks enable
  m->updateTelemetry({PowerSource::battery, 49, false});  // asks disable
  ASSERT_TRUE(runUntil(io, [&] { return gate->asked.size() == 1; }));
  drainReady(io);
  EXPECT_EQ(gate->asked.size(), 1u);  // the second waits for the first answer
  m->beginActivity("task:1");         // the lock is free while the daemon thinks
  EXPECT_EQ(m->status().reason, "on_battery");

  gate->timer.cancel();
  ASSERT_TRUE(runUntil(io, [&] { return gate->asked.size() == 2; }));
  gate->timer.cancel();
  ASSERT_TRUE(runUntil(io, [&] {
    return std::find(lines.begin(), lines.end(), "power.helper.disable state=disabled") != lines.end();
  }));
  EXPECT_EQ(gate->asked, (std::vector<DisableSleepAction>{DisableSleepAction::enable(),
                                                          DisableSleepAction::disable(false)}));
  EXPECT_FALSE(m->status().disableSleepActive);
}

}  // namespace
}  // namespace tarn::agent
