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
#include <cstdint>
#include <regex>
#include <vector>

#include "agent/exec/shell_environment.h"
#include "agent/exec/spawn.h"
#include "common/strings.h"
#include "platform/power_supply.h"

extern char** environ;

namespace tarn::agent {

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
  SpawnRequest request;
  request.argv = {"/usr/bin/pmset", "-g", "batt"};
  request.environment = ShellEnvironment::current();
  request.streams = SpawnStreams::OutputOnly;
  request.ownGroup = false;
  request.nonBlocking = false;
  auto spawned = spawnProcess(request);
  if (!spawned) return {};
  ::close(spawned->pidFd);
  pid_t pid = spawned->pid;
  int fds[1] = {spawned->outFd};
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

PowerTelemetry readSysfsTelemetry(const std::string& root) {
  platform::PowerSupplyReading reading = platform::readPowerSupply(root);
  PowerTelemetry t;
  switch (reading.source) {
    case platform::PowerSupplyReading::Source::ac: t.powerSource = PowerSource::ac; break;
    case platform::PowerSupplyReading::Source::battery: t.powerSource = PowerSource::battery; break;
    case platform::PowerSupplyReading::Source::unknown: t.powerSource = PowerSource::unknown; break;
  }
  t.batteryPercent = reading.batteryPercent;
  t.isCharging = reading.isCharging;
  return t;
}

std::string readThermalState(const std::string& root) {
  return std::string(platform::thermalStateName(platform::readThermalLevel(root)));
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
    lastRead = std::chrono::steady_clock::now();
    PowerTelemetry telemetry = options.readTelemetry ? options.readTelemetry() : agent::readTelemetry();
    if (onTelemetry) onTelemetry(telemetry);
    if (stopped) return;
    std::string thermal = options.readThermalState ? options.readThermalState() : agent::readThermalState();
    if (lastThermal && *lastThermal == thermal) return;
    lastThermal = thermal;
    if (onThermalState) onThermalState(thermal);
  }

  void arm() { armAt(std::chrono::steady_clock::now() + options.interval); }

  void armAt(std::chrono::steady_clock::time_point due) {
    armed = true;
    timer.expires_at(due);
    timer.async_wait([self = shared_from_this(), gen = ++generation](const boost::system::error_code& ec) {
      // A wait cancelled by readNow() may already have been due: the generation tells.
      if (ec || self->stopped || gen != self->generation) return;
      self->armed = false;
      self->readOnce();
      if (!self->stopped) self->arm();
    });
  }

  void rest() {
    armed = false;
    ++generation;
    timer.cancel();
  }

  boost::asio::steady_timer timer;
  PowerTelemetryMonitorOptions options;
  TelemetryHandler onTelemetry;
  ThermalHandler onThermalState;
  std::optional<std::string> lastThermal;
  std::chrono::steady_clock::time_point lastRead{};
  std::uint64_t generation = 0;
  bool armed = false;  // the own timer is waiting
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

void PowerTelemetryMonitor::readNow() {
  if (!loop_) return;
  auto loop = loop_;
  loop->rest();
  loop->readOnce();
}

void PowerTelemetryMonitor::resume() {
  if (!loop_ || loop_->armed || loop_->stopped) return;
  loop_->armAt(loop_->lastRead + options_.interval);
}

void PowerTelemetryMonitor::stop() {
  if (!loop_) return;
  loop_->stopped = true;
  loop_->timer.cancel();
  loop_.reset();
}

}  // namespace tarn::agent
