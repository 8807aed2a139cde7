#include "agent/power/power_daemon_client.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace tarn::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;

namespace {

// A reply is a few hundred bytes; a longer line is not one.
constexpr std::size_t kMaxReply = 64 * 1024;

PowerDaemonSnapshot failed(std::string reason, bool disableSleepActive = false) {
  return {false, disableSleepActive, std::move(reason), std::nullopt};
}

// A socket whose connect or exchange is cut short by closing it when the time is up.
struct TimedSocket {
  TimedSocket(asio::any_io_executor ex, std::chrono::steady_clock::duration limit)
      : socket(std::make_shared<local::socket>(ex)), timedOut(std::make_shared<bool>(false)), timer(ex, limit) {
    timer.async_wait([socket = socket, timedOut = timedOut](const boost::system::error_code& ec) {
      if (ec) return;
      *timedOut = true;
      boost::system::error_code ignored;
      socket->close(ignored);
    });
  }
  ~TimedSocket() {
    timer.cancel();
    boost::system::error_code ignored;
    socket->close(ignored);
  }
  std::shared_ptr<local::socket> socket;
  std::shared_ptr<bool> timedOut;
  asio::steady_timer timer;
};

std::optional<local::endpoint> endpointFor(const std::string& path) {
  try {
    return local::endpoint(path);
  } catch (const std::exception&) {
    return std::nullopt;  // longer than a socket address holds
  }
}

bool daemonAbsent(const boost::system::error_code& ec) {
  return ec == boost::system::errc::no_such_file_or_directory || ec == asio::error::connection_refused;
}

}  // namespace

std::string powerDaemonSocketPath() {
  const char* env = std::getenv("OSTREL_POWER_SOCKET");
  if (env && *env) return env;
  return std::string(kDefaultPowerDaemonSocket);
}

PowerDaemonSnapshot snapshotFromReply(std::string_view line) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(line, ec);
  if (ec || !value.is_object()) return failed("helper_error");
  const boost::json::object& reply = value.as_object();
  PowerDaemonSnapshot out;
  if (auto* v = reply.if_contains("ok"); v && v->is_bool()) out.ok = v->get_bool();
  if (auto* v = reply.if_contains("disableSleepActive"); v && v->is_bool()) out.disableSleepActive = v->get_bool();
  if (auto* v = reply.if_contains("reason"); v && v->is_string()) out.reason = std::string(v->get_string());
  else out.reason = "helper_error";
  if (auto* v = reply.if_contains("lastSafetyReason"); v && v->is_string()) {
    out.lastSafetyReason = std::string(v->get_string());
  }
  return out;
}

DisableSleepState disableSleepStateFor(const PowerDaemonSnapshot& snapshot) {
  if (snapshot.reason == "helper_requires_approval") return DisableSleepState::requiresApproval;
  if (!snapshot.ok) {
    if (snapshot.reason == "helper_unavailable" || snapshot.reason == "helper_not_found") {
      return DisableSleepState::unavailable;
    }
    return DisableSleepState::error;
  }
  return snapshot.disableSleepActive ? DisableSleepState::enabled : DisableSleepState::disabled;
}

ServiceStatus systemdUnitStatus(const std::string& root) {
  fs::path base(root);
  std::string unit(kPowerDaemonUnit);
  std::error_code ec;
  bool installed = false;
  for (const char* dir : {"etc/systemd/system", "run/systemd/system", "usr/local/lib/systemd/system",
                          "usr/lib/systemd/system", "lib/systemd/system"}) {
    installed = installed || fs::exists(base / dir / unit, ec);
  }
  if (!installed) return ServiceStatus::notFound;
  for (fs::directory_iterator it(base / "etc/systemd/system", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".wants") continue;
    std::error_code linkEc;
    if (fs::exists(fs::symlink_status(it->path() / unit, linkEc))) return ServiceStatus::enabled;
  }
  return ServiceStatus::requiresApproval;
}

PowerDaemonClient::PowerDaemonClient(PowerDaemonClientOptions options) : options_(std::move(options)) {
  if (options_.socketPath.empty()) options_.socketPath = powerDaemonSocketPath();
}

asio::awaitable<bool> PowerDaemonClient::socketAnswers() {
  auto endpoint = endpointFor(options_.socketPath);
  if (!endpoint) co_return false;
  auto ex = co_await asio::this_coro::executor;
  TimedSocket conn(ex, options_.timeout);
  boost::system::error_code ec;
  co_await conn.socket->async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && !*conn.timedOut;
}

asio::awaitable<ServiceStatus> PowerDaemonClient::ensureRegistered() {
  ServiceStatus unit = systemdUnitStatus(options_.systemdRoot);
  if (unit != ServiceStatus::enabled) co_return unit;
  auto probe = socketAnswers();
  bool answers = co_await std::move(probe);
  co_return answers ? ServiceStatus::enabled : ServiceStatus::notRegistered;
}

asio::awaitable<PowerDaemonSnapshot> PowerDaemonClient::call(std::string_view op) {
  auto endpoint = endpointFor(options_.socketPath);
  if (!endpoint) co_return failed("helper_unavailable");
  auto ex = co_await asio::this_coro::executor;
  TimedSocket conn(ex, options_.timeout);
  boost::system::error_code ec;
  co_await conn.socket->async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (*conn.timedOut) co_return failed("helper_xpc_timeout");
  // No socket, or nobody listening on it: the daemon is not running.
  if (ec && daemonAbsent(ec)) co_return failed("helper_unavailable");
  if (ec) co_return failed("helper_xpc_rejected");

  std::string request = fmt::format("{{\"op\":\"{}\"}}\n", op);
  co_await asio::async_write(*conn.socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  std::string buffer;
  std::size_t n = 0;
  if (!ec) {
    n = co_await asio::async_read_until(*conn.socket, asio::dynamic_buffer(buffer, kMaxReply), '\n',
                                        asio::redirect_error(asio::use_awaitable, ec));
  }
  if (*conn.timedOut) co_return failed("helper_xpc_timeout");
  // Closed before a reply: the daemon refused us.
  if (ec) co_return failed("helper_xpc_rejected");
  co_return snapshotFromReply(std::string_view(buffer.data(), n - 1));
}

asio::awaitable<PowerDaemonSnapshot> PowerDaemonClient::enable() { return call("enable"); }

asio::awaitable<PowerDaemonSnapshot> PowerDaemonClient::status() { return call("status"); }

asio::awaitable<PowerDaemonSnapshot> PowerDaemonClient::disable(bool unregister) {
  auto reply = call("disable");
  PowerDaemonSnapshot snapshot = co_await std::move(reply);
  if (!unregister || !snapshot.ok) co_return snapshot;
  if (snapshot.disableSleepActive) co_return failed("helper_disable_not_confirmed", true);
  bool unregistered = options_.unregisterService ? options_.unregisterService() : true;
  if (!unregistered) co_return failed("helper_unregister_failed");
  co_return snapshot;
}

namespace {

asio::awaitable<DisableSleepState> runPowerDaemonOnce(PowerDaemonClientOptions options, DisableSleepAction action) {
  PowerDaemonClient client(std::move(options));
  PowerDaemonSnapshot snapshot;
  if (action.kind == DisableSleepAction::Kind::enable) {
    auto registered = client.ensureRegistered();
    ServiceStatus registration = co_await std::move(registered);
    if (registration == ServiceStatus::enabled) {
      auto reply = client.enable();
      snapshot = co_await std::move(reply);
    } else if (registration == ServiceStatus::requiresApproval) {
      snapshot = failed("helper_requires_approval");
    } else if (registration == ServiceStatus::notFound) {
      snapshot = failed("helper_not_found");
    } else {
      snapshot = failed("helper_register_failed");
    }
  } else if (action.kind == DisableSleepAction::Kind::status) {
    auto reply = client.status();
    snapshot = co_await std::move(reply);
  } else {
    auto reply = client.disable(action.unregister);
    snapshot = co_await std::move(reply);
  }
  co_return disableSleepStateFor(snapshot);
}

}  // namespace

RunDisableSleep runPowerDaemon(PowerDaemonClientOptions options) {
  return [options = std::move(options)](DisableSleepAction action) { return runPowerDaemonOnce(options, action); };
}

}  // namespace tarn::agent
