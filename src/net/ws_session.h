#pragma once
// The server side of an upgraded connection. Internal to src/net; the WebSocket templates
// are instantiated in ws_session.cpp only.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <memory>

#include "net/conn_stream.h"
#include "net/http.h"

namespace tarn::net {

struct WsLimits {
  std::size_t readLimit = kDefaultWsReadLimit;  // largest message taken in
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(5)};
};

// Completes the handshake answering `upgrade` on `stream`; nullptr when it fails.
asio::awaitable<std::shared_ptr<WebSocket>> acceptWsSession(
    ConnStream stream,
    const boost::beast::http::request<boost::beast::http::string_body>& upgrade,
    WsLimits limits);

}  // namespace tarn::net
