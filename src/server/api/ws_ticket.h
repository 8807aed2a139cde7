#pragma once
#include "net/http.h"

namespace tarn::server {

class WsTickets;

// POST "/v1/ws-tickets": a single-use ticket a browser puts in a WebSocket URL instead of
// the token it cannot send as a header.
net::asio::awaitable<void> createWsTicket(WsTickets& tickets, net::Exchange& ex);

}  // namespace tarn::server
