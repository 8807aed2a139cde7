#include "net/ws_session.h"

#include "net/idle_watch.h"
#include "net/ws_liveness.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <vector>

namespace tarn::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Found by argument-dependent lookup when a WebSocket on a connection closes: the socket is
// closed once the close time-out passes, whether or not the peer ended its side (or, over
// TLS, answered our close_notify).
template <class Handler>
void async_teardown(beast::role_type role, ConnStream& stream, Handler&& handler) {
  auto timer = std::make_shared<asio::steady_timer>(stream.get_executor(),
                                                    stream.rate_policy().closeTimeout);
  auto& socket = stream.socket();
  timer->async_wait([&socket, timer](beast::error_code ec) {
    if (ec) return;
    beast::error_code ignored;
    socket.close(ignored);
  });
  auto ex = asio::get_associated_executor(handler, stream.get_executor());
  auto done = asio::bind_executor(
      ex, [timer, &socket, h = std::forward<Handler>(handler)](beast::error_code ec) mutable {
        timer->cancel();
        beast::error_code ignored;
        socket.close(ignored);
        std::move(h)(ec);
      });
  if (stream.isTls()) {
    stream.tls().async_shutdown(std::move(done));
  } else {
    websocket::async_teardown(role, socket, std::move(done));
  }
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// All stream work runs on the connection's executor (its one-thread loop, or a strand of a
// shared io_context); writers take turns so frames never interleave. A caller already there
// (the connection's own handler) works on the stream directly; others hop over in a
// coroutine of their own.
class WsSession final : public WebSocket, public std::enable_shared_from_this<WsSession> {
 public:
  explicit WsSession(ConnStream&& s)
      : ws_(std::move(s)), ex_(ws_.get_executor()), idleWatch_(ex_) {}

  websocket::stream<ConnStream>& stream() { return ws_; }

  // The operations are named locals: GCC 12 mishandles temporaries with destructors inside
  // a co_await expression.
  asio::awaitable<std::optional<WsMessage>> read() override {
    auto self = shared_from_this();
    auto caller = co_await asio::this_coro::executor;
    if (caller == ex_) {
      auto op = self->readHere();
      co_return co_await std::move(op);
    }
    auto op = [self]() { return self->readHere(); };
    co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<bool> write(std::string data, bool binary) override {
    auto self = shared_from_this();
    auto caller = co_await asio::this_coro::executor;
    if (caller == ex_) {
      auto op = self->writeHere(asio::buffer(data), binary);
      co_return co_await std::move(op);
    }
    auto op = [self, data = std::move(data), binary]() { return self->writeHere(asio::buffer(data), binary); };
    co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<bool> writeShared(std::shared_ptr<const std::string> text) override {
    auto self = shared_from_this();
    auto caller = co_await asio::this_coro::executor;
    if (caller == ex_) {
      auto op = self->writeHere(asio::buffer(*text), false);
      co_return co_await std::move(op);
    }
    auto op = [self, text = std::move(text)]() { return self->writeHere(asio::buffer(*text), false); };
    co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<void> close() override {
    auto op = [self = shared_from_this()]() -> asio::awaitable<void> {
      if (self->closing_) co_return;
      self->closing_ = true;
      self->idleWatch_.stop();
      co_await self->takeTurn();
      if (self->ws_.is_open()) {
        auto [ec] = co_await self->ws_.async_close(websocket::close_code::normal, kTuple);
        if (ec) {
          beast::error_code ignored;
          beast::get_lowest_layer(self->ws_).socket().close(ignored);
        }
      }
      self->passTurn();
    };
    co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }

  asio::any_io_executor executor() const override { return ex_; }

  asio::awaitable<bool> answersPing(std::chrono::milliseconds within) {
    auto op = [self = shared_from_this(), within]() -> asio::awaitable<bool> {
      if (self->closing_ || !self->ws_.is_open()) co_return false;
      const std::uint64_t before = self->pongs_;
      // The wait starts now: a ping stuck behind a write the peer does not take counts
      // against the limit too.
      auto timer = std::make_shared<asio::steady_timer>(self->ex_, within);
      self->pongWaiters_.push_back(timer);
      asio::co_spawn(self->ex_, ping(self), asio::detached);
      co_await timer->async_wait(kTuple);
      std::erase(self->pongWaiters_, timer);
      co_return self->pongs_ != before;
    };
    co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }

  // Counts what arrives besides whole messages, and wakes those waiting for a pong.
  void watchControlFrames() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      heard();
      if (kind != websocket::frame_type::pong) return;
      ++pongs_;
      for (auto& waiter : pongWaiters_) waiter->cancel();
    });
  }

  // Drops a peer that sends nothing, not even a pong to the ping it is sent after three
  // quarters of the idle time, for the whole idle time.
  void watchIdle(std::chrono::milliseconds idle) {
    idleWatch_.start(
        idle, weak_from_this(), [this] { return rbuf_.size(); },
        [this](IdleWatch::Due due) {
          if (closing_) return;
          if (due == IdleWatch::Due::Ping) {
            asio::co_spawn(ex_, ping(shared_from_this()), asio::detached);
            return;
          }
          beast::error_code ignored;
          beast::get_lowest_layer(ws_).socket().close(ignored);
        });
  }

 private:
  // On the connection's executor: something came from the peer.
  void heard() {
    if (!closing_) idleWatch_.heard();
  }

  // Both run on the connection's executor.
  asio::awaitable<std::optional<WsMessage>> readHere() {
    auto [ec, n] = co_await ws_.async_read(rbuf_, kTuple);
    if (ec) co_return std::nullopt;
    heard();
    WsMessage m{ws_.got_binary(), beast::buffers_to_string(rbuf_.data())};
    rbuf_.consume(rbuf_.size());
    co_return m;
  }

  // `data` stays valid until the returned coroutine ends (it is the caller's).
  asio::awaitable<bool> writeHere(asio::const_buffer data, bool binary) {
    co_await takeTurn();
    bool ok = false;
    if (!closing_ && ws_.is_open()) {
      ws_.binary(binary);
      auto [ec, n] = co_await ws_.async_write(data, kTuple);
      ok = !ec;
    }
    passTurn();
    co_return ok;
  }

  static asio::awaitable<void> ping(std::shared_ptr<WsSession> self) {
    co_await self->takeTurn();
    if (!self->closing_ && self->ws_.is_open()) {
      co_await self->ws_.async_ping({}, kTuple);
    }
    self->passTurn();
  }

  // Waits until no other write or close is on the stream.
  asio::awaitable<void> takeTurn() {
    if (!writing_) {
      writing_ = true;
      co_return;
    }
    auto timer = std::make_shared<asio::steady_timer>(ws_.get_executor(),
                                                      asio::steady_timer::time_point::max());
    waiting_.push_back(timer);
    co_await timer->async_wait(kTuple);
  }

  // Hands the stream to the next waiting writer, in arrival order.
  void passTurn() {
    if (waiting_.empty()) {
      writing_ = false;
      return;
    }
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    next->cancel();
  }

  websocket::stream<ConnStream> ws_;
  asio::any_io_executor ex_;
  beast::flat_buffer rbuf_;
  bool writing_ = false;
  bool closing_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiting_;
  IdleWatch idleWatch_;
  std::uint64_t pongs_ = 0;
  std::vector<std::shared_ptr<asio::steady_timer>> pongWaiters_;
};

}  // namespace

asio::awaitable<bool> answersPing(WebSocket& ws, std::chrono::milliseconds within) {
  auto* session = dynamic_cast<WsSession*>(&ws);
  if (!session) co_return false;
  co_return co_await session->answersPing(within);
}

asio::awaitable<std::shared_ptr<WebSocket>> acceptWsSession(
    ConnStream stream, const http::request<http::string_body>& upgrade, WsLimits limits) {
  stream.rate_policy().closeTimeout = limits.handshakeTimeout;
  auto ws = std::make_shared<WsSession>(std::move(stream));
  auto& s = ws->stream();
  // Beast's own time-outs replace the stream's: a close handshake the peer does not finish
  // drops the socket. Idleness is the session's own check: Beast's re-arms a timer on
  // every read.
  beast::get_lowest_layer(s).expires_never();
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = limits.handshakeTimeout;
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  s.set_option(opt);
  s.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& r) { r.erase(http::field::server); }));
  // A frame announcing more than the limit fails the read with close code 1009 before
  // anything is allocated for it.
  s.read_message_max(limits.readLimit);
  ws->watchControlFrames();
  auto [ec] = co_await s.async_accept(upgrade, kTuple);
  if (ec) co_return nullptr;
  if (limits.idleTimeout > std::chrono::milliseconds::zero()) ws->watchIdle(limits.idleTimeout);
  co_return ws;
}

}  // namespace tarn::net
