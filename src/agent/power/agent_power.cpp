#include "agent/power/agent_power.h"

#include <mutex>

#include "agent/base/settings_store.h"
#include "wire/messages.h"

namespace tarn::agent {

namespace json = boost::json;

// What the status observer needs; it outlives nothing it points at.
struct AgentPower::Outbox {
  Send send;
  std::function<void(const KeepAwakeStatus&)> observer;
  std::mutex mu;
  bool seriousWarned = false;  // guarded by mu
};

namespace {

PowerManagerOptions managerOptions(AgentPowerOptions& options, PowerDiag diag) {
  PowerManagerOptions out;
  out.debounceInterval = options.debounceInterval;
  out.createAssertion = std::move(options.createAssertion);
  out.releaseAssertion = std::move(options.releaseAssertion);
  out.runDisableSleep = std::move(options.runDisableSleep);
  out.diag = std::move(diag);
  return out;
}

PowerTelemetryMonitorOptions monitorOptions(AgentPowerOptions& options) {
  PowerTelemetryMonitorOptions out;
  out.interval = options.pollInterval;
  out.readTelemetry = std::move(options.readTelemetry);
  out.readThermalState = std::move(options.readThermalState);
  return out;
}

json::object message(std::string_view type, const KeepAwakeStatus& status) {
  json::object o;
  o["type"] = type;
  o["status"] = statusPayload(status);
  return o;
}

}  // namespace

AgentPower::AgentPower(boost::asio::any_io_executor executor, std::shared_ptr<SettingsStore> settings,
                       PowerDiag diag, Send send, AgentPowerOptions options)
    : outbox_(std::make_shared<Outbox>()),
      manager_(PowerManager::create(executor, std::move(settings), managerOptions(options, std::move(diag)))),
      monitor_(
          executor, [this](const PowerTelemetry& telemetry) { manager_->updateTelemetry(telemetry); },
          [this](const std::string& name) { publishThermalState(name); }, monitorOptions(options)) {
  outbox_->send = std::move(send);
  outbox_->observer = std::move(options.statusObserver);
}

AgentPower::~AgentPower() {
  monitor_.stop();
  manager_->setStatusChanged({});
}

void AgentPower::start() {
  if (started_) return;
  started_ = true;
  std::weak_ptr<Outbox> weak = outbox_;
  auto changed = [weak](const KeepAwakeStatus& status) {
    auto outbox = weak.lock();
    if (!outbox) return;
    if (outbox->observer) outbox->observer(status);
    if (outbox->send) outbox->send(message(wire::kAgentStatus, status));
  };
  manager_->setStatusChanged(changed);
  changed(manager_->status());
  manager_->start();
  monitor_.start();
}

void AgentPower::stop() {
  if (!started_) return;
  started_ = false;
  monitor_.stop();
  manager_->stop();
}

void AgentPower::publishThermalState(const std::string& name) {
  manager_->updateThermalState(name);
  KeepAwakeStatus status = manager_->status();
  bool warn = false;
  {
    std::lock_guard lock(outbox_->mu);
    if (status.thermalState != "serious") {
      outbox_->seriousWarned = false;
    } else if (status.desiredMode == KeepAwakeMode::alwaysReady &&
               status.effectiveMode == KeepAwakeMode::alwaysReady && !outbox_->seriousWarned) {
      outbox_->seriousWarned = true;
      warn = true;
    }
  }
  if (warn && outbox_->send) outbox_->send(message(wire::kAgentKeepAwakeThermalWarning, status));
}

void AgentPower::setDesiredModeFromCommand(const std::optional<std::string>& mode) {
  if (!mode) return;
  auto parsed = parseKeepAwakeMode(*mode);
  if (!parsed) return;
  manager_->setDesiredMode(*parsed);
}

void AgentPower::beginActivity(std::string_view reason) { manager_->beginActivity(reason); }

void AgentPower::endActivity(std::string_view reason) { manager_->endActivity(reason); }

void AgentPower::heartbeatsEnded() {
  if (started_) monitor_.resume();
}

KeepAwakeStatus AgentPower::status() const { return manager_->status(); }

json::object AgentPower::currentStatusPayload() const { return statusPayload(manager_->status()); }

boost::asio::awaitable<json::object> AgentPower::heartbeatStatusPayload() {
  if (started_) monitor_.readNow();
  auto manager = manager_;
  auto answer = manager->heartbeatStatus();
  KeepAwakeStatus status = co_await std::move(answer);
  co_return statusPayload(status);
}

}  // namespace tarn::agent
