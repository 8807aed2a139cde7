#include "platform/sleep_inhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tarn::platform {

namespace {

std::string errnoText(int negativeErrno) { return std::strerror(-negativeErrno); }

std::string busErrorText(const sd_bus_error& error, int r) {
  if (!sd_bus_error_is_set(&error)) return errnoText(r);
  return fmt::format("{}: {}", error.name ? error.name : "error", error.message ? error.message : "");
}

std::uint64_t micros(std::chrono::milliseconds timeout) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
}

}  // namespace

Result<SleepInhibitor> SleepInhibitor::take(std::string who, std::string why, std::chrono::milliseconds timeout) {
  return takeFor("sleep", std::move(who), std::move(why), timeout);
}

Result<SleepInhibitor> SleepInhibitor::takeFor(std::string what, std::string who, std::string why,
                                               std::chrono::milliseconds timeout) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return fail(fmt::format("cannot connect to the system bus: {}", errnoText(r)));

  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  auto cleanup = [&] {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
  };

  r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "Inhibit");
  if (r >= 0) r = sd_bus_message_append(call, "ssss", what.c_str(), who.c_str(), why.c_str(), "block");
  if (r < 0) {
    cleanup();
    return fail(fmt::format("cannot build the inhibit call: {}", errnoText(r)));
  }

  r = sd_bus_call(bus, call, micros(timeout), &error, &reply);
  if (r < 0) {
    std::string detail = busErrorText(error, r);
    cleanup();
    return fail(fmt::format("logind refused or could not be reached: {}", detail));
  }

  int fd = -1;
  r = sd_bus_message_read(reply, "h", &fd);
  // The descriptor belongs to the reply; ours is a copy that outlives it.
  int own = r >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
  int dupErrno = errno;
  cleanup();
  if (r < 0) return fail(fmt::format("logind answered without a descriptor: {}", errnoText(r)));
  if (own < 0) return fail(fmt::format("cannot keep the inhibitor descriptor: {}", std::strerror(dupErrno)));
  return SleepInhibitor(own);
}

SleepInhibitor::SleepInhibitor(SleepInhibitor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SleepInhibitor& SleepInhibitor::operator=(SleepInhibitor&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SleepInhibitor::~SleepInhibitor() { release(); }

void SleepInhibitor::release() {
  if (fd_ >= 0) close(std::exchange(fd_, -1));
}

Result<std::vector<InhibitorEntry>> listInhibitors(std::chrono::milliseconds timeout) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return fail(fmt::format("cannot connect to the system bus: {}", errnoText(r)));

  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  auto cleanup = [&] {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
  };

  r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", "ListInhibitors");
  if (r >= 0) r = sd_bus_call(bus, call, micros(timeout), &error, &reply);
  if (r < 0) {
    std::string detail = busErrorText(error, r);
    cleanup();
    return fail(fmt::format("logind could not list its inhibitors: {}", detail));
  }

  std::vector<InhibitorEntry> out;
  r = sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
  while (r >= 0) {
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    std::uint32_t uid = 0, pid = 0;
    r = sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
    if (r <= 0) break;
    out.push_back({what, who, why, mode, uid, pid});
  }
  cleanup();
  if (r < 0) return fail(fmt::format("logind's inhibitor list did not read: {}", errnoText(r)));
  return out;
}

}  // namespace tarn::platform
