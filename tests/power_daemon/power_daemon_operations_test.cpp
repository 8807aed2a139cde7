#include "power_daemon/power_daemon.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "power_daemon/daemon_harness.h"

namespace tarn::power_daemon {
namespace {

// The daemon in this process with its operations replaced, served on its own thread.
class DaemonWithOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::makeTempDir("ostrel-ops");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (daemon_) boost::asio::post(io_, [this] { daemon_->stop(); });
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(dir_);
  }

  void start(PowerDaemonOperations ops) {
    PowerDaemonSettings settings;
    settings.socketPath = dir_ + "/power.sock";
    settings.socketGroup = getgid();
    settings.requirement = fmt::format("uid={}", getuid());
    settings.bootGrace = std::chrono::hours(1);
    settings.monitorInterval.reset();
    auto started = PowerDaemon::start(io_, settings, std::move(ops), [](std::string_view) {});
    ASSERT_TRUE(started) << started.error().what();
    daemon_ = *started;
    thread_ = std::thread([this] { io_.run(); });
  }

  std::string dir_;
  boost::asio::io_context io_;
  std::shared_ptr<PowerDaemon> daemon_;
  std::thread thread_;
};

TEST_F(DaemonWithOperations, AFailedSwitchIsReportedAndNotRecordedAsEnabled) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  PowerDaemonOperations ops;
  ops.setDisableSleep = [calls](bool) {
    ++*calls;
    return false;
  };
  ops.disableSleepActive = [] { return false; };
  ops.isOnAC = [] { return true; };
  ops.thermalState = [] { return 0; };
  start(std::move(ops));

  testing::LineClient client(dir_ + "/power.sock");
  struct Case {
    const char* op;
    const char* reason;
  } cases[] = {{"enable", "pmset_failed"}, {"disable", "pmset_failed"}, {"status", "status"}};
  int expectedCalls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    auto reply = client.call(c.op);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("ok"), std::string_view(c.reason) == "status");
    EXPECT_EQ(reply->at("reason"), c.reason);
    if (std::string_view(c.op) != "status") ++expectedCalls;
    EXPECT_EQ(calls->load(), expectedCalls);  // one switch per request, none for status
  }
}

}  // namespace
}  // namespace tarn::power_daemon
