#include "platform/sleep_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <systemd/sd-bus.h>

#include <vector>

#include "power_daemon/daemon_harness.h"

namespace tarn {
namespace {

// Has the logind mock send PrepareForSleep(sleeping) as logind would around a suspend.
bool emitPrepareForSleep(bool sleeping) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  sd_bus_message* call = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                         "org.freedesktop.DBus.Mock", "EmitSignal");
  if (r >= 0) r = sd_bus_message_append(call, "sss", "org.freedesktop.login1.Manager", "PrepareForSleep", "b");
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "v");
  if (r >= 0) r = sd_bus_message_append(call, "v", "b", sleeping ? 1 : 0);
  if (r >= 0) r = sd_bus_message_close_container(call);
  if (r >= 0) r = sd_bus_call(bus, call, 5'000'000, &error, nullptr);
  sd_bus_error_free(&error);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

TEST(SleepWatch, HearsSleepThenWakeFromLogind) {
  testing::LogindMock logind;
  auto started = logind.start();
  if (started == testing::LogindMock::Started::missing) GTEST_SKIP() << "python3-dbusmock or dbus-daemon missing";
  ASSERT_EQ(started, testing::LogindMock::Started::ok);
  auto watch = platform::SleepWatch::open();
  ASSERT_TRUE(watch) << watch.error().message;

  std::vector<bool> heard;
  ASSERT_TRUE(emitPrepareForSleep(true));
  ASSERT_TRUE(emitPrepareForSleep(false));
  for (int i = 0; i < 100 && heard.size() < 2; ++i) {
    pollfd p{(*watch)->fd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    ASSERT_TRUE((*watch)->dispatch([&](bool sleeping) { heard.push_back(sleeping); }));
  }
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

TEST(SleepWatch, NoBusIsAnErrorNotACrash) {
  const char* saved = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string old = saved ? saved : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto watch = platform::SleepWatch::open();
  if (saved) setenv("DBUS_SYSTEM_BUS_ADDRESS", old.c_str(), 1);
  else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_FALSE(watch);
  EXPECT_FALSE(watch.error().message.empty());
}

}  // namespace
}  // namespace tarn
