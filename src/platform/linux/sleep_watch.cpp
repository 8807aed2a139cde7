#include "platform/sleep_watch.h"

#include <systemd/sd-bus.h>

#include <fmt/format.h>

#include <cstring>

namespace tarn::platform {

struct SleepWatch::Bus {
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  const std::function<void(bool)>* handler = nullptr;  // set only inside dispatch()
  ~Bus() {
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }
};

namespace {

int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
  int sleeping = 0;
  if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
  // userdata is the watch's handler slot, filled while dispatch() runs.
  auto* handler = *static_cast<const std::function<void(bool)>**>(userdata);
  if (handler && *handler) (*handler)(sleeping != 0);
  return 0;
}

}  // namespace

SleepWatch::SleepWatch(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}
SleepWatch::~SleepWatch() = default;

Result<std::unique_ptr<SleepWatch>> SleepWatch::open() {
  auto bus = std::make_unique<Bus>();
  int r = sd_bus_open_system(&bus->bus);
  if (r < 0) return fail(fmt::format("cannot connect to the system bus: {}", std::strerror(-r)));
  r = sd_bus_match_signal(bus->bus, &bus->slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager", "PrepareForSleep", onSignal, &bus->handler);
  if (r < 0) return fail(fmt::format("cannot watch for sleep: {}", std::strerror(-r)));
  return std::unique_ptr<SleepWatch>(new SleepWatch(std::move(bus)));
}

int SleepWatch::fd() const { return sd_bus_get_fd(bus_->bus); }

bool SleepWatch::dispatch(const std::function<void(bool)>& onPrepareForSleep) {
  bus_->handler = &onPrepareForSleep;
  int r;
  do {
    r = sd_bus_process(bus_->bus, nullptr);
  } while (r > 0);
  bus_->handler = nullptr;
  return r >= 0;
}

}  // namespace tarn::platform
