// Raw bytes from a client, through the HTTP server, the router and the coordinator's
// handlers, as one connection to a real server on loopback. The server runs in this
// process, so anything a request makes it do wrong shows up here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "net/http_server.h"
#include "server/app.h"

namespace {

struct Server {
  Server() {
    std::signal(SIGPIPE, SIG_IGN);
    app = tarn::server::App::NewAppWithStoreSecretsAndRelay("fuzz-token", nullptr, nullptr);
    tarn::net::ServerOptions options;
    // Inputs end with a half-close; nothing needs to wait long.
    options.readHeaderTimeout = std::chrono::seconds(2);
    options.bodyReadTimeout = std::chrono::seconds(2);
    options.wsHandshakeTimeout = std::chrono::seconds(1);
    http = std::make_unique<tarn::net::HttpServer>(io, app->routes(), options);
    if (auto r = http->listen("127.0.0.1:0"); !r) {
      std::fprintf(stderr, "listen: %s\n", r.error().message.c_str());
      std::abort();
    }
    http->start();
    thread = std::thread([this] { io.run(); });
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<tarn::server::App> app;
  std::unique_ptr<tarn::net::HttpServer> http;
  std::thread thread;
};

Server& server() {
  static Server* s = new Server();  // lives for the whole run
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& s = server();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s.http->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[16 * 1024];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  return 0;
}
