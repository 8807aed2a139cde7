#include "agent/power/power_telemetry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "agent/power/power_test_support.h"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;
using testing::runUntil;

// A fake class folder: each file path (relative to the root) with its contents.
using Tree = std::map<std::string, std::string>;

class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-power-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string make(const std::string& name, const Tree& tree) {
    fs::path root = fs::path(base_) / name;
    fs::create_directories(root);
    for (const auto& [path, contents] : tree) {
      fs::create_directories((root / path).parent_path());
      std::ofstream(root / path) << contents;
    }
    return root.string();
  }

  std::string base_;
};

TEST_F(FakeSysfs, PowerSupplyFolderGivesSourcePercentAndCharging) {
  struct Case {
    const char* name;
    Tree tree;
    PowerSource source;
    std::optional<int> percent;
    std::optional<bool> charging;
  } cases[] = {
      {"plugged-charging",
       {{"AC/type", "Mains\n"}, {"AC/online", "1\n"}, {"BAT0/type", "Battery\n"}, {"BAT0/status", "Charging\n"},
        {"BAT0/capacity", "80\n"}, {"BAT0/present", "1\n"}},
       PowerSource::ac, 80, true},
      {"unplugged",
       {{"AC/type", "Mains\n"}, {"AC/online", "0\n"}, {"BAT0/type", "Battery\n"}, {"BAT0/status", "Discharging\n"},
        {"BAT0/capacity", "42\n"}},
       PowerSource::battery, 42, false},
      {"plugged-not-charging",
       {{"ADP1/type", "Mains\n"}, {"ADP1/online", "1\n"}, {"BAT1/type", "Battery\n"},
        {"BAT1/status", "Not charging\n"}, {"BAT1/capacity", "60\n"}},
       PowerSource::ac, 60, false},
      {"full",
       {{"AC/type", "Mains\n"}, {"AC/online", "1\n"}, {"BAT0/type", "Battery\n"}, {"BAT0/status", "Full\n"},
        {"BAT0/capacity", "100\n"}},
       PowerSource::ac, 100, std::nullopt},
      {"usb-c-charger", {{"ucsi-source-psy-1/type", "USB\n"}, {"ucsi-source-psy-1/online", "1\n"}},
       PowerSource::ac, std::nullopt, std::nullopt},
      {"battery-without-adapter-entry",
       {{"BAT0/type", "Battery\n"}, {"BAT0/status", "Discharging\n"}, {"BAT0/capacity", "abc\n"}},
       PowerSource::battery, std::nullopt, false},
      {"adapter-offline-battery-idle",
       {{"AC/type", "Mains\n"}, {"AC/online", "0\n"}, {"BAT0/type", "Battery\n"}, {"BAT0/status", "Unknown\n"},
        {"BAT0/capacity", "55\n"}},
       PowerSource::battery, 55, std::nullopt},
      {"absent-battery-slot",
       {{"AC/type", "Mains\n"}, {"AC/online", "0\n"}, {"BAT1/type", "Battery\n"}, {"BAT1/present", "0\n"},
        {"BAT1/status", "Discharging\n"}, {"BAT1/capacity", "10\n"}},
       PowerSource::unknown, std::nullopt, std::nullopt},
      {"first-battery-counts",
       {{"AC/type", "Mains\n"}, {"AC/online", "1\n"}, {"BAT0/type", "Battery\n"}, {"BAT0/status", "Charging\n"},
        {"BAT0/capacity", "30\n"}, {"BAT1/type", "Battery\n"}, {"BAT1/status", "Full\n"},
        {"BAT1/capacity", "100\n"}},
       PowerSource::ac, 30, true},
      {"nothing-readable", {{"hidpp_battery_0/type", "Battery\n"}, {"AC/type", "Mains\n"}},
       PowerSource::unknown, std::nullopt, std::nullopt},
      {"peripheral-battery",
       {{"hidpp_battery_0/type", "Battery\n"}, {"hidpp_battery_0/scope", "Device\n"},
        {"hidpp_battery_0/status", "Discharging\n"}, {"hidpp_battery_0/capacity", "15\n"}},
       PowerSource::unknown, std::nullopt, std::nullopt},
      {"empty", {}, PowerSource::unknown, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    PowerTelemetry t = readSysfsTelemetry(make(c.name, c.tree));
    EXPECT_EQ(t.powerSource, c.source) << c.name;
    EXPECT_EQ(t.batteryPercent, c.percent) << c.name;
    EXPECT_EQ(t.isCharging, c.charging) << c.name;
  }
  EXPECT_EQ(readSysfsTelemetry(base_ + "/does-not-exist"), PowerTelemetry{});
}

Tree zone(const std::string& name, const std::string& temp,
          std::initializer_list<std::pair<const char*, const char*>> trips) {
  Tree t{{name + "/temp", temp + "\n"}, {name + "/type", "x86_pkg_temp\n"}};
  int i = 0;
  for (const auto& [type, at] : trips) {
    t[name + "/trip_point_" + std::to_string(i) + "_type"] = std::string(type) + "\n";
    t[name + "/trip_point_" + std::to_string(i) + "_temp"] = std::string(at) + "\n";
    ++i;
  }
  return t;
}

Tree merge(Tree a, const Tree& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST_F(FakeSysfs, ThermalZonesMapAgainstTheirTripPoints) {
  auto laptop = [](const char* temp) {
    return zone("thermal_zone0", temp, {{"active", "55000"}, {"passive", "80000"}, {"hot", "95000"},
                                        {"critical", "105000"}});
  };
  struct Case {
    const char* name;
    Tree tree;
    const char* state;
  } cases[] = {
      {"cool", laptop("45000"), "nominal"},
      {"fans-on", laptop("60000"), "fair"},
      {"throttling", laptop("80000"), "serious"},
      {"hot", laptop("96000"), "critical"},
      {"critical", laptop("110000"), "critical"},
      {"hottest-zone-wins",
       merge(zone("thermal_zone0", "40000", {{"passive", "80000"}}),
             zone("thermal_zone1", "90000", {{"passive", "85000"}, {"critical", "100000"}})),
       "serious"},
      {"placeholder-trip", zone("thermal_zone0", "30000", {{"critical", "0"}, {"hot", "-273000"}}), "nominal"},
      {"unreadable-temp", zone("thermal_zone0", "n/a", {{"passive", "1000"}}), "nominal"},
      {"not-a-zone", merge(zone("cooling_device0", "90000", {{"critical", "1000"}}), {}), "nominal"},
      {"no-zones", {}, "nominal"},
  };
  for (const auto& c : cases) EXPECT_EQ(readThermalState(make(c.name, c.tree)), c.state) << c.name;
  EXPECT_EQ(readThermalState(base_ + "/does-not-exist"), "nominal");
}

TEST(PowerTelemetryMonitor, ReadsAtOnceThenEveryIntervalAndHandsOnThermalChanges) {
  boost::asio::io_context io;
  int reads = 0;
  std::string thermal = "nominal";
  std::vector<PowerTelemetry> readings;
  std::vector<std::string> thermals;
  PowerTelemetryMonitorOptions options;
  options.interval = std::chrono::milliseconds(5);
  options.readTelemetry = [&] {
    ++reads;
    return PowerTelemetry{PowerSource::ac, reads, true};
  };
  options.readThermalState = [&] { return thermal; };
  PowerTelemetryMonitor monitor(
      io.get_executor(), [&](const PowerTelemetry& t) { readings.push_back(t); },
      [&](const std::string& s) { thermals.push_back(s); }, options);

  monitor.start();
  // The first reading is delivered before start returns.
  ASSERT_EQ(readings.size(), 1u);
  EXPECT_EQ(readings[0].batteryPercent, 1);
  EXPECT_EQ(thermals, std::vector<std::string>{"nominal"});

  ASSERT_TRUE(runUntil(io, [&] { return readings.size() >= 3; }));
  EXPECT_EQ(thermals, std::vector<std::string>{"nominal"});  // unchanged readings are not repeated

  thermal = "serious";
  ASSERT_TRUE(runUntil(io, [&] { return thermals.size() == 2; }));
  EXPECT_EQ(thermals.back(), "serious");

  monitor.stop();
  std::size_t seen = readings.size();
  io.restart();
  io.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(io.stopped()) << "a stopped monitor left work on the loop";
  EXPECT_EQ(readings.size(), seen);
}

}  // namespace
}  // namespace tarn::agent
