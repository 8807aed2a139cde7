#include "net/ws_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>

namespace tarn::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Found by argument-dependent lookup when a WebSocket on a SessionStream closes: the
// socket is closed once the close time-out passes, whether or not the peer ended its side.
template <class Handler>
void async_teardown(beast::role_type role, SessionStream& stream, Handler&& handler) {
  auto timer = std::make_shared<asio::steady_timer>(stream.get_executor(),
                                                    stream.rate_policy().closeTimeout);
  auto& socket = stream.socket();
  timer->async_wait([&socket, timer](beast::error_code ec) {
    if (ec) return;
    beast::error_code ignored;
    socket.close(ignored);
  });
  auto ex = asio::get_associated_executor(handler, stream.get_executor());
  websocket::async_teardown(
      role, socket,
      asio::bind_executor(ex, [timer, h = std::forward<Handler>(handler)](beast::error_code ec) mutable {
        timer->cancel();
        std::move(h)(ec);
      }));
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// All stream work runs on the connection's strand; writers take turns so frames never
// interleave.
class WsSession final : public WebSocket, public std::enable_shared_from_this<WsSession> {
 public:
  explicit WsSession(SessionStream&& s) : ws_(std::move(s)), ex_(ws_.get_executor()) {}

  websocket::stream<SessionStream>& stream() { return ws_; }

  // Each operation runs as its own coroutine on the connection's strand, whatever executor
  // the caller is on. The operation is a named local: GCC 12 mishandles temporaries with
  // destructors inside a co_await expression.
  asio::awaitable<std::optional<WsMessage>> read() override {
    auto op = [self = shared_from_this()]() -> asio::awaitable<std::optional<WsMessage>> {
      auto [ec, n] = co_await self->ws_.async_read(self->rbuf_, kTuple);
      if (ec) co_return std::nullopt;
      WsMessage m{self->ws_.got_binary(), beast::buffers_to_string(self->rbuf_.data())};
      self->rbuf_.consume(self->rbuf_.size());
      co_return m;
    };
    co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<bool> write(std::string data, bool binary) override {
    auto op = [self = shared_from_this(), data = std::move(data),
               binary]() -> asio::awaitable<bool> {
      co_await self->takeTurn();
      bool ok = false;
      if (!self->closing_ && self->ws_.is_open()) {
        self->ws_.binary(binary);
        auto [ec, n] = co_await self->ws_.async_write(asio::buffer(data), kTuple);
        ok = !ec;
      }
      self->passTurn();
      co_return ok;
    };
    co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<void> close() override {
    auto op = [self = shared_from_this()]() -> asio::awaitable<void> {
      if (self->closing_) co_return;
      self->closing_ = true;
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

 private:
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

  websocket::stream<SessionStream> ws_;
  asio::any_io_executor ex_;
  beast::flat_buffer rbuf_;
  bool writing_ = false;
  bool closing_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiting_;
};

}  // namespace

asio::awaitable<std::shared_ptr<WebSocket>> acceptWsSession(
    SessionStream stream, const http::request<http::string_body>& upgrade, WsLimits limits) {
  stream.rate_policy().closeTimeout = limits.handshakeTimeout;
  auto ws = std::make_shared<WsSession>(std::move(stream));
  auto& s = ws->stream();
  // Beast's own time-outs replace the stream's: a close handshake the peer does not finish
  // drops the socket, and a peer that answers no ping within the idle time is dropped.
  beast::get_lowest_layer(s).expires_never();
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = limits.handshakeTimeout;
  opt.idle_timeout = limits.idleTimeout;
  opt.keep_alive_pings = true;
  s.set_option(opt);
  s.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& r) { r.erase(http::field::server); }));
  // A frame announcing more than the limit fails the read with close code 1009 before
  // anything is allocated for it.
  s.read_message_max(limits.readLimit);
  auto [ec] = co_await s.async_accept(upgrade, kTuple);
  if (ec) co_return nullptr;
  co_return ws;
}

}  // namespace tarn::net
