#include "net/server_core.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "common/log.h"
#include "net/http_conn.h"
#include "net/http_wire.h"

namespace tarn::net {

using tcp = asio::ip::tcp;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

ServerCore::ServerCore(asio::io_context& io, Router r, ServerOptions o)
    : io(io), router(std::move(r)), options(o), acceptStrand(asio::make_strand(io)) {}

bool ServerCore::isShuttingDown() {
  std::lock_guard lock(mu);
  return shuttingDown;
}

void ServerCore::adjustBusy(bool up) {
  bool idle = false;
  {
    std::lock_guard lock(mu);
    if (up) {
      ++busy;
    } else {
      --busy;
    }
    idle = shuttingDown && busy == 0;
  }
  if (idle) asio::post(acceptStrand, [self = shared_from_this()] { self->fireWaiters(); });
}

void ServerCore::fireWaiters() {
  {
    std::lock_guard lock(mu);
    if (busy != 0) return;
  }
  auto pending = waiters;
  for (auto& w : pending) {
    if (w->fired) continue;
    w->fired = true;
    w->timer->cancel();
    w->done(true);
  }
}

void ServerCore::registerConn(const std::shared_ptr<Conn>& c) {
  bool sd = false;
  {
    std::lock_guard lock(mu);
    conns.emplace(c.get(), c);
    ++busy;
    c->markRegisteredBusy();
    sd = shuttingDown;
  }
  if (sd) asio::post(c->executor(), [c] { c->onShutdown(); });
}

void ServerCore::unregisterConn(Conn* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
}

bool ServerCore::reserveBodyMemory(std::size_t bytes) {
  std::lock_guard lock(mu);
  if (bytes > options.bodiesInFlightLimit - std::min(bodyBytes, options.bodiesInFlightLimit)) {
    return false;
  }
  bodyBytes += bytes;
  return true;
}

void ServerCore::releaseBodyMemory(std::size_t bytes) {
  std::lock_guard lock(mu);
  bodyBytes -= std::min(bytes, bodyBytes);
}

void ServerCore::startAccepting() {
  if (started) return;
  started = true;
  for (auto& acc : acceptors) {
    asio::co_spawn(acceptStrand, acceptLoop(acc), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        logLine(fmt::format("http: accept loop ended: {}", ex.what()));
      } catch (...) {
        logLine("http: accept loop ended");
      }
    });
  }
}

void ServerCore::closeAcceptors() {
  asio::post(acceptStrand, [self = shared_from_this()] {
    for (auto& acc : self->acceptors) {
      boost::system::error_code ignored;
      acc.close(ignored);
    }
  });
}

asio::awaitable<void> ServerCore::acceptLoop(tcp::acceptor& acc) {
  auto self = shared_from_this();
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // A loop of its own is run by one thread, which keeps a connection's handlers in order
    // without a strand; the shared io_context may have several.
    const auto& loops = options.connectionLoops;
    asio::any_io_executor connEx = loops.empty() ? asio::any_io_executor(asio::make_strand(io))
                                                 : asio::any_io_executor(loops[nextLoop++ % loops.size()]->get_executor());
    auto [ec, sock] = co_await acc.async_accept(connEx, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
      if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
      logLine(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(),
                          backoff.count()));
      asio::steady_timer t(acceptStrand, backoff);
      co_await t.async_wait(kTuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    boost::system::error_code epErr;
    auto peer = sock.remote_endpoint(epErr);
    if (epErr) continue;  // gone already
    sock.set_option(tcp::no_delay(true), epErr);
    sock.set_option(asio::socket_base::keep_alive(true), epErr);
    auto conn = std::make_shared<Conn>(self, std::move(sock), formatEndpoint(peer));
    registerConn(conn);
    // One connection's failure is logged and ends that connection only. The handler keeps
    // the connection alive until its coroutine, which may start on another thread, is done.
    asio::co_spawn(conn->executor(), conn->run(), [conn](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        logLine(fmt::format("http: connection ended: {}", ex.what()));
      } catch (...) {
        logLine("http: connection ended");
      }
    });
  }
}

void ServerCore::shutdown(std::chrono::milliseconds deadline, std::function<void(bool)> done) {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(mu);
    shuttingDown = true;
    for (auto& [ptr, weak] : conns) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  auto self = shared_from_this();
  asio::post(acceptStrand, [self, deadline, done = std::move(done)]() mutable {
    for (auto& acc : self->acceptors) {
      boost::system::error_code ignored;
      acc.close(ignored);
    }
    auto w = std::make_shared<Waiter>();
    w->done = std::move(done);
    w->timer = std::make_unique<asio::steady_timer>(self->acceptStrand, deadline);
    self->waiters.push_back(w);
    w->timer->async_wait([self, w](boost::system::error_code ec) {
      if (ec || w->fired) return;
      w->fired = true;
      w->done(false);
    });
    self->fireWaiters();
  });
  for (auto& c : live) {
    asio::post(c->executor(), [c] { c->onShutdown(); });
  }
  // Release the references outside the lock: a Conn unregisters itself when destroyed.
  live.clear();
}

}  // namespace tarn::net
