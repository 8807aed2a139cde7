// TarnwickMacAgent: connects this machine to a coordinator and runs the work it is given.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <signal.h>

#include <cstdio>
#include <string>

#include "agent/exec/shell_environment.h"
#include "agent/base/agent_log.h"
#include "agent/runtime/agent_runtime.h"
#include "agent/runtime/agent_services.h"
#include "agent/runtime/agent_startup.h"
#include "agent/config/runtime_defaults.h"
#include "agent/base/settings_store.h"
#ifdef TARN_HAVE_DESKTOP
#include "agent/desktop/qt/desktop_app.h"
#endif

namespace asio = boost::asio;
using namespace tarn::agent;

int main(int argc, char** argv) {
  EnvironmentMap env = ShellEnvironment::current();
  if (!RuntimeDefaults::useHeadlessAgent(env)) {
#ifdef TARN_HAVE_DESKTOP
    return runDesktopApp(argc, argv, std::move(env));
#else
    (void)argc;
    (void)argv;
    std::fprintf(stderr,
                 "TarnwickMacAgent: only the headless mode is available on this build; "
                 "set TARNWICK_HEADLESS=1 to run it\n");
    return 2;
#endif
  }
  // A coordinator that goes away mid-write must not end the agent.
  ::signal(SIGPIPE, SIG_IGN);

  AgentStartup startup = startAgent(env);
  OstrelLog& log = *startup.log;
  auto settings = startup.settings;

  asio::io_context io(1);
  auto services = std::make_shared<AgentServices>(io.get_executor(), settings, env, log,
                                                 startup.executableDir);
  AgentRuntimeOptions options;
  options.ownThread = true;  // io.run() below is the only thread
  options.trust.pinnedCertSHA256 = RuntimeDefaults::serverCertSHA256(*settings, env);
  if (!options.trust.pinnedCertSHA256.empty()) {
    log.print("coordinator certificate pinned sha256=" + options.trust.pinnedCertSHA256);
  }
  auto runtime = std::make_shared<AgentRuntime>(io.get_executor(), services, std::move(options));
  runtime->setOnStatus([&log](const std::string& status) {
    log.print("[TarnwickMacAgent][headless] status=" + status);
  });

  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer grace(io);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    runtime->stop();
    // The close frame and the stopped process get a moment to leave.
    grace.expires_after(std::chrono::seconds(2));
    grace.async_wait([&](const boost::system::error_code&) { io.stop(); });
  });
  runtime->start();
  io.run();
  return 0;
}
