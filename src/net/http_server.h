#pragma once
// The coordinator's HTTP/1.1 + WebSocket server on a shared io_context.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "net/router.h"

namespace tarn::net {

struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(10)};
};

class HttpServer {
 public:
  HttpServer(asio::io_context& io, Router router, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds "host:port" ("[v6]:port"; empty host = all interfaces). Error text on failure.
  [[nodiscard]] Result<> listen(const std::string& address);
  // The bound port (useful with port 0).
  unsigned short port() const;
  // Starts accepting on the io_context.
  void start();
  // Stops accepting, waits up to `deadline` for in-flight ordinary requests (upgraded
  // WebSockets are not waited for), then calls `done` (true when everything finished).
  void shutdown(std::chrono::milliseconds deadline, std::function<void(bool)> done);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarn::net
