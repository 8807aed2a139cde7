#include "agent/power/power_daemon_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "agent/power/power_test_support.h"
#include "power_daemon/daemon_harness.h"

namespace tarn::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;
using testing::FakeAssertions;
using testing::runUntil;

// A socket that answers each connection's first line as told: with `reply`, by closing,
// or not at all.
class ScriptedDaemon {
 public:
  enum class Answer { reply, close, silent };

  ScriptedDaemon(asio::io_context& io, const std::string& path, Answer answer, std::string reply = {})
      : state_(std::make_shared<State>(io, path, answer, std::move(reply))) {
    asio::co_spawn(io, serve(state_), asio::detached);
  }
  ~ScriptedDaemon() {
    state_->closed = true;
    boost::system::error_code ec;
    state_->acceptor.close(ec);
    for (auto& s : state_->held) s->close(ec);
  }

  int connections() const { return state_->connections; }
  const std::vector<std::string>& requests() const { return state_->requests; }

 private:
  // Outlives this object until its coroutine has seen the acceptor close.
  struct State {
    State(asio::io_context& io, const std::string& path, Answer answer, std::string reply)
        : acceptor(io, local::endpoint(path)), answer(answer), reply(std::move(reply)) {}
    local::acceptor acceptor;
    Answer answer;
    std::string reply;
    bool closed = false;
    int connections = 0;
    std::vector<std::string> requests;
    std::vector<std::shared_ptr<local::socket>> held;
  };

  static asio::awaitable<void> serve(std::shared_ptr<State> self) {
    for (;;) {
      boost::system::error_code ec;
      local::socket accepted = co_await self->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || self->closed) co_return;
      auto socket = std::make_shared<local::socket>(std::move(accepted));
      ++self->connections;
      std::string buffer;
      std::size_t n = co_await asio::async_read_until(*socket, asio::dynamic_buffer(buffer), '\n',
                                                      asio::redirect_error(asio::use_awaitable, ec));
      if (self->closed) co_return;
      if (ec) continue;
      self->requests.push_back(buffer.substr(0, n - 1));
      if (self->answer == Answer::silent) {
        self->held.push_back(socket);
      } else if (self->answer == Answer::reply) {
        std::string line = self->reply + "\n";
        co_await asio::async_write(*socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
      }
    }
  }

  std::shared_ptr<State> state_;
};

class PowerDaemonClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tarn::testing::makeTempDir("ostrel-client");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string socketPath() const { return dir + "/power.sock"; }

  PowerDaemonClientOptions options() const {
    PowerDaemonClientOptions o;
    o.socketPath = socketPath();
    o.timeout = 300ms;
    o.systemdRoot = dir + "/root";
    return o;
  }

  // The unit as the install script leaves it: a unit file, and with `enabled` the link
  // `systemctl enable` makes.
  void installUnit(bool enabled) {
    fs::path units = fs::path(dir) / "root/lib/systemd/system";
    fs::create_directories(units);
    { std::ofstream(units / "ostrel-power.service") << "[Service]\n"; }
    if (!enabled) return;
    fs::path wants = fs::path(dir) / "root/etc/systemd/system/multi-user.target.wants";
    fs::create_directories(wants);
    fs::create_symlink(units / "ostrel-power.service", wants / "ostrel-power.service");
  }

  template <class T>
  std::optional<T> await(asio::awaitable<T> work) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(work), [out](std::exception_ptr, T value) { *out = std::move(value); });
    runUntil(io, [&] { return out->has_value(); }, 10s);
    return *out;
  }

  asio::io_context io;
  std::string dir;
};

TEST_F(PowerDaemonClientTest, EveryOutcomeBecomesASnapshot) {
  using Answer = ScriptedDaemon::Answer;
  struct Case {
    const char* name;
    std::optional<Answer> answer;  // none: no socket at all
    std::string reply;
    std::string op;
    PowerDaemonSnapshot expected;
  } cases[] = {
      {"full reply", Answer::reply,
       R"({"ok":true,"reason":"status","disableSleepActive":true,"uptimeSeconds":3,"powerSource":"ac","lastSafetyReason":"thermal"})",
       "status", {true, true, "status", "thermal"}},
      {"no reason", Answer::reply, R"({"ok":true,"disableSleepActive":false})", "enable",
       {true, false, "helper_error", std::nullopt}},
      {"wrong types", Answer::reply, R"({"ok":"yes","disableSleepActive":1,"reason":"enabled","lastSafetyReason":5})",
       "enable", {false, false, "enabled", std::nullopt}},
      {"not an object", Answer::reply, "[1]", "status", {false, false, "helper_error", std::nullopt}},
      {"closed unanswered", Answer::close, "", "status", {false, false, "helper_xpc_rejected", std::nullopt}},
      {"never answers", Answer::silent, "", "status", {false, false, "helper_xpc_timeout", std::nullopt}},
      {"no daemon", std::nullopt, "", "status", {false, false, "helper_unavailable", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedDaemon> daemon;
    if (c.answer) daemon.emplace(io, socketPath(), *c.answer, c.reply);
    PowerDaemonClient client(options());
    auto snapshot = await(c.op == "enable" ? client.enable() : client.status());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->ok, c.expected.ok);
    EXPECT_EQ(snapshot->disableSleepActive, c.expected.disableSleepActive);
    EXPECT_EQ(snapshot->reason, c.expected.reason);
    EXPECT_EQ(snapshot->lastSafetyReason, c.expected.lastSafetyReason);
    if (daemon) {
      ASSERT_EQ(daemon->requests().size(), 1u);
      EXPECT_EQ(daemon->requests()[0], fmt::format(R"({{"op":"{}"}})", c.op));
    }
    daemon.reset();
    fs::remove(socketPath());
  }
}

TEST_F(PowerDaemonClientTest, UnregisteringDisableNeedsSleepHandlingBackFirst) {
  struct Case {
    const char* name;
    std::string reply;
    bool unregister;
    bool unregisterWorks;
    std::string reason;
    bool ok;
    int unregisterCalls;
  } cases[] = {
      {"confirmed", R"({"ok":true,"reason":"disabled","disableSleepActive":false})", true, true, "disabled", true, 1},
      {"still off", R"({"ok":true,"reason":"disabled","disableSleepActive":true})", true, true,
       "helper_disable_not_confirmed", false, 0},
      {"daemon failed", R"({"ok":false,"reason":"pmset_failed","disableSleepActive":true})", true, true, "pmset_failed",
       false, 0},
      {"unregister fails", R"({"ok":true,"reason":"disabled","disableSleepActive":false})", true, false,
       "helper_unregister_failed", false, 1},
      {"plain disable", R"({"ok":true,"reason":"disabled","disableSleepActive":true})", false, true, "disabled", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDaemon daemon(io, socketPath(), ScriptedDaemon::Answer::reply, c.reply);
    int calls = 0;
    auto o = options();
    o.unregisterService = [&] {
      ++calls;
      return c.unregisterWorks;
    };
    PowerDaemonClient client(o);
    auto snapshot = await(client.disable(c.unregister));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->reason, c.reason);
    EXPECT_EQ(snapshot->ok, c.ok);
    EXPECT_EQ(calls, c.unregisterCalls);
    ASSERT_EQ(daemon.requests().size(), 1u);
    EXPECT_EQ(daemon.requests()[0], R"({"op":"disable"})");
    fs::remove(socketPath());
  }
}

TEST_F(PowerDaemonClientTest, RegistrationFollowsTheSystemdUnit) {
  struct Case {
    const char* name;
    bool installed;
    bool enabled;
    bool listening;
    ServiceStatus unit;    // from the unit files alone
    ServiceStatus status;  // once the socket has been tried
    DisableSleepState state;  // what an enable through runPowerDaemon ends in
    int connections;          // the daemon is only asked once the unit is enabled
  } cases[] = {
      {"not installed", false, false, false, ServiceStatus::notFound, ServiceStatus::notFound, DisableSleepState::unavailable, 0},
      {"installed", true, false, true, ServiceStatus::requiresApproval, ServiceStatus::requiresApproval, DisableSleepState::requiresApproval, 0},
      {"enabled, not running", true, true, false, ServiceStatus::enabled, ServiceStatus::notRegistered, DisableSleepState::error, 0},
      {"enabled and running", true, true, true, ServiceStatus::enabled, ServiceStatus::enabled, DisableSleepState::enabled, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir + "/root");
    if (c.installed) installUnit(c.enabled);
    std::optional<ScriptedDaemon> daemon;
    if (c.listening) {
      daemon.emplace(io, socketPath(), ScriptedDaemon::Answer::reply,
                     R"({"ok":true,"reason":"enabled","disableSleepActive":true})");
    }
    EXPECT_EQ(systemdUnitStatus(dir + "/root"), c.unit);
    PowerDaemonClient client(options());
    EXPECT_EQ(await(client.ensureRegistered()), c.status);
    auto run = runPowerDaemon(options());
    EXPECT_EQ(await(run(DisableSleepAction::enable())), c.state);
    // Each ensureRegistered probes the socket once; the enable call is one more.
    if (daemon) {
      ASSERT_TRUE(runUntil(io, [&] { return daemon->connections() >= c.connections; }));
      EXPECT_EQ(daemon->connections(), c.connections);
      EXPECT_EQ(daemon->requests().size(), c.connections ? 1u : 0u);
    }
    daemon.reset();
    fs::remove(socketPath());
  }
}

TEST(DisableSleepStateFor, MapsSnapshotsAsThePowerManagerStoresThem) {
  struct Case {
    PowerDaemonSnapshot snapshot;
    DisableSleepState state;
  } cases[] = {
      {{true, true, "enabled"}, DisableSleepState::enabled},
      {{true, false, "status"}, DisableSleepState::disabled},
      {{false, false, "helper_requires_approval"}, DisableSleepState::requiresApproval},
      {{false, false, "helper_not_found"}, DisableSleepState::unavailable},
      {{false, false, "helper_unavailable"}, DisableSleepState::unavailable},
      {{false, false, "helper_xpc_timeout"}, DisableSleepState::error},
      {{false, true, "helper_disable_not_confirmed"}, DisableSleepState::error},
      {{false, false, "on_battery"}, DisableSleepState::error},
  };
  for (const Case& c : cases) EXPECT_EQ(disableSleepStateFor(c.snapshot), c.state) << c.snapshot.reason;
}

TEST_F(PowerDaemonClientTest, PowerManagerReportsRegistrationProblemsWithoutAskingTheDaemon) {
  struct Case {
    bool installed;
    std::string reason;
  } cases[] = {{true, "helper_requires_approval"}, {false, "helper_unavailable"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    fs::remove_all(dir + "/root");
    if (c.installed) installUnit(false);
    ScriptedDaemon daemon(io, socketPath(), ScriptedDaemon::Answer::reply,
                          R"({"ok":true,"reason":"enabled","disableSleepActive":true})");
    FakeAssertions assertions;
    PowerManagerOptions o;
    o.createAssertion = assertions.create();
    o.releaseAssertion = assertions.release();
    o.runDisableSleep = runPowerDaemon(options());
    o.diag = [](std::string_view) {};
    auto manager = PowerManager::create(io.get_executor(), nullptr, std::move(o));
    manager->setDesiredMode(KeepAwakeMode::alwaysReady);
    manager->updateTelemetry({PowerSource::ac, 90, true});
    ASSERT_TRUE(runUntil(io, [&] { return manager->status().effectiveReason == c.reason; }))
        << manager->status().effectiveReason;
    EXPECT_EQ(manager->status().effectiveMode, KeepAwakeMode::off);
    for (const auto& r : daemon.requests()) EXPECT_NE(r, R"({"op":"enable"})");
    fs::remove(socketPath());
  }
}

// The real daemon against a fake logind, driven by the power manager through the client.
TEST_F(PowerDaemonClientTest, AlwaysReadyThroughTheRealDaemon) {
  tarn::testing::LogindMock logind;
  auto started = logind.start();
  if (started == tarn::testing::LogindMock::Started::missing) GTEST_SKIP() << "python3-dbusmock or dbus-daemon missing";
  ASSERT_EQ(started, tarn::testing::LogindMock::Started::ok);
  tarn::testing::PowerFolder folder(dir + "/sys");
  tarn::testing::DaemonProcess daemon;
  ASSERT_TRUE(daemon.start({{"OSTREL_POWER_SOCKET", socketPath()},
                            {"OSTREL_POWER_SOCKET_GROUP", std::to_string(getgid())},
                            {"OSTREL_AGENT_CODE_REQUIREMENT", fmt::format("uid={}", getuid())},
                            {"OSTREL_POWER_BOOT_GRACE_SECONDS", "3600"},
                            {"OSTREL_POWER_MONITOR_INTERVAL_SECONDS", "0"},
                            {"OSTREL_POWER_SUPPLY_DIR", folder.supply()},
                            {"OSTREL_THERMAL_DIR", folder.thermal()}}))
      << daemon.log();
  installUnit(true);

  FakeAssertions assertions;
  PowerManagerOptions o;
  o.createAssertion = assertions.create();
  o.releaseAssertion = assertions.release();
  o.runDisableSleep = runPowerDaemon(options());
  o.diag = [](std::string_view) {};
  auto manager = PowerManager::create(io.get_executor(), nullptr, std::move(o));
  manager->start();
  manager->setDesiredMode(KeepAwakeMode::alwaysReady);
  manager->updateTelemetry({PowerSource::ac, 90, true});
  ASSERT_TRUE(runUntil(io, [&] { return manager->status().effectiveMode == KeepAwakeMode::alwaysReady; }, 10s))
      << manager->status().effectiveReason << "\n" << daemon.log();
  EXPECT_TRUE(manager->status().disableSleepActive);
  EXPECT_EQ(tarn::testing::LogindMock::lidInhibitors(), 1);

  folder.setAC(false);
  manager->updateTelemetry({PowerSource::battery, 89, false});
  EXPECT_EQ(manager->status().effectiveMode, KeepAwakeMode::off);
  EXPECT_EQ(manager->status().effectiveReason, "on_battery");
  ASSERT_TRUE(runUntil(io, [&] { return !manager->status().disableSleepActive; }, 10s)) << daemon.log();
  EXPECT_TRUE(daemon.waitForLine("disable initiator=agent request reason=agent_disabled result=true"));
  EXPECT_TRUE(tarn::testing::LogindMock::waitForLidInhibitors(0));
}

}  // namespace
}  // namespace tarn::agent
