#include "platform/sleep_inhibitor.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "agent/power/power_manager.h"
#include "power_daemon/daemon_harness.h"

namespace tarn {
namespace {

// Points the system bus at a socket that does not exist, for the length of a test.
class NoSystemBus : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-bus-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-bus").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::optional<std::string> saved_;
};

TEST_F(NoSystemBus, TakingAnInhibitorFailsWithItsReason) {
  auto inhibitor = platform::SleepInhibitor::take("Ostrel", "tests");
  ASSERT_FALSE(inhibitor);
  EXPECT_FALSE(inhibitor.error().what().empty());
}

TEST_F(NoSystemBus, DefaultAssertionsReportFailureAndKeepNoId) {
  std::vector<std::string> lines;
  auto assertions = agent::logindAssertions([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(assertions.create(std::string(agent::kAssertionName)), std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("power.assertion.inhibitor error=")) << lines[0];
  assertions.release(12345);  // releasing an id never handed out is harmless
}

// python-dbusmock's logind on a private system bus for the length of a test.
class MockLogind : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = logind_.start();
    if (started == testing::LogindMock::Started::missing) GTEST_SKIP() << "python3-dbusmock or dbus-daemon missing";
    ASSERT_EQ(started, testing::LogindMock::Started::ok) << "the logind mock did not come up";
  }

  // Sleep block inhibitors logind holds for `who`; -1 when it cannot be asked.
  static int sleepInhibitors(std::string_view who) {
    auto list = platform::listInhibitors(std::chrono::seconds(2));
    if (!list) return -1;
    return static_cast<int>(std::count_if(list->begin(), list->end(), [&](const platform::InhibitorEntry& e) {
      return e.what == "sleep" && e.who == who && e.mode == "block";
    }));
  }

  // logind notices a closed descriptor on its own time.
  static bool waitForInhibitors(std::string_view who, int expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sleepInhibitors(who) != expected) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  testing::LogindMock logind_;
};

TEST_F(MockLogind, InhibitorLastsAsLongAsItsDescriptor) {
  auto inhibitor = platform::SleepInhibitor::take("Ostrel", "tests");
  ASSERT_TRUE(inhibitor) << inhibitor.error().what();
  EXPECT_TRUE(inhibitor->held());
  EXPECT_EQ(sleepInhibitors("Ostrel"), 1);

  platform::SleepInhibitor moved = std::move(*inhibitor);
  EXPECT_FALSE(inhibitor->held());
  EXPECT_TRUE(moved.held());
  EXPECT_EQ(sleepInhibitors("Ostrel"), 1);  // moving hands it over without dropping it

  moved.release();
  EXPECT_FALSE(moved.held());
  EXPECT_TRUE(waitForInhibitors("Ostrel", 0));
}

TEST_F(MockLogind, DefaultAssertionsMapIdsToInhibitors) {
  std::vector<std::string> lines;
  auto assertions = agent::logindAssertions([&](std::string_view line) { lines.emplace_back(line); });
  auto first = assertions.create(std::string(agent::kAssertionName));
  auto second = assertions.create(std::string(agent::kAssertionName));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(sleepInhibitors("Ostrel"), 2);
  assertions.release(*first);
  EXPECT_TRUE(waitForInhibitors("Ostrel", 1));
  assertions.release(*second);
  EXPECT_TRUE(waitForInhibitors("Ostrel", 0));
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace tarn
