#include "power_daemon/power_daemon.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "platform/power_supply.h"
#include "platform/sleep_inhibitor.h"

namespace tarn::power_daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kInhibitWhat = "sleep:handle-lid-switch";
constexpr std::string_view kInhibitWho = "OstrelPowerDaemon";
constexpr std::string_view kInhibitWhy = "Always Ready: the agent keeps this machine awake with its lid closed";
// A request is a few dozen bytes; anything longer is not one.
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxConnections = 16;

Clock::duration toClock(Seconds s) { return std::chrono::duration_cast<Clock::duration>(s); }

// The credentials the kernel took when the client connected: pid, effective uid and gid,
// and the supplementary groups where the kernel reports them.
PeerCredentials connectedPeer(int fd) {
  PeerCredentials peer;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return peer;
  peer = {cred.pid, cred.uid, cred.gid, std::nullopt};
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      peer.groups = std::move(groups);
      break;
    }
    if (errno != ERANGE) break;  // the size needed is in `size`
    groups.resize(size / sizeof(gid_t));
  }
  return peer;
}

enum class Received { data, again, closed };

// Appends at most `room` bytes that one writer sent and sets `writer` to its credentials.
// Descriptors a client passes along are closed unread.
Received receive(int fd, std::string& buffer, std::size_t room, std::optional<ucred>& writer) {
  char data[kMaxLine];
  iovec iov{data, std::min(room, sizeof data)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Received::again : Received::closed;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred u{};
      std::memcpy(&u, CMSG_DATA(c), sizeof u);
      writer = u;
    } else if (c->cmsg_type == SCM_RIGHTS) {
      std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        ::close(passed);
      }
    }
  }
  if (n == 0) return Received::closed;
  buffer.append(data, static_cast<std::size_t>(n));
  return Received::data;
}

bool listsOurs(const std::vector<platform::InhibitorEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const platform::InhibitorEntry& e) {
    return e.who == kInhibitWho && e.mode == "block" && e.what.find("handle-lid-switch") != std::string::npos;
  });
}

}  // namespace

PowerDaemonOperations liveOperations(std::string powerSupplyRoot, std::string thermalRoot,
                                     std::function<void(std::string_view)> log) {
  auto held = std::make_shared<std::optional<platform::SleepInhibitor>>();
  auto active = [held] {
    if (!*held || !(*held)->held()) return false;
    auto entries = platform::listInhibitors();
    return entries && listsOurs(*entries);
  };
  PowerDaemonOperations ops;
  ops.setDisableSleep = [held, active, log](bool on) {
    if (!on) {
      held->reset();
      return true;
    }
    if (active()) return true;
    // Held but no longer listed (logind restarted): take a fresh one.
    held->reset();
    auto taken = platform::SleepInhibitor::takeFor(std::string(kInhibitWhat), std::string(kInhibitWho),
                                                   std::string(kInhibitWhy));
    if (!taken) {
      if (log) log(fmt::format("logind inhibitor error={}", taken.error().what()));
      return false;
    }
    *held = std::move(*taken);
    return true;
  };
  ops.disableSleepActive = active;
  ops.isOnAC = [powerSupplyRoot] {
    return platform::readPowerSupply(powerSupplyRoot).source == platform::PowerSupplyReading::Source::ac;
  };
  ops.thermalState = [thermalRoot] { return platform::readThermalLevel(thermalRoot); };
  return ops;
}

Result<PowerDaemonSettings> settingsFromEnvironment(std::function<void(std::string_view)> log) {
  PowerDaemonSettings s;
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  auto seconds = [&](const char* name, bool zeroAllowed) -> Result<std::optional<Seconds>> {
    auto text = env(name);
    if (!text) return std::optional<Seconds>();
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text->c_str(), &end);
    if (text->empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value < 0 ||
        (value == 0 && !zeroAllowed)) {
      return fail(fmt::format("{} must be a positive number of seconds", name));
    }
    return std::optional<Seconds>(Seconds(value));
  };

  if (auto path = env("OSTREL_POWER_SOCKET")) {
    if (path->empty() || !path->starts_with('/')) return fail("OSTREL_POWER_SOCKET must be an absolute path");
    s.socketPath = *path;
  }
  std::string group = env("OSTREL_POWER_SOCKET_GROUP").value_or("ostrel");
  s.socketGroup = groupID(group);
  if (!s.socketGroup && log) log(fmt::format("socket group {:?} does not exist: only root may connect", group));
  s.requirement = env("OSTREL_AGENT_CODE_REQUIREMENT");

  struct Field {
    const char* name;
    Seconds* target;
  } fields[] = {{"OSTREL_POWER_BOOT_GRACE_SECONDS", &s.bootGrace},
                {"OSTREL_POWER_DISCONNECT_GRACE_SECONDS", &s.disconnectGrace},
                {"OSTREL_POWER_HEARTBEAT_TIMEOUT_SECONDS", &s.heartbeatTimeout},
                {"OSTREL_POWER_IDLE_TIMEOUT_SECONDS", &s.idleTimeout}};
  for (const Field& f : fields) {
    auto value = seconds(f.name, false);
    if (!value) return std::unexpected(value.error());
    if (*value) *f.target = **value;
  }
  auto monitor = seconds("OSTREL_POWER_MONITOR_INTERVAL_SECONDS", true);
  if (!monitor) return std::unexpected(monitor.error());
  if (*monitor) {
    if (**monitor == Seconds(0)) s.monitorInterval.reset();
    else s.monitorInterval = **monitor;
  }
  if (auto dir = env("OSTREL_POWER_SUPPLY_DIR")) s.powerSupplyRoot = *dir;
  if (auto dir = env("OSTREL_THERMAL_DIR")) s.thermalRoot = *dir;
  return s;
}

struct PowerDaemon::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, PowerDaemonSettings settings, PowerDaemonOperations ops, Log log)
      : io(io),
        settings(std::move(settings)),
        ops(std::move(ops)),
        log(std::move(log)),
        acceptor(io),
        startedAt(Clock::now()),
        bootDeadline(startedAt + toClock(this->settings.bootGrace)),
        bootTimer(io),
        monitorTimer(io) {}

  asio::io_context& io;
  PowerDaemonSettings settings;
  PowerDaemonOperations ops;
  Log log;
  std::optional<PeerRequirement> requirement;
  local::acceptor acceptor;

  Clock::time_point startedAt;
  Clock::time_point bootDeadline;
  std::optional<Clock::time_point> lastAgentSeenAt;
  std::optional<Clock::time_point> lastAlwaysReadyEnableAt;
  std::optional<Clock::time_point> lastAgentDisableAt;
  std::optional<std::string> lastSafetyEvent;
  std::optional<std::string> lastSafetyReason;
  std::shared_ptr<asio::steady_timer> disconnectWorkItem;
  std::uint64_t disconnectGeneration = 0;
  asio::steady_timer bootTimer;
  asio::steady_timer monitorTimer;
  std::set<std::shared_ptr<local::socket>> connections;
  bool stopped = false;

  void say(std::string_view line) const {
    if (log) log(line);
  }

  Result<void> listen() {
    fs::path path(settings.socketPath);
    fs::path dir = path.parent_path();
    std::error_code fec;
    if (!dir.empty() && !fs::exists(dir, fec)) {
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
      }
      if (settings.socketGroup) {
        if (::chown(dir.c_str(), static_cast<uid_t>(-1), *settings.socketGroup) != 0 || ::chmod(dir.c_str(), 0750) != 0) {
          return fail(fmt::format("cannot hand {} to its group: {}", dir.string(), std::strerror(errno)));
        }
      }
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return fail(fmt::format("{} exists and is not a socket", path.string()));
      ::unlink(path.c_str());  // left over from an earlier run
    }

    boost::system::error_code ec;
    acceptor.open(local(), ec);
    if (!ec) acceptor.bind(local::endpoint(path.string()), ec);
    // Before listen, so that every write, even one made before its connection is
    // accepted, carries its writer's credentials.
    int on = 1;
    if (!ec && ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      ec.assign(errno, boost::system::system_category());
    }
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("cannot listen on {}: {}", path.string(), ec.message()));
    int rc = settings.socketGroup ? ::chown(path.c_str(), static_cast<uid_t>(-1), *settings.socketGroup) : 0;
    if (rc == 0) rc = ::chmod(path.c_str(), settings.socketGroup ? 0660 : 0600);
    if (rc != 0) return fail(fmt::format("cannot set the access of {}: {}", path.string(), std::strerror(errno)));
    return {};
  }

  // clientMatchesRequirement: every refusal is logged with the peer's pid only.
  bool clientMatchesRequirement(const PeerCredentials& peer) const {
    if (requirement) {
      PeerCheck check = requirement->check(peer, settings.procRoot);
      if (check.accepted()) return true;
      if (check.outcome == PeerCheck::Outcome::lookupFailed) {
        say(fmt::format("client rejected: signing requirement failed pid={} lookupStatus={}", peer.pid, check.status));
      } else {
        say(fmt::format("client rejected: signing requirement failed pid={} checkStatus={}", peer.pid, check.status));
      }
    }
    say(fmt::format("client rejected: signing requirement failed pid={}", peer.pid));
    return false;
  }

  boost::json::object reply(bool ok, std::string_view reason) const {
    boost::json::object out;
    out["ok"] = ok;
    out["reason"] = reason;
    out["disableSleepActive"] = ops.disableSleepActive();
    out["uptimeSeconds"] =
        static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - startedAt).count());
    out["powerSource"] = ops.isOnAC() ? "ac" : "battery";
    if (lastSafetyEvent) out["lastSafetyEvent"] = *lastSafetyEvent;
    if (lastSafetyReason) out["lastSafetyReason"] = *lastSafetyReason;
    return out;
  }

  void feedDisconnectWatchdog() {
    ++disconnectGeneration;
    if (disconnectWorkItem) {
      disconnectWorkItem->cancel();
      disconnectWorkItem.reset();
    }
  }

  bool disable(std::string_view reason, std::string_view initiator) {
    bool result = ops.setDisableSleep(false);
    lastSafetyEvent = std::string(initiator);
    lastSafetyReason = std::string(reason);
    say(fmt::format("disable initiator={} reason={} result={}", initiator, reason, result));
    return result;
  }

  boost::json::object enable() {
    lastAgentSeenAt = Clock::now();
    feedDisconnectWatchdog();
    if (!ops.isOnAC()) {
      disable("on_battery", "battery guard");
      return reply(false, "on_battery");
    }
    bool result = ops.setDisableSleep(true);
    if (result) lastAlwaysReadyEnableAt = Clock::now();
    say(fmt::format("enable initiator=agent request result={}", result));
    return reply(result, result ? "enabled" : "pmset_failed");
  }

  boost::json::object disableFromAgent() {
    lastAgentSeenAt = lastAgentDisableAt = Clock::now();
    bool result = disable("agent_disabled", "agent request");
    return reply(result, result ? "disabled" : "pmset_failed");
  }

  boost::json::object heartbeatStatus() {
    lastAgentSeenAt = Clock::now();
    feedDisconnectWatchdog();
    return reply(true, "status");
  }

  boost::json::object handleLine(std::string_view line) {
    boost::system::error_code ec;
    boost::json::value request = boost::json::parse(line, ec);
    const boost::json::string* op = nullptr;
    if (!ec && request.is_object()) {
      if (auto* v = request.as_object().if_contains("op")) op = v->if_string();
    }
    if (op && *op == "enable") return enable();
    if (op && *op == "disable") return disableFromAgent();
    if (op && *op == "status") return heartbeatStatus();
    return boost::json::object{{"ok", false}, {"reason", "bad_request"}};
  }

  void noteConnectionInvalidated() {
    feedDisconnectWatchdog();
    std::uint64_t generation = disconnectGeneration;
    auto timer = std::make_shared<asio::steady_timer>(io, toClock(settings.disconnectGrace));
    disconnectWorkItem = timer;
    std::weak_ptr<Impl> weak = weak_from_this();
    timer->async_wait([weak, generation](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->stopped || self->disconnectGeneration != generation) return;
      self->disconnectWorkItem.reset();
      self->disable("agent_disconnected", "watchdog");
    });
  }

  void scheduleBootReconcile() {
    bootTimer.expires_at(bootDeadline);
    std::weak_ptr<Impl> weak = weak_from_this();
    bootTimer.async_wait([weak](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->stopped) return;
      auto outside = [&](const std::optional<Clock::time_point>& t) { return !t || *t > self->bootDeadline; };
      if (outside(self->lastAlwaysReadyEnableAt) && outside(self->lastAgentDisableAt)) {
        self->disable("boot_no_agent_confirmation", "boot reconcile");
      }
    });
  }

  void armMonitor() {
    if (!settings.monitorInterval || stopped) return;
    monitorTimer.expires_after(toClock(*settings.monitorInterval));
    std::weak_ptr<Impl> weak = weak_from_this();
    monitorTimer.async_wait([weak](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->stopped) return;
      self->monitorTick();
      self->armMonitor();
    });
  }

  void monitorTick() {
    if (ops.disableSleepActive() && !ops.isOnAC()) {
      disable("on_battery", "battery guard");
      return;
    }
    if (ops.disableSleepActive() && ops.thermalState() == 3) {
      disable("thermal", "thermal guard");
      return;
    }
    if (ops.disableSleepActive() && lastAgentSeenAt &&
        Clock::now() - *lastAgentSeenAt > toClock(settings.heartbeatTimeout)) {
      disable("heartbeat_missed", "watchdog");
    }
  }

  // Each read is judged by the process that wrote it, as the kernel stamped it: with
  // SO_PASSCRED on, every write carries SCM_CREDENTIALS (pid, uid, gid of the writer at
  // that moment) and a read never joins bytes of two writers. The pid taken at connect only
  // names who connected; looking it up again later says nothing about who is writing now
  // (a child that kept the socket, or a process it was passed to). So the writer must be
  // the connecting process itself, and its uid and gid as of the write must still meet
  // the requirement. Supplementary groups are the ones the socket reported at connect:
  // only a privileged process can change its own.
  bool writerMayWrite(const PeerCredentials& connected, const std::optional<ucred>& writer) const {
    pid_t pid = writer ? writer->pid : -1;
    if (!writer || writer->pid != connected.pid) {
      say(fmt::format("client rejected: written by another process pid={} connectionPid={}", pid, connected.pid));
      say(fmt::format("client rejected: signing requirement failed pid={}", pid));
      return false;
    }
    return clientMatchesRequirement({writer->pid, writer->uid, writer->gid, connected.groups});
  }

  static asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self) {
    for (;;) {
      boost::system::error_code ec;
      local::socket socket = co_await self->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (self->stopped) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors or similar: let a moment pass instead of spinning.
        asio::steady_timer pause(self->io, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      PeerCredentials peer = connectedPeer(socket.native_handle());
      if (!self->clientMatchesRequirement(peer)) {
        socket.close(ec);
        continue;
      }
      if (self->connections.size() >= kMaxConnections) {
        self->say(fmt::format("client rejected: too many connections pid={}", peer.pid));
        socket.close(ec);
        continue;
      }
      self->say(fmt::format("connection accepted pid={}", peer.pid));
      auto shared = std::make_shared<local::socket>(std::move(socket));
      self->connections.insert(shared);
      auto served = serve(self, shared, peer);
      asio::co_spawn(self->io, std::move(served), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<local::socket> socket,
                                     PeerCredentials peer) {
    std::string buffer;
    asio::steady_timer deadline(self->io);
    for (;;) {
      // One limit covers waiting for the next request, reading it and writing its answer: a
      // client that says nothing, drips bytes or never reads its answers gives its slot up.
      deadline.expires_after(toClock(self->settings.idleTimeout));
      deadline.async_wait([socket](const boost::system::error_code& ec) {
        boost::system::error_code ignored;
        if (!ec) socket->close(ignored);
      });
      std::size_t lineEnd = std::string::npos;
      bool ended = false;
      while ((lineEnd = buffer.find('\n')) == std::string::npos && buffer.size() < kMaxLine) {
        boost::system::error_code ec;
        co_await socket->async_wait(local::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || self->stopped || !socket->is_open()) {
          ended = true;
          break;
        }
        std::optional<ucred> writer;
        Received got = receive(socket->native_handle(), buffer, kMaxLine - buffer.size(), writer);
        if (got == Received::again) continue;
        if (got == Received::closed || !self->writerMayWrite(peer, writer)) {
          ended = true;
          break;
        }
      }
      if (ended || self->stopped) break;
      boost::json::object answer;
      bool last = false;
      if (lineEnd == std::string::npos) {
        answer = {{"ok", false}, {"reason", "bad_request"}};
        last = true;  // no way to find where the next request starts
      } else {
        std::string_view line(buffer.data(), lineEnd);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        try {
          answer = self->handleLine(line);
        } catch (const std::exception&) {
          answer = {{"ok", false}, {"reason", "bad_request"}};
        }
        buffer.erase(0, lineEnd + 1);
      }
      std::string out = boost::json::serialize(answer);
      out.push_back('\n');
      boost::system::error_code ec;
      co_await asio::async_write(*socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      deadline.cancel();
      if (ec || last || self->stopped) break;
    }
    boost::system::error_code ignored;
    socket->close(ignored);
    self->connections.erase(socket);
    if (self->stopped) co_return;
    self->say(fmt::format("connection invalidated pid={}", peer.pid));
    self->noteConnectionInvalidated();
  }
};

Result<std::shared_ptr<PowerDaemon>> PowerDaemon::start(asio::io_context& io, PowerDaemonSettings settings,
                                                        PowerDaemonOperations operations, Log log) {
  auto impl = std::make_shared<Impl>(io, std::move(settings), std::move(operations), std::move(log));
  if (!impl->settings.requirement) {
    impl->say("no client requirement set (OSTREL_AGENT_CODE_REQUIREMENT): every client is refused");
  } else if (auto parsed = PeerRequirement::parse(*impl->settings.requirement)) {
    impl->requirement = std::move(*parsed);
  } else {
    impl->say(fmt::format("invalid code signing requirement status={} error={}", -EINVAL, parsed.error().what()));
  }
  auto listening = impl->listen();
  if (!listening) return std::unexpected(listening.error());
  impl->scheduleBootReconcile();
  impl->armMonitor();
  asio::co_spawn(io, Impl::acceptLoop(impl), asio::detached);
  return std::shared_ptr<PowerDaemon>(new PowerDaemon(impl));
}

PowerDaemon::~PowerDaemon() { stop(); }

void PowerDaemon::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  impl_->bootTimer.cancel();
  impl_->monitorTimer.cancel();
  if (impl_->disconnectWorkItem) impl_->disconnectWorkItem->cancel();
  for (const auto& socket : impl_->connections) socket->close(ec);
  ::unlink(impl_->settings.socketPath.c_str());
}

}  // namespace tarn::power_daemon
