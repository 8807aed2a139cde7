// tarnwick-server: the coordinator phones and agents connect to.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <exception>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/log.h"
#include "net/http_server.h"
#include "net/loop_pool.h"
#include "server/app.h"

namespace {

// Loop threads: as many as cores (2 to 8) unless TARNWICK_SERVER_THREADS says (1 to 8).
unsigned loopThreads() {
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  if (const char* wanted = std::getenv("TARNWICK_SERVER_THREADS"); wanted != nullptr && *wanted != '\0') {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(wanted, wanted + std::strlen(wanted), n);
    if (ec == std::errc{} && *end == '\0' && n >= 1 && n <= 8) return n;
    tarn::logf("server: TARNWICK_SERVER_THREADS={} is not a number from 1 to 8; using {}", wanted, threads);
  }
  return threads;
}

}  // namespace

int main() {
  using namespace tarn;
  using namespace tarn::server;
  std::signal(SIGPIPE, SIG_IGN);

  ServerConfig config = ServerConfig::fromEnvironment();
  auto tlsWanted = tlsSettings(config);
  if (!tlsWanted) {
    logf("server failed: {}", tlsWanted.error().message);
    return 1;
  }
  bool made = false;
  auto tlsOpened = openServerTls(*tlsWanted, made);
  if (!tlsOpened) {
    logf("server failed: {}", tlsOpened.error().message);
    return 1;
  }
  std::shared_ptr<net::ServerTls> tls = *tlsOpened;
  if (made) logf("tls: made a self-signed certificate {} (key {})", tlsWanted->certPath, tlsWanted->keyPath);

  // The loops outlive the App: connections the App still holds wake them as they go.
  net::LoopPool loops(loopThreads());
  boost::asio::io_context& io = loops.main();
  auto app = App::NewApp(config);
  net::ServerOptions serverOptions;
  serverOptions.tls = tls;
  serverOptions.connectionLoops = loops.all();
  net::HttpServer server(io, app->routes(tls, embeddedWebAssets()), serverOptions);
  std::string address = listenAddress(config.host, config.port);

  // "listening" only once the port is ours: a taken port is an error, not a false start.
  if (auto listening = server.listen(address); !listening) {
    logf("server failed: {}", listening.error().message);
    return 1;
  }
  logf("tarnwick-server listening on {}", address);
  if (tls) {
    logf("tls: on (http and https on the same port) certificate={} certSHA256={}", tlsWanted->certPath,
         tls->fingerprint());
  } else {
    logf("tls: off");
  }
  server.start();

  // SIGHUP reads the certificate and key again; new connections get the new pair, open ones
  // keep theirs. A pair that does not load leaves the one in use.
  boost::asio::signal_set hangup(io, SIGHUP);
  std::function<void()> awaitHangup = [&] {
    hangup.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (!tls) {
        logf("tls: SIGHUP: TLS is off, nothing to reload");
      } else if (auto r = tls->reload(); !r) {
        logf("tls: reload failed, keeping certSHA256={}: {}", tls->fingerprint(), r.error().message);
      } else {
        logf("tls: reloaded certificate={} certSHA256={}", tlsWanted->certPath, tls->fingerprint());
      }
      awaitHangup();
    });
  };
  awaitHangup();

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    hangup.cancel();
    server.shutdown(std::chrono::seconds(10), [&](bool) {
      // Upgraded connections are not waited for: stopping the loops ends them.
      loops.stop();
    });
  });

  loops.run();
  app->store->Close();
  return 0;
}
