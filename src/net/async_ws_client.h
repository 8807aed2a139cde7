#pragma once
// The asynchronous WebSocket client: ws:// and wss:// on a shared io_context, behind the same
// WebSocket interface handlers use. No Beast here; src/net/async_ws_client.cpp does the work.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "net/client_trust.h"
#include "net/http.h"

namespace tarn::net {

// Close codes this system sends or expects.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseNoStatus = 1005;  // the peer's close frame had no code
inline constexpr std::uint16_t kCloseTooBig = 1009;

struct WsCloseStatus {
  std::uint16_t code = 0;
  std::string reason;
};

using WsTrust = ClientTrust;

struct WsConnectOptions {
  // Bounds name lookup, TCP connect, TLS handshake and upgrade together.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(60)};
  // Largest message accepted; a larger one ends the connection with close code 1009.
  std::size_t readLimit = 64 * 1024 * 1024;
  // When set, a read fails once this long passes without a word from the peer. Before that
  // the peer is pinged: with the next message once a quarter of it has passed in silence,
  // or on its own after three quarters. Zero: a read waits as long as it takes.
  std::chrono::milliseconds idleTimeout{0};
  // How long a closing handshake may take, whichever side began it: our close waits this
  // long for the peer's answer, and after the peer's close the connection ends this long
  // after at most, whether or not the peer finished its side.
  std::chrono::milliseconds closeTimeout{std::chrono::seconds(5)};
  WsTrust trust;
  // The executor given is run by one thread and every caller is on it: the connection then
  // works on it directly instead of on a strand of its own, and calls need no hop.
  bool ownThread = false;
};

// A client connection. All stream work runs on the connection's own strand, or with
// `ownThread` on the given executor itself (executor()); callers may be on any executor. One
// reader at a time; writes and closes from any number of
// coroutines are queued and go out one at a time in the order they reach the strand, so
// calls made one after another from one strand keep their order even when the caller does
// not wait for each. A close goes out after every write queued before it; later writes fail.
class ClientWebSocket : public WebSocket {
 public:
  using WebSocket::close;  // normal closure, no reason
  // Sends a close frame with `code` and `reason` (cut to 123 bytes) and waits up to the
  // close time-out for the peer's answer, then ends the connection. A code a peer may not
  // send (1005, 1006, 1015, below 1000, ...) goes out as 1000. Only the first close counts.
  virtual asio::awaitable<void> close(std::uint16_t code, std::string reason) = 0;
  // The close frame the peer sent (also its answer to our close); nullopt until one came.
  virtual std::optional<WsCloseStatus> peerClose() const = 0;
  // Why the connection ended, for logs ("closed by peer: 1001 going away", "read: ...");
  // empty while it is open.
  virtual std::string endReason() const = 0;
};

// Connects to "ws://host:port/path?query" or "wss://...", sending `headers` with the upgrade
// request (Authorization and the like; the upgrade's own fields are set here). Error texts
// start with "dial <url>: "; a refused upgrade names the status ("upgrade refused: 401 ...")
// followed by the start of the response body; running out of time says "timeout". The
// connection's strand is made from `ex` (none with `ownThread`).
asio::awaitable<Result<std::shared_ptr<ClientWebSocket>>> connectWebSocket(
    asio::any_io_executor ex, std::string url, Headers headers = {},
    WsConnectOptions options = {});

}  // namespace tarn::net
