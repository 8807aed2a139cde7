#include "platform/power_supply.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/strings.h"

namespace tarn::platform {

namespace fs = std::filesystem;

namespace {

// The first line of a small attribute file, trimmed; nullopt when it cannot be read.
std::optional<std::string> readAttribute(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line) && line.empty()) return std::nullopt;
  return trim(line);
}

std::optional<long long> readNumber(const fs::path& path) {
  auto text = readAttribute(path);
  if (!text || text->empty()) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::vector<fs::path> sortedEntries(const std::string& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

PowerSupplyReading readPowerSupply(const std::string& root) {
  bool adapterOnline = false;
  bool adapterOffline = false;
  bool batteryPresent = false;
  bool batteryDischarging = false;
  std::optional<int> percent;
  std::optional<bool> charging;
  bool firstBatterySeen = false;

  for (const fs::path& dir : sortedEntries(root)) {
    auto type = readAttribute(dir / "type");
    if (!type) continue;
    if (*type == "Mains" || *type == "USB") {
      auto online = readNumber(dir / "online");
      if (!online) continue;
      if (*online != 0) adapterOnline = true;
      else adapterOffline = true;
    } else if (*type == "Battery") {
      auto present = readNumber(dir / "present");
      if (present && *present == 0) continue;
      // A mouse or headset battery says nothing about the machine's own power.
      auto scope = readAttribute(dir / "scope");
      if (scope && *scope == "Device") continue;
      auto status = readAttribute(dir / "status");
      auto capacity = readNumber(dir / "capacity");
      if (!status && !capacity) continue;
      batteryPresent = true;
      if (status && *status == "Discharging") batteryDischarging = true;
      if (firstBatterySeen) continue;
      firstBatterySeen = true;
      if (capacity && *capacity >= 0 && *capacity <= 999) percent = static_cast<int>(*capacity);
      if (status) {
        if (*status == "Charging") charging = true;
        else if (*status == "Discharging" || *status == "Not charging") charging = false;
      }
    }
  }

  PowerSupplyReading reading;
  if (adapterOnline) reading.source = PowerSupplyReading::Source::ac;
  else if (batteryDischarging || (batteryPresent && adapterOffline)) reading.source = PowerSupplyReading::Source::battery;
  reading.batteryPercent = percent;
  reading.isCharging = charging;
  return reading;
}

int readThermalLevel(const std::string& root) {
  int worst = 0;
  for (const fs::path& zone : sortedEntries(root)) {
    if (zone.filename().string().rfind("thermal_zone", 0) != 0) continue;
    auto temp = readNumber(zone / "temp");
    if (!temp) continue;
    for (int i = 0;; ++i) {
      auto type = readAttribute(zone / fmt::format("trip_point_{}_type", i));
      if (!type) break;
      auto trip = readNumber(zone / fmt::format("trip_point_{}_temp", i));
      if (!trip || *trip <= 0 || *temp < *trip) continue;
      int level = 0;
      if (*type == "critical" || *type == "hot") level = 3;
      else if (*type == "passive") level = 2;
      else if (*type == "active") level = 1;
      worst = std::max(worst, level);
    }
  }
  return worst;
}

std::string_view thermalStateName(int level) {
  static constexpr std::string_view kNames[] = {"nominal", "fair", "serious", "critical"};
  if (level < 0 || level > 3) return "unknown";
  return kNames[level];
}

}  // namespace tarn::platform
