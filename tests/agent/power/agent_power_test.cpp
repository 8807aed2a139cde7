#include "agent/power/agent_power.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "agent/power/power_test_support.h"
#include "agent/base/settings_store.h"

namespace tarn::agent {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testing::drainReady;
using testing::FakeAssertions;
using testing::FakeDaemon;
using testing::runOn;
using testing::runUntil;

class AgentPowerTest : public ::testing::Test {
 protected:
  std::unique_ptr<AgentPower> make() {
    AgentPowerOptions options;
    options.debounceInterval = 20ms;
    options.pollInterval = 5ms;
    options.readTelemetry = [this] {
      ++reads;
      return telemetry;
    };
    options.readThermalState = [this] { return thermal; };
    options.createAssertion = assertions.create();
    options.releaseAssertion = assertions.release();
    options.runDisableSleep = runOn(daemon);
    options.statusObserver = [this](const KeepAwakeStatus& s) { observed.push_back(s); };
    return std::make_unique<AgentPower>(
        io.get_executor(), settings, [](std::string_view) {},
        [this](json::object message) { sent.push_back(std::move(message)); }, std::move(options));
  }

  std::vector<json::object> ofType(std::string_view type) const {
    std::vector<json::object> out;
    for (const auto& m : sent)
      if (m.at("type") == json::string_view(type.data(), type.size())) out.push_back(m);
    return out;
  }

  // Waits until the monitor has delivered a reading with this thermal state.
  bool seen(std::string_view state) {
    return runUntil(io, [&] { return !observed.empty() && observed.back().thermalState == state; });
  }

  boost::asio::io_context io;
  std::shared_ptr<SettingsStore> settings = std::make_shared<SettingsStore>();
  std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
  FakeAssertions assertions;
  PowerTelemetry telemetry{PowerSource::ac, 77, true};
  std::string thermal = "nominal";
  int reads = 0;
  std::vector<json::object> sent;
  std::vector<KeepAwakeStatus> observed;
};

TEST_F(AgentPowerTest, StartReportsAtOnceThenFollowsTheReadings) {
  auto power = make();
  power->start();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].at("type"), "agent.status");
  EXPECT_EQ(sent[0].at("status").at("desiredMode"), "while_working");
  EXPECT_EQ(sent[0].at("status").at("supportsAlwaysReady"), true);
  EXPECT_EQ(observed.size(), sent.size());

  // The manager's start asks for status, then disable, before anything else reaches the daemon.
  ASSERT_TRUE(runUntil(io, [&] { return reads >= 3; }));
  ASSERT_GE(daemon->calls.size(), 2u);
  EXPECT_EQ(daemon->calls[0], DisableSleepAction::status());
  EXPECT_EQ(daemon->calls[1], DisableSleepAction::disable(false));
  json::object latest = power->currentStatusPayload();
  EXPECT_EQ(latest.at("powerSource"), "ac");
  EXPECT_EQ(latest.at("batteryPercent"), 77);
  EXPECT_EQ(sent.back().at("status").at("powerSource"), "ac");

  power->beginActivity("task:1");
  EXPECT_EQ(power->currentStatusPayload().at("assertionActive"), true);
  power->endActivity("task:1");
  ASSERT_TRUE(runUntil(io, [&] { return assertions.released == 1; }));

  power->stop();
  ASSERT_TRUE(runUntil(io, [&] { return daemon->calls.back() == DisableSleepAction::disable(false); }));
  int readsAtStop = reads;
  io.restart();
  io.run_for(2s);
  EXPECT_TRUE(io.stopped()) << "polling went on after stop";
  EXPECT_EQ(reads, readsAtStop);
}

TEST_F(AgentPowerTest, ModeCommandTakesOnlyExactRawValues) {
  auto power = make();
  power->start();
  ASSERT_TRUE(runUntil(io, [&] { return reads >= 1 && daemon->calls.size() >= 2; }));
  drainReady(io);

  power->setDesiredModeFromCommand(std::nullopt);
  power->setDesiredModeFromCommand("ALWAYS_READY");
  power->setDesiredModeFromCommand("");
  EXPECT_FALSE(settings->has(kDesiredModeKey));
  EXPECT_EQ(power->status().desiredMode, KeepAwakeMode::whileWorking);

  power->setDesiredModeFromCommand("always_ready");
  EXPECT_EQ(settings->string(kDesiredModeKey), "always_ready");
  ASSERT_TRUE(runUntil(io, [&] { return power->status().effectiveMode == KeepAwakeMode::alwaysReady; }));
  EXPECT_EQ(power->currentStatusPayload().at("disableSleepActive"), true);
}

TEST_F(AgentPowerTest, SeriousHeatWarnsOnceWhileAlwaysReadyIsInForce) {
  settings->set(kDesiredModeKey, "always_ready");
  auto power = make();
  power->start();
  ASSERT_TRUE(runUntil(io, [&] { return power->status().effectiveMode == KeepAwakeMode::alwaysReady; }));

  thermal = "serious";
  ASSERT_TRUE(seen("serious"));
  ASSERT_EQ(ofType("agent.keep_awake.thermal_warning").size(), 1u);
  json::object warning = ofType("agent.keep_awake.thermal_warning")[0];
  EXPECT_EQ(warning.at("status").at("thermalState"), "serious");
  EXPECT_EQ(warning.at("status").at("effectiveMode"), "always_ready");

  // Staying serious over more readings warns no more.
  int readsNow = reads;
  ASSERT_TRUE(runUntil(io, [&] { return reads >= readsNow + 3; }));
  EXPECT_EQ(ofType("agent.keep_awake.thermal_warning").size(), 1u);

  // Another state in between re-arms the warning.
  thermal = "fair";
  ASSERT_TRUE(seen("fair"));
  thermal = "serious";
  ASSERT_TRUE(seen("serious"));
  EXPECT_EQ(ofType("agent.keep_awake.thermal_warning").size(), 2u);

  // Critical switches Always Ready off; serious after it, no longer in force, warns nothing.
  thermal = "critical";
  ASSERT_TRUE(seen("critical"));
  ASSERT_TRUE(runUntil(io, [&] { return daemon->calls.back() == DisableSleepAction::disable(false); }));
  EXPECT_EQ(power->status().reason, "thermal");
  telemetry = {PowerSource::battery, 70, false};
  thermal = "serious";
  ASSERT_TRUE(seen("serious"));
  EXPECT_EQ(ofType("agent.keep_awake.thermal_warning").size(), 2u);
}

TEST_F(AgentPowerTest, HeartbeatPayloadAsksTheDaemonFirst) {
  auto power = make();
  daemon->state = DisableSleepState::enabled;
  auto future = boost::asio::co_spawn(io, power->heartbeatStatusPayload(), boost::asio::use_future);
  ASSERT_TRUE(runUntil(io, [&] { return future.wait_for(0s) == std::future_status::ready; }));
  json::object payload = future.get();
  EXPECT_EQ(daemon->calls, std::vector<DisableSleepAction>{DisableSleepAction::status()});
  EXPECT_EQ(payload.at("disableSleepActive"), true);
  EXPECT_EQ(payload.at("supportsAlwaysReady"), true);
  EXPECT_TRUE(sent.empty());
}

// While heartbeats come, each takes the power reading and the monitor's own timer rests,
// so an idle agent wakes once per beat, not once for each; when they stop, the readings
// go on by themselves.
TEST_F(AgentPowerTest, ReadingsRideOnTheHeartbeatsUntilTheyStop) {
  auto power = make();
  power->start();
  ASSERT_EQ(reads, 1);
  for (int beat = 1; beat <= 2; ++beat) {
    auto future = boost::asio::co_spawn(io, power->heartbeatStatusPayload(), boost::asio::use_future);
    ASSERT_TRUE(runUntil(io, [&] { return future.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(reads, 1 + beat);
  }
  // Nothing left on the loop: the 5 ms poll is not armed beside the heartbeats.
  io.restart();
  io.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(io.stopped()) << "the telemetry poll kept its own timer beside the heartbeats";
  EXPECT_EQ(reads, 3);

  power->heartbeatsEnded();
  ASSERT_TRUE(runUntil(io, [&] { return reads >= 5; }));
  power->stop();
}

}  // namespace
}  // namespace tarn::agent
