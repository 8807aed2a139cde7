#include "agent/desktop/qt/desktop_app.h"

#include <QApplication>
#include <QSystemTrayIcon>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "agent/base/agent_log.h"
#include "agent/base/settings_store.h"
#include "agent/config/runtime_defaults.h"
#include "agent/desktop/desktop_paths.h"
#include "agent/desktop/display_check.h"
#include "agent/desktop/local_server_runtime.h"
#include "agent/desktop/login_item.h"
#include "agent/desktop/pairing.h"
#include "agent/desktop/qt/tray_view.h"
#include "agent/desktop/runtime_control.h"
#include "agent/desktop/status_controller.h"
#include "agent/runtime/agent_runtime.h"
#include "agent/runtime/agent_services.h"
#include "agent/runtime/agent_startup.h"
#include "platform/sleep_watch.h"

namespace asio = boost::asio;

namespace tarn::agent {

namespace {

// Feeds logind's sleep and wake signals to the controller, on the agent's loop. The wait
// in flight owns the watcher, so it ends with the loop.
struct SleepWatcher : std::enable_shared_from_this<SleepWatcher> {
  SleepWatcher(asio::any_io_executor ex, std::unique_ptr<platform::SleepWatch> w,
               std::weak_ptr<AgentStatusController> c)
      : watch(std::move(w)), fd(ex), controller(std::move(c)) {}
  std::unique_ptr<platform::SleepWatch> watch;
  asio::posix::stream_descriptor fd;
  std::weak_ptr<AgentStatusController> controller;

  void arm() {
    fd.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      bool open = self->watch->dispatch([&self](bool sleeping) {
        auto c = self->controller.lock();
        if (!c) return;
        if (sleeping) c->willSleep();
        else c->didWake();
      });
      if (open) self->arm();
    });
  }
};

void watchSleep(asio::any_io_executor ex, OstrelLog& log, std::weak_ptr<AgentStatusController> controller) {
  auto watch = platform::SleepWatch::open();
  if (!watch) {
    log.write("Sleep and wake notifications unavailable: " + watch.error().message);
    return;
  }
  auto watcher = std::make_shared<SleepWatcher>(ex, std::move(*watch), std::move(controller));
  boost::system::error_code ec;
  watcher->fd.assign(::dup(watcher->watch->fd()), ec);
  if (ec) {
    log.write("Sleep and wake notifications unavailable: " + ec.message());
    return;
  }
  watcher->arm();
}

}  // namespace

int runDesktopApp(int argc, char** argv, EnvironmentMap env) {
  if (!displayAvailable(env)) {
    std::fprintf(stderr, "%s\n", kNoDisplayMessage);
    return 2;
  }
  // A coordinator that goes away mid-write must not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  AgentStartup startup = startAgent(env);
  OstrelLog& log = *startup.log;
  auto settings = startup.settings;
  const std::string& executable = startup.executable;

  QApplication app(argc, argv);
  QApplication::setApplicationName("Ostrel");
  // The tray is the application; closing the pairing panel must not end it.
  QApplication::setQuitOnLastWindowClosed(false);

  // The agent's loop: the runtime, the local coordinator and the controller live here.
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  std::shared_ptr<AgentStatusController> controller;
  std::weak_ptr<AgentStatusController> weakController;

  AgentServicesOptions serviceOptions;
  serviceOptions.power.statusObserver = [&io, &weakController](const KeepAwakeStatus&) {
    asio::post(io, [&weakController] {
      if (auto c = weakController.lock()) c->powerStatusChanged();
    });
  };
  std::string executableDir = startup.executableDir;
  auto services = std::make_shared<AgentServices>(io.get_executor(), settings, env, log, executableDir,
                                                  std::move(serviceOptions));
  AgentRuntimeOptions runtimeOptions;
  runtimeOptions.ownThread = true;  // agentThread below is the only one to run io
  runtimeOptions.trust.pinnedCertSHA256 = RuntimeDefaults::serverCertSHA256(*settings, env);
  auto runtime = std::make_shared<AgentRuntime>(io.get_executor(), services, runtimeOptions);
  runtime->setOnStatus([&io, &weakController](const std::string& text) {
    asio::post(io, [&weakController, text] {
      if (auto c = weakController.lock()) c->runtimeStatus(text);
    });
  });

  LocalServerOptions serverOptions;
  serverOptions.environment = env;
  serverOptions.executablePath = executable;
  serverOptions.repoRoot = RuntimeDefaults::defaultRepoRoot(executable);
  serverOptions.workingDirectory = localServerWorkingDirectory(env);
  serverOptions.installedServerPath = installedServerPath();
  serverOptions.requireTLS = settings->integer("requireTLS").value_or(0) != 0;
  auto server = std::make_shared<LocalServerRuntime>(io.get_executor(), log, serverOptions);

  bool tray = QSystemTrayIcon::isSystemTrayAvailable();
  log.write(tray ? "Status item shown in the system tray" : "No system tray: the menu is shown in a window");
  QtDesktopView view(io.get_executor(), tray);

  StatusControllerPorts ports;
  ports.runtime = std::make_shared<DesktopRuntimeControl>(io.get_executor(), runtime, services,
                                                          runtimeOptions.trust);
  ports.server = server;
  ports.pairingPayload = [settings, env, &log] { return currentPairingPayload(*settings, env, log); };
  ports.pairingDetails = [settings, &log](const std::optional<PairingPayload>& payload) {
    return pairingDetails(payload, *settings, log);
  };
  ports.setOpenAtLogin = [env, executable](bool enabled) { return setOpenAtLogin(enabled, env, executable); };
  ports.exitProcess = [](int status) {
    std::fflush(nullptr);
    ::_exit(status);
  };
  StatusControllerOptions controllerOptions;
  controllerOptions.storePageURL = TARN_STORE_PAGE_URL;
  if (serverOptions.requireTLS) controllerOptions.lanSuffix = " (TLS)";
  controller = std::make_shared<AgentStatusController>(io.get_executor(), *settings, env, log, view, std::move(ports),
                                                       controllerOptions);
  weakController = controller;
  view.setController(controller);
  view.show();

  watchSleep(io.get_executor(), log, controller);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    log.write("Application should terminate");
    asio::co_spawn(io, controller->shutdownForTermination(), [](std::exception_ptr) {
      QMetaObject::invokeMethod(qApp, [] { QApplication::quit(); }, Qt::QueuedConnection);
    });
  });
  asio::post(io, [controller] { controller->launch(); });

  std::thread agentThread([&io] { io.run(); });
  int status = app.exec();

  log.write("Application will terminate");
  // The same shutdown when the session ended the app; a second run does nothing new.
  std::promise<void> stopped;
  asio::co_spawn(io, controller->shutdownForTermination(), [&stopped](std::exception_ptr) { stopped.set_value(); });
  stopped.get_future().wait_for(std::chrono::seconds(10));
  work.reset();
  io.stop();
  agentThread.join();
  return status;
}

}  // namespace tarn::agent
