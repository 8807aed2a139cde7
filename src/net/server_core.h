#pragma once
// What the accept loops and the connections share: the route table, the options, the
// listening sockets and the count of requests in flight that shutdown drains. Outlives the
// HttpServer object while connections remain. Internal to src/net.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "net/http_server.h"
#include "net/router.h"

namespace tarn::net {

class Conn;

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(asio::io_context& io, Router r, ServerOptions o);

  asio::io_context& io;
  Router router;
  ServerOptions options;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  std::list<asio::ip::tcp::acceptor> acceptors;  // stable addresses for the accept loops
  unsigned short boundPort = 0;
  std::size_t nextLoop = 0;  // touched on acceptStrand only
  bool started = false;

  struct Waiter {
    std::function<void(bool)> done;
    std::unique_ptr<asio::steady_timer> timer;
    bool fired = false;
  };
  std::vector<std::shared_ptr<Waiter>> waiters;  // touched on acceptStrand only

  std::mutex mu;
  bool shuttingDown = false;
  std::size_t busy = 0;  // connections with a request (or a first request) in progress
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  std::size_t bodyBytes = 0;  // reserved by request bodies being read or handled

  bool isShuttingDown();
  void adjustBusy(bool up);
  // On acceptStrand: reports success to every waiter once nothing is busy.
  void fireWaiters();
  void registerConn(const std::shared_ptr<Conn>& c);
  void unregisterConn(Conn* c);
  // The server-wide budget for request bodies; false when `bytes` more do not fit.
  bool reserveBodyMemory(std::size_t bytes);
  void releaseBodyMemory(std::size_t bytes);
  void startAccepting();
  void closeAcceptors();
  void shutdown(std::chrono::milliseconds deadline, std::function<void(bool)> done);

 private:
  asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acc);
};

}  // namespace tarn::net
