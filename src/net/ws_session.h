#pragma once
// The server side of an upgraded connection. Internal to src/net; the WebSocket templates
// are instantiated in ws_session.cpp only.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>

#include "net/http.h"

namespace tarn::net {

// Completes the handshake answering `upgrade` on `stream`; nullptr when it fails.
asio::awaitable<std::shared_ptr<WebSocket>> acceptWsSession(
    boost::beast::tcp_stream stream,
    const boost::beast::http::request<boost::beast::http::string_body>& upgrade);

}  // namespace tarn::net
