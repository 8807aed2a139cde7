#pragma once
// The coordinator's HTTP/1.1 + WebSocket server on a shared io_context.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "net/router.h"
#include "net/server_tls.h"

namespace tarn::net {

// What one client may make the server hold or wait for. Tests shorten them.
struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(10)};
  // Request line and header fields together, and a chunked body's trailer; beyond: 431.
  std::size_t headerLimit = 32 * 1024;
  // Bytes a connection buffers ahead of the parser, which bounds a chunk-size line with
  // its extensions and each trailer field; beyond: 431.
  std::size_t connectionBufferLimit = 48 * 1024;
  // One request body; beyond: 413. Every API request fits in a small fraction of it.
  std::size_t bodyLimit = 4 * 1024 * 1024;
  // The whole body must arrive within this time once the headers are in.
  std::chrono::milliseconds bodyReadTimeout{std::chrono::seconds(30)};
  // All request bodies being read or handled at once; a body beyond it gets 503.
  std::size_t bodiesInFlightLimit = 64 * 1024 * 1024;
  // A WebSocket that sends nothing, not even a pong to our ping, for this long is closed.
  std::chrono::milliseconds wsIdleTimeout{std::chrono::seconds(60)};
  // How long the WebSocket opening or closing handshake may take before the socket drops.
  std::chrono::milliseconds wsHandshakeTimeout{std::chrono::seconds(5)};
  // When set, a connection whose first byte opens a TLS handshake speaks TLS with this
  // identity; plain HTTP keeps working on the same port.
  std::shared_ptr<ServerTls> tls;
  // How long a TLS handshake may take from its first byte.
  std::chrono::milliseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
  // Accepted connections are spread over these loops in turn, each staying on its own.
  // Each loop must be run by one thread only: its connections then need no strand.
  // Empty: they run on strands of the server's io_context.
  std::vector<asio::io_context*> connectionLoops;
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
