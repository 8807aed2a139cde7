#include "power_daemon/power_daemon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>

#include "power_daemon/daemon_harness.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::LineClient;
using testing::LogindMock;
using testing::PowerFolder;

class PowerDaemonBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::makeTempDir("ostrel-power");
    ASSERT_FALSE(dir_.empty());
    auto started = logind_.start();
    if (started == LogindMock::Started::missing) GTEST_SKIP() << "python3-dbusmock or dbus-daemon missing";
    ASSERT_EQ(started, LogindMock::Started::ok) << "the logind mock did not come up";
    folder_.emplace(dir_);
  }
  void TearDown() override {
    daemons_.clear();
    std::filesystem::remove_all(dir_);
  }

  std::string socketPath(int n = 0) const { return fmt::format("{}/run{}/power.sock", dir_, n); }

  // Every watchdog is far away unless a test brings it near.
  std::map<std::string, std::string> env(int n = 0) const {
    return {{"OSTREL_POWER_SOCKET", socketPath(n)},
            {"OSTREL_POWER_SOCKET_GROUP", std::to_string(getgid())},
            {"OSTREL_AGENT_CODE_REQUIREMENT", fmt::format("uid={} group={}", getuid(), getgid())},
            {"OSTREL_POWER_BOOT_GRACE_SECONDS", "3600"},
            {"OSTREL_POWER_DISCONNECT_GRACE_SECONDS", "3600"},
            {"OSTREL_POWER_HEARTBEAT_TIMEOUT_SECONDS", "3600"},
            {"OSTREL_POWER_IDLE_TIMEOUT_SECONDS", "3600"},
            {"OSTREL_POWER_MONITOR_INTERVAL_SECONDS", "0.05"},
            {"OSTREL_POWER_SUPPLY_DIR", folder_->supply()},
            {"OSTREL_THERMAL_DIR", folder_->thermal()}};
  }

  DaemonProcess& startDaemon(const std::map<std::string, std::string>& environment) {
    auto& d = daemons_.emplace_back(std::make_unique<DaemonProcess>());
    started_ = d->start(environment);
    return *d;
  }

  std::string dir_;
  LogindMock logind_;
  std::optional<PowerFolder> folder_;
  std::vector<std::unique_ptr<DaemonProcess>> daemons_;
  bool started_ = false;
};

TEST_F(PowerDaemonBinary, EnableHoldsTheLidInhibitorUntilTheAgentDisables) {
  DaemonProcess& daemon = startDaemon(env());
  ASSERT_TRUE(started_) << daemon.log();

  // Only the configured group reaches the socket.
  struct stat st{};
  ASSERT_EQ(stat(socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, getgid());
  ASSERT_EQ(stat(std::filesystem::path(socketPath()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  LineClient client(socketPath());
  ASSERT_TRUE(client.connected());
  auto status = client.call("status");
  ASSERT_TRUE(status) << daemon.log();
  EXPECT_EQ(status->at("ok"), true);
  EXPECT_EQ(status->at("reason"), "status");
  EXPECT_EQ(status->at("disableSleepActive"), false);
  EXPECT_EQ(status->at("powerSource"), "ac");
  EXPECT_TRUE(status->at("uptimeSeconds").is_int64());
  EXPECT_FALSE(status->contains("lastSafetyEvent"));
  EXPECT_FALSE(status->contains("lastSafetyReason"));

  auto enabled = client.call("enable");
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->at("ok"), true);
  EXPECT_EQ(enabled->at("reason"), "enabled");
  EXPECT_EQ(enabled->at("disableSleepActive"), true);
  EXPECT_EQ(LogindMock::lidInhibitors(), 1);
  EXPECT_TRUE(daemon.waitForLine("enable initiator=agent request result=true"));

  auto again = client.call("enable");  // a second enable keeps the one inhibitor
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("ok"), true);
  EXPECT_EQ(LogindMock::lidInhibitors(), 1);

  auto disabled = client.call("disable");
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->at("ok"), true);
  EXPECT_EQ(disabled->at("reason"), "disabled");
  EXPECT_EQ(disabled->at("disableSleepActive"), false);
  EXPECT_EQ(disabled->at("lastSafetyEvent"), "agent request");
  EXPECT_EQ(disabled->at("lastSafetyReason"), "agent_disabled");
  EXPECT_TRUE(LogindMock::waitForLidInhibitors(0));
  EXPECT_TRUE(daemon.waitForLine("disable initiator=agent request reason=agent_disabled result=true"));
}

TEST_F(PowerDaemonBinary, BatteryGuardWinsOverThermalAndEnableOnBatteryIsRefused) {
  DaemonProcess& daemon = startDaemon(env());
  ASSERT_TRUE(started_) << daemon.log();
  LineClient client(socketPath());
  auto enabled = client.call("enable");
  ASSERT_TRUE(enabled);
  ASSERT_EQ(enabled->at("ok"), true);

  folder_->setAC(false);
  folder_->setCritical(true);
  ASSERT_TRUE(daemon.waitForLine("disable initiator=battery guard reason=on_battery result=true")) << daemon.log();
  EXPECT_TRUE(LogindMock::waitForLidInhibitors(0));
  EXPECT_EQ(daemon.countLines("thermal guard"), 0);

  auto onBattery = client.call("enable");
  ASSERT_TRUE(onBattery);
  EXPECT_EQ(onBattery->at("ok"), false);
  EXPECT_EQ(onBattery->at("reason"), "on_battery");
  EXPECT_EQ(onBattery->at("powerSource"), "battery");
  EXPECT_EQ(onBattery->at("disableSleepActive"), false);
  EXPECT_EQ(onBattery->at("lastSafetyEvent"), "battery guard");
  EXPECT_EQ(LogindMock::lidInhibitors(), 0);

  // Back on AC but still critical: enable takes it, the next tick drops it.
  folder_->setAC(true);
  auto hot = client.call("enable");
  ASSERT_TRUE(hot);
  EXPECT_EQ(hot->at("ok"), true);
  ASSERT_TRUE(daemon.waitForLine("disable initiator=thermal guard reason=thermal result=true")) << daemon.log();
  EXPECT_TRUE(LogindMock::waitForLidInhibitors(0));
}

TEST_F(PowerDaemonBinary, StatusCallsFeedTheHeartbeatUntilTheAgentFallsSilent) {
  auto e = env();
  e["OSTREL_POWER_HEARTBEAT_TIMEOUT_SECONDS"] = "1";
  DaemonProcess& daemon = startDaemon(e);
  ASSERT_TRUE(started_) << daemon.log();
  LineClient client(socketPath());
  auto enabled = client.call("enable");
  ASSERT_TRUE(enabled);
  ASSERT_EQ(enabled->at("ok"), true);

  // An agent beating well inside the time-out keeps it for several time-outs.
  auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    auto status = client.call("status");
    ASSERT_TRUE(status);
    ASSERT_EQ(status->at("disableSleepActive"), true) << daemon.log();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(daemon.countLines("heartbeat_missed"), 0);

  ASSERT_TRUE(daemon.waitForLine("disable initiator=watchdog reason=heartbeat_missed result=true")) << daemon.log();
  EXPECT_TRUE(LogindMock::waitForLidInhibitors(0));
  auto after = client.call("status");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at("lastSafetyEvent"), "watchdog");
  EXPECT_EQ(after->at("lastSafetyReason"), "heartbeat_missed");
}

TEST_F(PowerDaemonBinary, AConnectionThatStaysGoneHandsSleepBack) {
  auto e = env();
  e["OSTREL_POWER_DISCONNECT_GRACE_SECONDS"] = "1.5";
  e["OSTREL_POWER_MONITOR_INTERVAL_SECONDS"] = "0";
  DaemonProcess& daemon = startDaemon(e);
  ASSERT_TRUE(started_) << daemon.log();
  {
    LineClient first(socketPath());
    auto enabled = first.call("enable");
    ASSERT_TRUE(enabled);
    ASSERT_EQ(enabled->at("ok"), true);
  }
  ASSERT_TRUE(daemon.waitForLine("connection invalidated pid="));

  // A status call inside the grace cancels the pending watchdog; this connection stays.
  LineClient second(socketPath());
  auto status = second.call("status");
  ASSERT_TRUE(status);
  EXPECT_FALSE(second.reply(3s));  // two graces pass with nothing said
  EXPECT_EQ(daemon.countLines("agent_disconnected"), 0) << daemon.log();
  EXPECT_EQ(LogindMock::lidInhibitors(), 1);

  second.closeNow();
  ASSERT_TRUE(daemon.waitForLine("disable initiator=watchdog reason=agent_disconnected result=true")) << daemon.log();
  EXPECT_TRUE(LogindMock::waitForLidInhibitors(0));
}

TEST_F(PowerDaemonBinary, BootReconcileHandsSleepBackWithoutAnAgent) {
  auto e = env();
  e["OSTREL_POWER_BOOT_GRACE_SECONDS"] = "0.2";
  DaemonProcess& daemon = startDaemon(e);
  ASSERT_TRUE(started_) << daemon.log();
  EXPECT_TRUE(daemon.waitForLine("disable initiator=boot reconcile reason=boot_no_agent_confirmation result=true"))
      << daemon.log();
}

TEST_F(PowerDaemonBinary, ClientsThatDoNotMeetTheRequirementAreRefused) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Case {
    std::optional<std::string> requirement;
    bool accepted;
    std::string logged;
  } cases[] = {
      {fmt::format("uid={}", getuid() + 1), false, "checkStatus="},
      {fmt::format("uid={} exe=/bin/true", getuid()), false, "checkStatus="},
      {"bogus", false, "invalid code signing requirement"},
      {"", false, "invalid code signing requirement"},
      {std::nullopt, false, "no client requirement set"},
      {fmt::format("uid={} exe={}", getuid(), self), true, "connection accepted pid="},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requirement.value_or("(unset)"));
    auto e = env(++n);
    if (c.requirement) e["OSTREL_AGENT_CODE_REQUIREMENT"] = *c.requirement;
    else e.erase("OSTREL_AGENT_CODE_REQUIREMENT");
    DaemonProcess& daemon = startDaemon(e);
    ASSERT_TRUE(started_) << daemon.log();
    LineClient client(socketPath(n));
    ASSERT_TRUE(client.connected());
    if (c.accepted) {
      auto status = client.call("status");
      ASSERT_TRUE(status) << daemon.log();
      EXPECT_EQ(status->at("ok"), true);
    } else {
      EXPECT_TRUE(client.closedByPeer()) << daemon.log();
      EXPECT_TRUE(daemon.waitForLine(fmt::format("client rejected: signing requirement failed pid={}", getpid())))
          << daemon.log();
      EXPECT_EQ(daemon.countLines("connection accepted"), 0);
    }
    EXPECT_TRUE(daemon.waitForLine(c.logged)) << daemon.log();
  }
}

// Sixteen idle clients fill every slot; they are closed after the idle limit, and the
// agent's next call is served instead of being locked out for minutes.
TEST_F(PowerDaemonBinary, IdleClientsLockTheAgentOutOnlyUntilTheIdleLimit) {
  auto e = env();
  e["OSTREL_POWER_IDLE_TIMEOUT_SECONDS"] = "1.5";
  DaemonProcess& daemon = startDaemon(e);
  ASSERT_TRUE(started_) << daemon.log();

  std::vector<std::unique_ptr<LineClient>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<LineClient>(socketPath()));
    ASSERT_TRUE(idle.back()->connected());
  }
  ASSERT_TRUE(daemon.waitForLine("connection accepted pid=", 16)) << daemon.log();
  LineClient locked(socketPath());
  EXPECT_TRUE(locked.closedByPeer()) << daemon.log();
  EXPECT_TRUE(daemon.waitForLine("client rejected: too many connections")) << daemon.log();

  ASSERT_TRUE(daemon.waitForLine("connection invalidated pid=", 16)) << daemon.log();
  for (auto& client : idle) EXPECT_TRUE(client->closedByPeer());
  LineClient agent(socketPath());
  auto status = agent.call("status");
  ASSERT_TRUE(status) << daemon.log();
  EXPECT_EQ(status->at("ok"), true);
}

TEST_F(PowerDaemonBinary, MalformedLinesGetAnErrorReplyAndNeverEndTheDaemon) {
  DaemonProcess& daemon = startDaemon(env());
  ASSERT_TRUE(started_) << daemon.log();
  LineClient client(socketPath());
  for (std::string_view line : {"not json\n", "[1]\n", "{}\n", "{\"op\":7}\n", "{\"op\":\"sleep\"}\n", "\n",
                                "{\"op\":\"status\"\n"}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(client.send(line));
    auto reply = client.reply();
    ASSERT_TRUE(reply) << daemon.log();
    EXPECT_EQ(reply->at("ok"), false);
    EXPECT_EQ(reply->at("reason"), "bad_request");
  }
  auto status = client.call("status");  // the same connection still serves
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at("reason"), "status");

  // A line with no end in sight gets its answer and the connection closes. The daemon may
  // close before all of it is written, so the send itself may fail part-way.
  client.send(std::string(64 * 1024, 'x'));
  auto reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("reason"), "bad_request");
  EXPECT_TRUE(client.closedByPeer());

  LineClient next(socketPath());
  auto fresh = next.call("status");
  ASSERT_TRUE(fresh) << daemon.log();
  EXPECT_EQ(fresh->at("ok"), true);
  EXPECT_TRUE(daemon.running());
}

}  // namespace
}  // namespace tarn
