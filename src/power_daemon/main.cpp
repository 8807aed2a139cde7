// OstrelPowerDaemon: run as root by systemd (ostrel-power.service). Its settings come from
// the environment (see power_daemon.h); its log lines go to standard error, where the
// journal picks them up.
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/log.h"
#include "power_daemon/power_daemon.h"

int main() {
  using namespace tarn;
  ::signal(SIGPIPE, SIG_IGN);
  ::umask(0077);
  auto log = [](std::string_view line) { logLine(line); };

  auto settings = power_daemon::settingsFromEnvironment(log);
  if (!settings) {
    logf("power daemon cannot start: {}", settings.error().what());
    return 1;
  }
  boost::asio::io_context io;
  auto operations = power_daemon::liveOperations(settings->powerSupplyRoot, settings->thermalRoot, log);
  std::string path = settings->socketPath;
  auto daemon = power_daemon::PowerDaemon::start(io, std::move(*settings), std::move(operations), log);
  if (!daemon) {
    logf("power daemon cannot start: {}", daemon.error().what());
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    logLine("power daemon stopping");
    (*daemon)->stop();
    io.stop();
  });
  logf("power daemon listening on {}", path);
  io.run();
  // Leaving drops the inhibitor with its descriptor: sleep handling is logind's again.
  return 0;
}
