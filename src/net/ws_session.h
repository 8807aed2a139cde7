#pragma once
// The server side of an upgraded connection. Internal to src/net; the WebSocket templates
// are instantiated in ws_session.cpp only.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <memory>

#include "net/http.h"

namespace tarn::net {

// A connection's stream. Its policy carries how long the WebSocket closing handshake may
// wait for the peer: Beast's teardown otherwise waits for the peer's end of stream forever.
struct SessionPolicy : boost::beast::unlimited_rate_policy {
  std::chrono::milliseconds closeTimeout{std::chrono::seconds(5)};
};
using SessionStream =
    boost::beast::basic_stream<asio::ip::tcp, asio::any_io_executor, SessionPolicy>;

struct WsLimits {
  std::size_t readLimit = kDefaultWsReadLimit;  // largest message taken in
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(5)};
};

// Completes the handshake answering `upgrade` on `stream`; nullptr when it fails.
asio::awaitable<std::shared_ptr<WebSocket>> acceptWsSession(
    SessionStream stream,
    const boost::beast::http::request<boost::beast::http::string_body>& upgrade,
    WsLimits limits);

}  // namespace tarn::net
