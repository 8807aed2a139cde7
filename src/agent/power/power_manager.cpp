#include "agent/power/power_manager.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cmath>
#include <map>

#include "agent/power/power_daemon_client.h"
#include "agent/base/settings_store.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/time.h"
#include "platform/sleep_inhibitor.h"

namespace tarn::agent {

namespace asio = boost::asio;

boost::asio::awaitable<DisableSleepState> runPowerDaemonUnavailable(DisableSleepAction) {
  co_return DisableSleepState::unavailable;
}

InhibitorAssertions logindAssertions(PowerDiag diag) {
  struct Held {
    std::mutex mu;
    std::uint32_t next = 0;
    std::map<std::uint32_t, platform::SleepInhibitor> inhibitors;
  };
  auto held = std::make_shared<Held>();
  InhibitorAssertions out;
  out.create = [held, diag = std::move(diag)](const std::string& name) -> std::optional<std::uint32_t> {
    auto inhibitor = platform::SleepInhibitor::take("Ostrel", name);
    if (!inhibitor) {
      if (diag) diag(fmt::format("power.assertion.inhibitor error={}", inhibitor.error().what()));
      return std::nullopt;
    }
    std::lock_guard lock(held->mu);
    std::uint32_t id = ++held->next;
    if (id == 0) id = ++held->next;
    held->inhibitors.insert_or_assign(id, std::move(*inhibitor));
    return id;
  };
  out.release = [held](std::uint32_t id) {
    std::lock_guard lock(held->mu);
    held->inhibitors.erase(id);
  };
  return out;
}

namespace {

bool isThermalName(std::string_view name) {
  return name == "nominal" || name == "fair" || name == "serious" || name == "critical";
}

// 600 s prints as "600.0", a fraction as itself ("0.02").
std::string secondsText(std::chrono::steady_clock::duration d) {
  double s = std::chrono::duration<double>(d).count();
  if (s == std::floor(s)) return fmt::format("{:.1f}", s);
  return fmt::format("{}", s);
}

}  // namespace

struct PowerManager::ReleaseTimer {
  boost::asio::steady_timer timer;
};

std::shared_ptr<PowerManager> PowerManager::create(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<SettingsStore> defaults,
                                                   PowerManagerOptions options) {
  return std::shared_ptr<PowerManager>(new PowerManager(std::move(executor), std::move(defaults), std::move(options)));
}

PowerManager::PowerManager(boost::asio::any_io_executor executor, std::shared_ptr<SettingsStore> defaults,
                           PowerManagerOptions options)
    : executor_(std::move(executor)),
      defaults_(std::move(defaults)),
      debounceInterval_(options.debounceInterval),
      createAssertion_(std::move(options.createAssertion)),
      releaseAssertion_(std::move(options.releaseAssertion)),
      runDisableSleep_(std::move(options.runDisableSleep)),
      diag_(std::move(options.diag)) {
  if (!createAssertion_ || !releaseAssertion_) {
    auto logind = logindAssertions(diag_);
    if (!createAssertion_) createAssertion_ = std::move(logind.create);
    if (!releaseAssertion_) releaseAssertion_ = std::move(logind.release);
  }
  if (!runDisableSleep_) runDisableSleep_ = runPowerDaemon();
  if (defaults_) {
    auto stored = defaults_->string(kDesiredModeKey);
    if (stored) {
      if (auto mode = parseKeepAwakeMode(*stored)) desiredMode_ = *mode;
    }
  }
}

PowerManager::~PowerManager() {
  if (pendingRelease_) pendingRelease_->timer.cancel();
}

void PowerManager::setStatusChanged(StatusChanged observer) {
  std::lock_guard lock(mu_);
  statusChanged_ = std::move(observer);
}

void PowerManager::log(std::string_view line) const {
  if (diag_) diag_(line);
  else logLine(line);
}

void PowerManager::notify() {
  StatusChanged observer;
  KeepAwakeStatus status;
  {
    std::lock_guard lock(mu_);
    observer = statusChanged_;
    status = statusLocked();
  }
  if (observer) observer(status);
}

KeepAwakeStatus PowerManager::statusLocked() const {
  KeepAwakeStatus s;
  s.desiredMode = desiredMode_;
  if (desiredMode_ != KeepAwakeMode::alwaysReady) {
    s.effectiveMode = desiredMode_;
    s.effectiveReason = "user_selected";
  } else if (telemetry_.powerSource == PowerSource::battery) {
    s.effectiveMode = KeepAwakeMode::off;
    s.effectiveReason = "on_battery";
  } else if (thermalState_ == "critical") {
    s.effectiveMode = KeepAwakeMode::off;
    s.effectiveReason = "thermal";
  } else if (telemetry_.powerSource == PowerSource::unknown ||
             disableSleepState_ != DisableSleepState::enabled) {
    s.effectiveMode = KeepAwakeMode::off;
    s.effectiveReason = disableSleepReason_;
  } else {
    s.effectiveMode = KeepAwakeMode::alwaysReady;
    s.effectiveReason = "user_selected";
  }
  if (s.effectiveReason != "user_selected") s.reason = s.effectiveReason;
  s.powerSource = telemetry_.powerSource;
  s.batteryPercent = telemetry_.batteryPercent;
  s.isCharging = telemetry_.isCharging;
  s.thermalState = thermalState_;
  s.assertionActive = assertionID_.has_value();
  s.disableSleepActive = disableSleepState_ == DisableSleepState::enabled;
  s.updatedAt = formatRFC3339Seconds(nowUTC());
  return s;
}

void PowerManager::releaseAssertionLocked() {
  if (!assertionID_) return;
  releaseAssertion_(*assertionID_);
  assertionID_.reset();
  log("power.assertion.released");
}

void PowerManager::reconcileAssertionLocked() {
  if (desiredMode_ == KeepAwakeMode::whileWorking) {
    if (activeReasons_.empty() || assertionID_) return;
    // A failed creation keeps no id, so the next reconcile tries again.
    assertionID_ = createAssertion_(std::string(kAssertionName));
    log(assertionID_ ? "power.assertion.created" : "power.assertion.create.failed");
    return;
  }
  // Off needs nothing held; Always Ready leaves keeping awake to the daemon alone.
  cancelPendingReleaseLocked();
  releaseAssertionLocked();
}

void PowerManager::cancelPendingReleaseLocked() {
  if (pendingRelease_) {
    pendingRelease_->timer.cancel();
    pendingRelease_.reset();
  }
  ++releaseGeneration_;
}

void PowerManager::scheduleReleaseLocked() {
  cancelPendingReleaseLocked();
  std::uint64_t generation = ++releaseGeneration_;
  auto timer = std::make_shared<ReleaseTimer>(ReleaseTimer{asio::steady_timer(executor_, debounceInterval_)});
  std::weak_ptr<PowerManager> weak = weak_from_this();
  timer->timer.async_wait([weak, generation](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->releaseAfterDebounce(generation);
  });
  pendingRelease_ = std::move(timer);
  log(fmt::format("power.assertion.release.scheduled delay={}", secondsText(debounceInterval_)));
}

void PowerManager::releaseAfterDebounce(std::uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    // A cancel or a newer schedule since this one was set moved the generation on.
    if (releaseGeneration_ != generation || !activeReasons_.empty()) return;
    pendingRelease_.reset();
    releaseAssertionLocked();
  }
  notify();
}

std::optional<DisableSleepAction> PowerManager::nextDisableSleepActionLocked(bool forceDisable, bool unregister) const {
  bool enabled = disableSleepState_ == DisableSleepState::enabled;
  if (forceDisable) return DisableSleepAction::disable(unregister);
  if (desiredMode_ != KeepAwakeMode::alwaysReady) {
    if (enabled) return DisableSleepAction::disable(unregister);
    return std::nullopt;
  }
  if (telemetry_.powerSource == PowerSource::ac) {
    if (enabled) return std::nullopt;
    return DisableSleepAction::enable();
  }
  if (enabled) return DisableSleepAction::disable(unregister);
  return std::nullopt;
}

void PowerManager::applyDisableSleepStateLocked(DisableSleepState state) {
  disableSleepState_ = state;
  disableSleepReason_ = std::string(storedReason(state));
}

void PowerManager::enqueueLocked(DaemonCall call) {
  calls_.push_back(std::move(call));
  if (draining_) return;
  draining_ = true;
  // Posted, never spawned here: a spawn may start the coroutine inline, under our lock.
  asio::post(executor_, [self = shared_from_this()] {
    asio::co_spawn(self->executor_, drainDaemonCalls(self), asio::detached);
  });
}

boost::asio::awaitable<void> PowerManager::drainDaemonCalls(std::shared_ptr<PowerManager> self) {
  for (;;) {
    DaemonCall call;
    RunDisableSleep run;
    {
      std::lock_guard lock(self->mu_);
      if (self->calls_.empty()) {
        self->draining_ = false;
        co_return;
      }
      call = std::move(self->calls_.front());
      self->calls_.pop_front();
      run = self->runDisableSleep_;
    }
    DisableSleepState state = DisableSleepState::error;
    try {
      auto answer = run(call.action);
      state = co_await std::move(answer);
    } catch (...) {
      state = DisableSleepState::error;
    }
    {
      std::lock_guard lock(self->mu_);
      self->applyDisableSleepStateLocked(state);
    }
    if (call.then) call.then(state);
  }
}

void PowerManager::applyThen(std::unique_lock<std::mutex>& lock, std::optional<DisableSleepAction> action,
                             std::function<void()> finish) {
  if (!action) {
    lock.unlock();
    finish();
    return;
  }
  enqueueLocked({*action, [this, a = *action, finish = std::move(finish)](DisableSleepState state) {
                   log(fmt::format("power.helper.{} state={}", actionName(a), logName(state)));
                   finish();
                 }});
  lock.unlock();
}

void PowerManager::beginActivity(std::string_view rawReason) {
  std::string reason = trim(rawReason);
  if (reason.empty()) return;
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    activeReasons_.insert(reason);
    cancelPendingReleaseLocked();
    reconcileAssertionLocked();
    count = activeReasons_.size();
  }
  log(fmt::format("power.activity.begin reason={} activeReasons={}", reason, count));
  notify();
}

void PowerManager::endActivity(std::string_view rawReason) {
  std::string reason = trim(rawReason);
  if (reason.empty()) return;
  std::size_t count = 0;
  bool present = false;
  {
    std::lock_guard lock(mu_);
    present = activeReasons_.erase(reason) > 0;
    if (present && activeReasons_.empty()) scheduleReleaseLocked();
    count = activeReasons_.size();
  }
  if (!present) return;
  log(fmt::format("power.activity.end reason={} activeReasons={}", reason, count));
  notify();
}

void PowerManager::setDesiredMode(KeepAwakeMode mode) {
  std::unique_lock lock(mu_);
  desiredMode_ = mode;
  if (defaults_) defaults_->set(kDesiredModeKey, std::string(rawValue(mode)));
  reconcileAssertionLocked();
  bool leaving = mode != KeepAwakeMode::alwaysReady;
  auto action = nextDisableSleepActionLocked(leaving, leaving);
  applyThen(lock, action, [this, mode] {
    log(fmt::format("power.mode.changed desired={}", rawValue(mode)));
    notify();
  });
  // The choice must outlive a restart; the file is small and written rarely.
  if (defaults_) {
    auto written = defaults_->synchronize();
    if (!written) log(fmt::format("power.mode.persist.failed error={}", written.error().what()));
  }
}

void PowerManager::updateTelemetry(const PowerTelemetry& telemetry) {
  std::unique_lock lock(mu_);
  bool changed = telemetry_ != telemetry;
  telemetry_ = telemetry;
  reconcileAssertionLocked();
  auto action = nextDisableSleepActionLocked(
      telemetry.powerSource != PowerSource::ac || thermalState_ == "critical", false);
  applyThen(lock, action, [this, changed, telemetry] {
    if (changed) {
      log(fmt::format("power.telemetry.changed source={} battery={}", rawValue(telemetry.powerSource),
                      telemetry.batteryPercent ? std::to_string(*telemetry.batteryPercent) : "unknown"));
    }
    notify();
  });
}

void PowerManager::updateThermalState(std::string_view rawName) {
  std::string name = isThermalName(rawName) ? std::string(rawName) : "unknown";
  std::unique_lock lock(mu_);
  bool changed = thermalState_ != name;
  thermalState_ = name;
  reconcileAssertionLocked();
  auto action =
      nextDisableSleepActionLocked(name == "critical" || telemetry_.powerSource != PowerSource::ac, false);
  applyThen(lock, action, [this, changed, name] {
    if (changed) log(fmt::format("power.thermal.changed state={}", name));
    notify();
  });
}

void PowerManager::start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  // Every start begins with system sleep on; the first telemetry reading turns Always Ready
  // back on when it is wanted and allowed.
  enqueueLocked({DisableSleepAction::status(), {}});
  enqueueLocked({DisableSleepAction::disable(false), [this](DisableSleepState state) {
                   log(fmt::format("power.helper.disable state={}", logName(state)));
                   bool stillOff = false;
                   {
                     std::lock_guard relock(mu_);
                     stillOff = disableSleepState_ == DisableSleepState::enabled;
                   }
                   log(fmt::format("power.helper.reconciled state={}", stillOff ? "enabled" : "disabled"));
                   notify();
                 }});
}

void PowerManager::stop() {
  std::lock_guard lock(mu_);
  started_ = false;
  activeReasons_.clear();
  cancelPendingReleaseLocked();
  releaseAssertionLocked();
  enqueueLocked({DisableSleepAction::disable(false), [this](DisableSleepState state) {
                   log(fmt::format("power.helper.disable state={}", logName(state)));
                   log("power.stop");
                   notify();
                 }});
}

KeepAwakeStatus PowerManager::status() const {
  std::lock_guard lock(mu_);
  return statusLocked();
}

boost::asio::awaitable<KeepAwakeStatus> PowerManager::heartbeatStatus() {
  auto self = shared_from_this();
  auto initiate = [self](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    std::lock_guard lock(self->mu_);
    self->enqueueLocked({DisableSleepAction::status(), [shared, ex = self->executor_](DisableSleepState state) {
                           asio::post(ex, [shared, state] { std::move(*shared)(state); });
                         }});
  };
  auto answered = asio::async_initiate<const asio::use_awaitable_t<>, void(DisableSleepState)>(initiate,
                                                                                              asio::use_awaitable);
  co_await std::move(answered);
  KeepAwakeStatus status;
  {
    std::lock_guard lock(self->mu_);
    status = self->statusLocked();
  }
  co_return status;
}

}  // namespace tarn::agent
