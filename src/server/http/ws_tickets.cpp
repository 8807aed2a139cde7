#include "server/http/ws_tickets.h"

#include <vector>

#include "common/crypto.h"
#include "common/log.h"
#include "common/strings.h"
#include "server/http/respond.h"

namespace tarn::server {

namespace {

constexpr std::size_t kTicketBytes = 32;

// The handler's view of an exchange whose request gained the ticket's token.
class SignedInExchange final : public net::Exchange {
 public:
  SignedInExchange(net::Exchange& inner, net::Request req) : inner_(inner), req_(std::move(req)) {}
  const net::Request& request() const override { return req_; }
  net::Response& response() override { return inner_.response(); }
  net::asio::awaitable<std::shared_ptr<net::WebSocket>> acceptWebSocket(std::size_t readLimit) override {
    return inner_.acceptWebSocket(readLimit);
  }
  net::asio::any_io_executor executor() const override { return inner_.executor(); }
  void carryWebSocketOn(net::asio::any_io_executor home) override { inner_.carryWebSocketOn(std::move(home)); }
  void onCallerGone(std::function<void()> gone) override { inner_.onCallerGone(std::move(gone)); }

 private:
  net::Exchange& inner_;
  net::Request req_;
};

// Only requests that bring a ticket and no token of their own sign in by ticket.
std::string ticketOf(const net::Request& req) {
  if (!bearerToken(req).empty()) return {};
  return trim(req.queryParam("ticket"));
}

net::Request withToken(const net::Request& req, const std::string& token) {
  net::Request signedIn = req;
  if (!token.empty()) signedIn.headers.set("Authorization", "Bearer " + token);
  return signedIn;
}

}  // namespace

WsTickets::WsTickets(WsTicketOptions options) : options_(std::move(options)) {}

std::chrono::steady_clock::time_point WsTickets::now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void WsTickets::dropExpiredLocked(std::chrono::steady_clock::time_point at) {
  std::erase_if(byDigest_, [at](const auto& kv) { return kv.second.expires <= at; });
}

std::optional<std::string> WsTickets::issue(std::string token) {
  auto at = now();
  std::string ticket = base64URL(randomBytes(kTicketBytes));
  std::lock_guard lock(mu_);
  if (byDigest_.size() >= options_.maxOutstanding) dropExpiredLocked(at);
  if (byDigest_.size() >= options_.maxOutstanding) return std::nullopt;
  byDigest_[sha256Hex(ticket)] = Entry{std::move(token), at + options_.lifetime};
  return ticket;
}

bool WsTickets::valid(std::string_view ticket) const {
  if (ticket.empty()) return false;
  auto at = now();
  std::lock_guard lock(mu_);
  auto it = byDigest_.find(sha256Hex(ticket));
  return it != byDigest_.end() && at < it->second.expires;
}

std::optional<std::string> WsTickets::redeem(std::string_view ticket) {
  if (ticket.empty()) return std::nullopt;
  auto at = now();
  std::lock_guard lock(mu_);
  auto it = byDigest_.find(sha256Hex(ticket));
  if (it == byDigest_.end()) return std::nullopt;
  Entry entry = std::move(it->second);
  byDigest_.erase(it);
  if (at >= entry.expires) return std::nullopt;
  return std::move(entry.token);
}

bool sameOriginUpgrade(const net::Request& req) {
  if (!req.headers.has("Origin")) return true;
  std::string origin = trim(req.headers.get("Origin"));
  std::string host = trim(req.headers.get("Host"));
  if (host.empty()) return false;
  return equalFold(origin, "http://" + host) || equalFold(origin, "https://" + host);
}

net::Route withOriginCheck(net::Route route) {
  net::Gate inner = std::move(route.gate);
  route.gate = [inner = std::move(inner)](const net::Request& req) -> std::optional<net::Response> {
    if (req.isWebSocketUpgrade() && !sameOriginUpgrade(req)) {
      logf("http: {} {} remote={} rejected=foreign-origin origin={}", req.method, req.path, req.remoteAddr,
           req.headers.get("Origin"));
      net::Response refused;
      writeError(refused, 403, "origin not allowed");
      return refused;
    }
    return inner ? inner(req) : std::nullopt;
  };
  return route;
}

net::Route withTicketAuth(const AuthConfig& auth, WsTickets& tickets, net::Handler handler) {
  net::Route plain = withAuth(auth, std::move(handler));
  net::Gate gate = [&auth, &tickets, inner = plain.gate](const net::Request& req) -> std::optional<net::Response> {
    std::string ticket = ticketOf(req);
    if (auth.token.empty() || ticket.empty()) return inner(req);
    // The gate runs on the headers and may run more than once: it only looks.
    if (!tickets.valid(ticket)) {
      logf("http: {} {} remote={} rejected=invalid-ticket", req.method, req.path, req.remoteAddr);
      net::Response refused;
      writeError(refused, 401, "unauthorized");
      return refused;
    }
    return std::nullopt;
  };
  net::Handler signedIn = [&auth, &tickets, inner = plain.handler, plainGate = plain.gate](net::Exchange& ex) -> net::asio::awaitable<void> {
    const net::Request& req = ex.request();
    std::string ticket = ticketOf(req);
    if (auth.token.empty() || ticket.empty()) {
      co_await inner(ex);
      co_return;
    }
    auto token = tickets.redeem(ticket);
    if (!token) {
      logf("http: {} {} remote={} rejected=invalid-ticket", req.method, req.path, req.remoteAddr);
      writeError(ex.response(), 401, "unauthorized");
      co_return;
    }
    SignedInExchange as(ex, withToken(req, *token));
    // The token must still pass as it did when the ticket was made (transport, known token).
    if (auto refused = plainGate(as.request())) {
      ex.response() = std::move(*refused);
      co_return;
    }
    co_await inner(as);
  };
  return net::Route{std::move(signedIn), std::move(gate)};
}

}  // namespace tarn::server
