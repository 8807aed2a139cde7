#include "agent/power/keep_awake.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agent/power/power_telemetry.h"

namespace tarn::agent {
namespace {

namespace json = boost::json;

TEST(KeepAwakeMode, ParsesOnlyExactRawValues) {
  struct Case {
    const char* text;
    std::optional<KeepAwakeMode> mode;
  } cases[] = {
      {"off", KeepAwakeMode::off},
      {"while_working", KeepAwakeMode::whileWorking},
      {"always_ready", KeepAwakeMode::alwaysReady},
      {"ALWAYS_READY", std::nullopt},
      {"Always_Ready", std::nullopt},
      {" off", std::nullopt},
      {"whileWorking", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseKeepAwakeMode(c.text), c.mode) << c.text;
    if (c.mode) {
      EXPECT_EQ(rawValue(*c.mode), c.text);
    }
  }
  EXPECT_LT(KeepAwakeMode::off, KeepAwakeMode::whileWorking);
  EXPECT_LT(KeepAwakeMode::whileWorking, KeepAwakeMode::alwaysReady);
}

KeepAwakeStatus fullStatus() {
  KeepAwakeStatus s;
  s.desiredMode = KeepAwakeMode::alwaysReady;
  s.effectiveMode = KeepAwakeMode::off;
  s.effectiveReason = "on_battery";
  s.reason = "on_battery";
  s.powerSource = PowerSource::battery;
  s.batteryPercent = 42;
  s.isCharging = false;
  s.thermalState = "fair";
  s.assertionActive = true;
  s.disableSleepActive = false;
  s.updatedAt = "2026-12-15T08:42:11Z";
  return s;
}

TEST(KeepAwakeStatus, PayloadCarriesOptionalKeysOnlyWhenKnown) {
  json::object full = statusPayload(fullStatus());
  EXPECT_EQ(full, json::parse(R"({"desiredMode":"always_ready","effectiveMode":"off",
      "effectiveReason":"on_battery","powerSource":"battery","supportsAlwaysReady":true,
      "assertionActive":true,"disableSleepActive":false,"updatedAt":"2026-12-15T08:42:11Z",
      "thermalState":"fair","batteryPercent":42,"isCharging":false,"reason":"on_battery"})"));

  KeepAwakeStatus bare;
  bare.updatedAt = "2026-12-15T08:42:11Z";
  json::object minimal = statusPayload(bare);
  EXPECT_EQ(minimal, json::parse(R"({"desiredMode":"while_working","effectiveMode":"while_working",
      "effectiveReason":"user_selected","powerSource":"unknown","supportsAlwaysReady":true,
      "assertionActive":false,"disableSleepActive":false,"updatedAt":"2026-12-15T08:42:11Z",
      "thermalState":"nominal"})"));
}

TEST(KeepAwakeStatus, RecordRoundTripsAndRejectsBrokenFields) {
  KeepAwakeStatus s = fullStatus();
  json::object encoded = toJSON(s);
  EXPECT_FALSE(encoded.contains("supportsAlwaysReady"));
  auto decoded = keepAwakeStatusFromJSON(encoded);
  ASSERT_TRUE(decoded) << decoded.error().what();
  EXPECT_EQ(*decoded, s);

  KeepAwakeStatus bare;
  bare.updatedAt = "x";
  json::object bareJSON = toJSON(bare);
  EXPECT_FALSE(bareJSON.contains("reason"));
  EXPECT_FALSE(bareJSON.contains("batteryPercent"));
  auto bareBack = keepAwakeStatusFromJSON(bareJSON);
  ASSERT_TRUE(bareBack);
  EXPECT_EQ(*bareBack, bare);

  // A null optional reads as absent.
  json::object withNull = encoded;
  withNull["batteryPercent"] = nullptr;
  auto nullBack = keepAwakeStatusFromJSON(withNull);
  ASSERT_TRUE(nullBack);
  EXPECT_FALSE(nullBack->batteryPercent);

  const std::pair<const char*, json::value> broken[] = {
      {"desiredMode", "ALWAYS_READY"}, {"powerSource", "mains"}, {"assertionActive", "yes"},
      {"batteryPercent", "42"},        {"updatedAt", 5},         {"isCharging", 1},
  };
  for (const auto& [key, value] : broken) {
    json::object o = encoded;
    o[key] = value;
    EXPECT_FALSE(keepAwakeStatusFromJSON(o)) << key;
  }
  json::object missing = encoded;
  missing.erase("thermalState");
  EXPECT_FALSE(keepAwakeStatusFromJSON(missing));
  EXPECT_FALSE(keepAwakeStatusFromJSON(json::value("status")));
}

TEST(PMSetParser, ReadsSourcePercentAndCharging) {
  struct Case {
    const char* text;
    PowerSource source;
    std::optional<int> percent;
    std::optional<bool> charging;
  } cases[] = {
      {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=1234)\t85%; charging; 0:50 remaining present: true",
       PowerSource::ac, 85, true},
      {"Now drawing from 'Battery Power'\n -InternalBattery-0 (id=1234)\t42%; discharging; 3:10 remaining",
       PowerSource::battery, 42, false},
      {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=1234)\t100%; charged; 0:00 remaining",
       PowerSource::ac, 100, std::nullopt},
      {"Now drawing from 'AC Power'\n -InternalBattery-0\t80%; AC attached; not charging present: true",
       PowerSource::ac, 80, false},
      {"Now drawing from 'Battery Power'\n -InternalBattery-0\t85% discharging", PowerSource::battery,
       std::nullopt, false},
      {"", PowerSource::unknown, std::nullopt, std::nullopt},
      {"NOW DRAWING FROM 'AC POWER' 7%; CHARGING", PowerSource::ac, 7, true},
      {"Now drawing from 'UPS Power' 1234%; ", PowerSource::unknown, 234, std::nullopt},
  };
  for (const auto& c : cases) {
    PowerTelemetry t = parsePMSetBatteryOutput(c.text);
    EXPECT_EQ(t.powerSource, c.source) << c.text;
    EXPECT_EQ(t.batteryPercent, c.percent) << c.text;
    EXPECT_EQ(t.isCharging, c.charging) << c.text;
  }
}

}  // namespace
}  // namespace tarn::agent
