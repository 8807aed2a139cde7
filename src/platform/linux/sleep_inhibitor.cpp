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

// One method call to logind's manager on a private system-bus connection; everything is
// released with it.
struct LogindCall {
  sd_bus* bus = nullptr;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;

  LogindCall() = default;
  LogindCall(const LogindCall&) = delete;
  LogindCall& operator=(const LogindCall&) = delete;
  ~LogindCall() {
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
  }

  // Connects and prepares `method`; the error text on failure.
  Result<> open(const char* method) {
    int r = sd_bus_open_system(&bus);
    if (r < 0) return fail(fmt::format("cannot connect to the system bus: {}", errnoText(r)));
    r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", method);
    if (r < 0) return fail(fmt::format("cannot build the {} call: {}", method, errnoText(r)));
    return {};
  }
  // Sends the call; the bus's or errno's text on failure.
  Result<> send(std::chrono::milliseconds timeout) {
    int r = sd_bus_call(bus, call, micros(timeout), &error, &reply);
    if (r < 0) return fail(busErrorText(error, r));
    return {};
  }
};

}  // namespace

Result<SleepInhibitor> SleepInhibitor::take(std::string who, std::string why, std::chrono::milliseconds timeout) {
  return takeFor("sleep", std::move(who), std::move(why), timeout);
}

Result<SleepInhibitor> SleepInhibitor::takeFor(std::string what, std::string who, std::string why,
                                               std::chrono::milliseconds timeout) {
  LogindCall c;
  if (auto opened = c.open("Inhibit"); !opened) return std::unexpected(opened.error());
  int r = sd_bus_message_append(c.call, "ssss", what.c_str(), who.c_str(), why.c_str(), "block");
  if (r < 0) return fail(fmt::format("cannot build the inhibit call: {}", errnoText(r)));
  if (auto sent = c.send(timeout); !sent) {
    return fail(fmt::format("logind refused or could not be reached: {}", sent.error().message));
  }
  int fd = -1;
  r = sd_bus_message_read(c.reply, "h", &fd);
  if (r < 0) return fail(fmt::format("logind answered without a descriptor: {}", errnoText(r)));
  // The descriptor belongs to the reply; ours is a copy that outlives it.
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return fail(fmt::format("cannot keep the inhibitor descriptor: {}", std::strerror(errno)));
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
  LogindCall c;
  if (auto opened = c.open("ListInhibitors"); !opened) return std::unexpected(opened.error());
  if (auto sent = c.send(timeout); !sent) {
    return fail(fmt::format("logind could not list its inhibitors: {}", sent.error().message));
  }
  std::vector<InhibitorEntry> out;
  int r = sd_bus_message_enter_container(c.reply, 'a', "(ssssuu)");
  while (r >= 0) {
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    std::uint32_t uid = 0, pid = 0;
    r = sd_bus_message_read(c.reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
    if (r <= 0) break;
    out.push_back({what, who, why, mode, uid, pid});
  }
  if (r < 0) return fail(fmt::format("logind's inhibitor list did not read: {}", errnoText(r)));
  return out;
}

}  // namespace tarn::platform
