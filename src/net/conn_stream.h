#pragma once
// An accepted connection's byte stream: plain TCP, or TLS once the first byte showed a
// ClientHello. One type for both keeps the HTTP and WebSocket code instantiated once.
// Internal to src/net.
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "net/http.h"

namespace tarn::net {

// The TCP layer. Its policy carries how long the WebSocket closing handshake may wait for
// the peer: Beast's teardown otherwise waits for the peer's end of stream forever.
struct SessionPolicy : boost::beast::unlimited_rate_policy {
  std::chrono::milliseconds closeTimeout{std::chrono::seconds(5)};
};
using SessionStream =
    boost::beast::basic_stream<asio::ip::tcp, asio::any_io_executor, SessionPolicy>;
using TlsLayer = boost::beast::ssl_stream<SessionStream>;

class ConnStream {
 public:
  using executor_type = SessionStream::executor_type;
  using next_layer_type = SessionStream;

  explicit ConnStream(asio::ip::tcp::socket sock) : plain_(std::in_place, std::move(sock)) {}
  ConnStream(ConnStream&&) = default;
  ConnStream& operator=(ConnStream&&) = delete;

  // Wraps the TCP stream in TLS as the server, with `ctx` (kept alive with the stream).
  void startTls(std::shared_ptr<asio::ssl::context> ctx) {
    ctx_ = std::move(ctx);
    tls_.emplace(std::move(*plain_), *ctx_);
    plain_.reset();
  }
  bool isTls() const { return tls_.has_value(); }

  // The same plain connection, carried by `home` from now on. Nothing may be pending on
  // this stream. Stays where it is over TLS (its state cannot move) or when the move fails.
  static ConnStream carriedOn(ConnStream&& from, asio::any_io_executor home) {
    if (!home || from.isTls() || home == from.get_executor()) return std::move(from);
    boost::system::error_code ec;
    auto& old = from.socket();
    const auto protocol = old.local_endpoint(ec).protocol();
    if (ec) return std::move(from);
    const auto fd = old.release(ec);
    if (ec) return std::move(from);
    asio::ip::tcp::socket moved(home);
    moved.assign(protocol, fd, ec);
    if (ec) {
      // The descriptor is out of the old socket already: close it, the connection is lost.
      ::close(fd);
    }
    return ConnStream(std::move(moved));
  }
  TlsLayer& tls() { return *tls_; }

  SessionStream& next_layer() { return tls_ ? tls_->next_layer() : *plain_; }
  asio::ip::tcp::socket& socket() { return next_layer().socket(); }
  executor_type get_executor() { return next_layer().get_executor(); }
  template <class Duration>
  void expires_after(Duration d) { next_layer().expires_after(d); }
  void expires_never() { next_layer().expires_never(); }
  void close() { next_layer().close(); }
  SessionPolicy& rate_policy() { return next_layer().rate_policy(); }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
        [](auto h, ConnStream* self, const MutableBuffers& b) {
          if (self->tls_) {
            self->tls_->async_read_some(b, std::move(h));
          } else {
            self->plain_->async_read_some(b, std::move(h));
          }
        },
        handler, this, buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
        [](auto h, ConnStream* self, const ConstBuffers& b) {
          if (self->tls_) {
            self->tls_->async_write_some(b, std::move(h));
          } else {
            self->plain_->async_write_some(b, std::move(h));
          }
        },
        handler, this, buffers);
  }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;  // outlives tls_
  std::optional<SessionStream> plain_;
  std::optional<TlsLayer> tls_;
};

}  // namespace tarn::net
