#include "server/api/ws_ticket.h"

#include "server/http/auth.h"
#include "server/http/respond.h"
#include "server/http/ws_tickets.h"

namespace tarn::server {

net::asio::awaitable<void> createWsTicket(WsTickets& tickets, net::Exchange& ex) {
  const net::Request& req = ex.request();
  net::Response& res = ex.response();
  if (req.method != "POST") co_return writeError(res, 405, "method not allowed");
  // The route's wrapper has accepted the token; the ticket stands for exactly that token.
  auto ticket = tickets.issue(bearerToken(req));
  if (!ticket) co_return writeError(res, 503, "too many tickets outstanding");
  res.headers.set("Cache-Control", "no-store");
  writeJSON(res, 200,
            json::object{{"ticket", *ticket}, {"expiresInSeconds", tickets.lifetime().count()}});
}

}  // namespace tarn::server
