#pragma once
// Plain request/response values and the interfaces handlers see. No Beast here: handlers
// and domain code include this header, src/net/*.cpp does the transport.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::net {

namespace asio = boost::asio;

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  void add(std::string name, std::string value);
  void set(std::string name, std::string value);  // replaces every field of that name
  // The first value of the field, or empty.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // as sent: path and query
  std::string path;        // percent-decoded path
  std::string rawQuery;    // after "?", not decoded
  Headers headers;
  std::string body;
  std::string remoteAddr;  // peer "ip:port", IPv6 in brackets: "[::1]:5000"
  bool tls = false;        // arrived over TLS

  // First value of a query parameter, percent-decoded; empty when absent.
  std::string queryParam(std::string_view name) const;
  bool isWebSocketUpgrade() const;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
};

// One received WebSocket message.
struct WsMessage {
  bool binary = false;
  std::string data;
};

// A server-side WebSocket after the upgrade. One reader and one writer may run at once;
// writes must not overlap each other (each connection has exactly one writer).
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next message; nullopt when the peer closed or the connection failed.
  virtual asio::awaitable<std::optional<WsMessage>> read() = 0;
  // False when the connection is gone.
  virtual asio::awaitable<bool> write(std::string data, bool binary = false) = 0;
  // A text message whose bytes are shared with other writers (one frame for many peers);
  // they are kept alive until written.
  virtual asio::awaitable<bool> writeShared(std::shared_ptr<const std::string> text) {
    std::string copy = *text;
    co_return co_await write(std::move(copy));
  }
  // Sends a close frame (normal closure) and ends the connection; safe to call twice.
  virtual asio::awaitable<void> close() = 0;
  virtual asio::any_io_executor executor() const = 0;
};

// Largest message a WebSocket takes in unless its handler asks for another limit.
inline constexpr std::size_t kDefaultWsReadLimit = 1024 * 1024;

// One HTTP exchange as a handler sees it. The handler fills response() and returns; the
// server sends it. Or it calls acceptWebSocket(), after which response() is ignored.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& request() const = 0;
  virtual Response& response() = 0;
  // Completes the upgrade (every origin accepted). nullptr when the request is not a
  // valid upgrade or the handshake failed; the handler then just returns. A message
  // longer than `readLimit` bytes is refused unread: the socket closes with 1009.
  virtual asio::awaitable<std::shared_ptr<WebSocket>> acceptWebSocket(
      std::size_t readLimit = kDefaultWsReadLimit) = 0;
  virtual asio::any_io_executor executor() const = 0;
  // Asks that the WebSocket accepted next be carried by `home`'s event loop rather than the
  // one that took the request: the loop of the connection it will mostly pass messages to,
  // so that they change hands without waking another thread. The handler then works with
  // it on WebSocket::executor(). A TLS connection stays where it is.
  virtual void carryWebSocketOn(asio::any_io_executor home) { (void)home; }
  // Calls `gone` once (on the connection's executor) when the client closes or resets the
  // connection while this ordinary request's handler is still running. Never called after
  // the handler returned or for upgraded connections. Register at most one callback.
  virtual void onCallerGone(std::function<void()> gone) = 0;
};

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

// Response helpers shared by every handler.
void writeText(Response& r, unsigned status, std::string_view message);  // plain-text error form
void writeJSONText(Response& r, unsigned status, std::string jsonText);   // body already encoded

}  // namespace tarn::net
