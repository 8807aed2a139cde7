#include "server/http/auth.h"

#include <boost/asio/ip/address.hpp>

#include <cstdlib>

#include "common/crypto.h"
#include "common/log.h"
#include "common/strings.h"
#include "server/http/respond.h"

namespace tarn::server {

namespace {

// "host:port" split as the standard library of our peers does; nullopt when not of that shape.
std::optional<std::string> hostOf(std::string_view hostport) {
  if (hostport.empty()) return std::nullopt;
  if (hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto rest = hostport.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    if (rest.substr(1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::string(hostport.substr(1, close - 1));
  }
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = hostport.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

std::string stripBrackets(std::string s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.erase(0, 1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.pop_back();
  return s;
}

bool isLoopbackText(const std::string& text) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(text, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

bool sharedTokenMatches(const AuthConfig& auth, std::string_view token) {
  return constantTimeEquals(token, auth.token);
}

}  // namespace

std::string bearerToken(const net::Request& req) {
  std::string header = trim(req.headers.get("Authorization"));
  if (!startsWithFold(header, "bearer ")) return {};
  return trim(std::string_view(header).substr(7));
}

bool requestFromLoopback(const net::Request& req) {
  std::string host = hostOf(req.remoteAddr).value_or(req.remoteAddr);
  return isLoopbackText(stripBrackets(host));
}

bool allowPlaintextRequest(const net::Request& req) {
  if (req.tls) return true;
  bool loopback = requestFromLoopback(req);
  if (equalFold(trim(req.headers.get("X-Forwarded-Proto")), "https") && loopback) return true;
  if (const char* insecure = std::getenv("TARNWICK_ALLOW_INSECURE_NONLOCAL");
      insecure && equalFold(trim(insecure), "1"))
    return true;
  // The host name a client says it used is its own claim; it counts only from a local peer
  // (a tunnel or proxy on this machine), never from the network.
  if (!loopback) return false;
  std::string host = trim(req.headers.get("X-Forwarded-Host"));
  if (host.empty()) host = req.headers.get("Host");
  host = stripBrackets(hostOf(host).value_or(host));
  return host.empty() || host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::string redactedTokenForLog(std::string_view token) {
  std::string t = trim(token);
  if (t.empty()) return "missing";
  if (t.size() > 6) return t.substr(0, 6) + "...";
  return "***";
}

bool authorizeAgentRequest(const AuthConfig& auth, std::string_view agentId, const net::Request& req) {
  if (auth.token.empty()) return true;
  std::string token = bearerToken(req);
  if (token.empty()) return false;
  if (auth.agentToken && auth.agentToken(agentId, token)) return true;
  return sharedTokenMatches(auth, token);
}

net::Route withAuth(const AuthConfig& auth, net::Handler handler) {
  net::Gate gate = [&auth](const net::Request& req) -> std::optional<net::Response> {
    if (auth.token.empty()) return std::nullopt;
    std::string token = bearerToken(req);
    net::Response refused;
    if (!allowPlaintextRequest(req)) {
      logf("http: {} {} remote={} rejected=tls-required tokenPresent={}", req.method, req.path,
           req.remoteAddr, !token.empty());
      writeError(refused, 426, "TLS is required for non-localhost connections");
      return refused;
    }
    if (token.empty()) {
      logf("http: {} {} remote={} rejected=missing-token", req.method, req.path, req.remoteAddr);
      writeError(refused, 401, "unauthorized");
      return refused;
    }
    if (!sharedTokenMatches(auth, token) && !(auth.anyAgentToken && auth.anyAgentToken(token))) {
      logf("http: {} {} remote={} rejected=unknown-token token={}", req.method, req.path,
           req.remoteAddr, redactedTokenForLog(token));
      writeError(refused, 401, "unauthorized");
      return refused;
    }
    return std::nullopt;
  };
  // The router runs the gate before the handler; this adds the access line.
  net::Handler logged = [&auth, handler = std::move(handler)](
                            net::Exchange& ex) -> net::asio::awaitable<void> {
    const net::Request& req = ex.request();
    if (auth.token.empty()) {
      logf("http: {} {} remote={} auth=disabled", req.method, req.path, req.remoteAddr);
    } else {
      logf("http: {} {} remote={} token={}", req.method, req.path, req.remoteAddr,
           redactedTokenForLog(bearerToken(req)));
    }
    co_await handler(ex);
  };
  return net::Route{std::move(logged), std::move(gate)};
}

}  // namespace tarn::server
