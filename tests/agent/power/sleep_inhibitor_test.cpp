#include "platform/sleep_inhibitor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/power/power_manager.h"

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

}  // namespace
}  // namespace tarn
