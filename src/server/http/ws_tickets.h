#pragma once
// WebSocket sign-in for browsers, which cannot set an Authorization header on a WebSocket:
// a REST call made with the token gets a short-lived single-use ticket, and the upgrade
// carries the ticket in its query instead. The ticket stands for the token that made it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/http.h"
#include "net/router.h"
#include "server/http/auth.h"

namespace tarn::server {

struct WsTicketOptions {
  std::chrono::seconds lifetime{30};
  // Tickets waiting to be used; more are refused until some are used or expire.
  std::size_t maxOutstanding = 1024;
  // Steady clock; tests move it.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class WsTickets {
 public:
  explicit WsTickets(WsTicketOptions options = {});

  // A fresh ticket standing for `token`; nullopt when too many are outstanding.
  std::optional<std::string> issue(std::string token);
  // Whether the ticket is known and unexpired, leaving it usable.
  bool valid(std::string_view ticket) const;
  // The token the ticket stands for, once: the ticket is gone afterwards. nullopt when it
  // is unknown, used or expired.
  std::optional<std::string> redeem(std::string_view ticket);
  std::chrono::seconds lifetime() const { return options_.lifetime; }

 private:
  struct Entry {
    std::string token;
    std::chrono::steady_clock::time_point expires;
  };
  std::chrono::steady_clock::time_point now() const;
  void dropExpiredLocked(std::chrono::steady_clock::time_point at);

  const WsTicketOptions options_;
  mutable std::mutex mu_;
  // Keyed by the ticket's digest: lookups never compare the secret itself.
  std::unordered_map<std::string, Entry> byDigest_;
};

// Whether a WebSocket upgrade may proceed: one without "Origin" (agents, command-line
// clients) always; a browser's only from the coordinator's own origin, http:// or https://
// and the request's Host.
bool sameOriginUpgrade(const net::Request& req);

// A WebSocket route whose browser callers come from our own page: foreign origins get 403.
net::Route withOriginCheck(net::Route route);

// withAuth that also takes "ticket=<ticket>" in the query in place of the Authorization
// header. The ticket is used up when the handler starts; the handler sees the request as if
// it carried the ticket's token.
net::Route withTicketAuth(const AuthConfig& auth, WsTickets& tickets, net::Handler handler);

}  // namespace tarn::server
