#include "agent/power/power_telemetry.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

#include "agent/exec/process_runner.h"
#include "common/strings.h"

extern char** environ;

namespace tarn::agent {

namespace fs = std::filesystem;

PowerTelemetry parsePMSetBatteryOutput(std::string_view text) {
  PowerTelemetry t;
  std::string lower = toLowerASCII(text);
  if (lower.find("ac power") != std::string::npos) {
    t.powerSource = PowerSource::ac;
  } else if (lower.find("battery power") != std::string::npos) {
    t.powerSource = PowerSource::battery;
  }

  static const std::regex percent(R"((\d{1,3})%;)");
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(text.begin(), text.end(), m, percent)) {
    int value = 0;
    std::string digits = m[1].str();
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    t.batteryPercent = value;
  }

  if (lower.find("discharging") != std::string::npos) {
    t.isCharging = false;
  } else if (lower.find("not charging") != std::string::npos) {
    t.isCharging = false;
  } else if (lower.find("charging") != std::string::npos) {
    t.isCharging = true;
  }
  return t;
}

PowerTelemetry readPMSetTelemetry() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char arg0[] = "/usr/bin/pmset", arg1[] = "-g", arg2[] = "batt";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, arg0, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return {};
  }
  // The report is a few lines; anything past this bound is not a battery report.
  constexpr std::size_t kLimit = 64 * 1024;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < kLimit) out.append(buf, std::min<std::size_t>(n, kLimit - out.size()));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!isValidUTF8(out)) out.clear();
  return parsePMSetBatteryOutput(out);
}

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

PowerTelemetry readSysfsTelemetry(const std::string& root) {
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

  PowerTelemetry t;
  if (adapterOnline) t.powerSource = PowerSource::ac;
  else if (batteryDischarging || (batteryPresent && adapterOffline)) t.powerSource = PowerSource::battery;
  t.batteryPercent = percent;
  t.isCharging = charging;
  return t;
}

std::string readThermalState(const std::string& root) {
  // 0 nominal, 1 fair, 2 serious, 3 critical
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
  static constexpr const char* kNames[] = {"nominal", "fair", "serious", "critical"};
  return kNames[worst];
}

PowerTelemetry readTelemetry() {
  if (access("/usr/bin/pmset", X_OK) == 0) return readPMSetTelemetry();
  return readSysfsTelemetry();
}

struct PowerTelemetryMonitor::Loop : std::enable_shared_from_this<Loop> {
  Loop(boost::asio::any_io_executor executor, PowerTelemetryMonitorOptions options, TelemetryHandler onTelemetry,
       ThermalHandler onThermalState)
      : timer(std::move(executor)),
        options(std::move(options)),
        onTelemetry(std::move(onTelemetry)),
        onThermalState(std::move(onThermalState)) {}

  void readOnce() {
    PowerTelemetry telemetry = options.readTelemetry ? options.readTelemetry() : agent::readTelemetry();
    if (onTelemetry) onTelemetry(telemetry);
    if (stopped) return;
    std::string thermal = options.readThermalState ? options.readThermalState() : agent::readThermalState();
    if (lastThermal && *lastThermal == thermal) return;
    lastThermal = thermal;
    if (onThermalState) onThermalState(thermal);
  }

  void arm() {
    timer.expires_after(options.interval);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->stopped) return;
      self->readOnce();
      if (!self->stopped) self->arm();
    });
  }

  boost::asio::steady_timer timer;
  PowerTelemetryMonitorOptions options;
  TelemetryHandler onTelemetry;
  ThermalHandler onThermalState;
  std::optional<std::string> lastThermal;
  bool stopped = false;
};

PowerTelemetryMonitor::PowerTelemetryMonitor(boost::asio::any_io_executor executor, TelemetryHandler onTelemetry,
                                             ThermalHandler onThermalState, PowerTelemetryMonitorOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      onTelemetry_(std::move(onTelemetry)),
      onThermalState_(std::move(onThermalState)) {}

PowerTelemetryMonitor::~PowerTelemetryMonitor() { stop(); }

void PowerTelemetryMonitor::start() {
  stop();
  loop_ = std::make_shared<Loop>(executor_, options_, onTelemetry_, onThermalState_);
  auto loop = loop_;
  loop->readOnce();
  if (!loop->stopped) loop->arm();
}

void PowerTelemetryMonitor::stop() {
  if (!loop_) return;
  loop_->stopped = true;
  loop_->timer.cancel();
  loop_.reset();
}

}  // namespace tarn::agent
