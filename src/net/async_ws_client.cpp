#include "net/async_ws_client.h"


#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <type_traits>

#include "net/client_tls.h"
#include "net/client_url.h"
#include "net/idle_watch.h"

namespace tarn::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How much of a refusal's body the dial error quotes.
constexpr std::size_t kRefusalBodyShown = 200;
constexpr std::size_t kCloseReasonMax = 123;

// The connection's own strand, or the caller's executor itself when one thread runs it.
using Strand = asio::any_io_executor;
using detail::TlsStream;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<TlsStream>;

// ---- small rules ----

// Codes an endpoint may put in its own close frame.
bool sendableCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

// Cuts at a character boundary so a UTF-8 reason stays valid.
std::string cutCloseReason(std::string reason) {
  if (reason.size() <= kCloseReasonMax) return reason;
  std::size_t n = kCloseReasonMax;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  reason.resize(n);
  return reason;
}

WsCloseStatus toStatus(const websocket::close_reason& cr) {
  WsCloseStatus s;
  s.code = cr.code == websocket::close_code::none ? kCloseNoStatus
                                                   : static_cast<std::uint16_t>(cr.code);
  s.reason.assign(cr.reason.data(), cr.reason.size());
  return s;
}

std::string describe(const WsCloseStatus& s) {
  std::string out = std::to_string(s.code);
  if (!s.reason.empty()) out += " " + s.reason;
  return out;
}

std::string refusalText(const websocket::response_type& res) {
  std::string text = "upgrade refused: " + std::to_string(res.result_int());
  if (!res.reason().empty()) text += " " + std::string(res.reason());
  std::string body = res.body().substr(0, kRefusalBodyShown);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) {
    body.pop_back();
  }
  if (!body.empty()) text += ": " + body;
  return text;
}

// Fields the upgrade sets itself; a caller's copy would break the handshake.
bool upgradeOwnsField(std::string_view name) {
  for (std::string_view owned : {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                 "Sec-WebSocket-Version", "Sec-WebSocket-Extensions"}) {
    if (beast::iequals(name, owned)) return true;
  }
  return false;
}

// One queued write or close. The submitting coroutine waits on `done`, which the writer
// cancels once the item went out (or could not).
struct Outgoing {
  explicit Outgoing(const Strand& strand) : done(strand, asio::steady_timer::time_point::max()) {}
  std::string data;
  bool binary = false;
  bool close = false;
  std::uint16_t code = kCloseNormal;
  std::string reason;
  bool ping = false;  // a keep-alive ping, which nobody waits for
  asio::steady_timer done;
  bool finished = false;
  bool ok = false;
};

// ---- the connection, over either stream ----

template <class Ws>
class Session final : public ClientWebSocket, public std::enable_shared_from_this<Session<Ws>> {
  static constexpr bool kTls = std::is_same_v<Ws, TlsWs>;

 public:
  Session(Strand strand, std::shared_ptr<ssl::context> tls, const WsConnectOptions& options)
      : strand_(std::move(strand)),
        tls_(std::move(tls)),
        ws_(makeStream(strand_, tls_.get())),
        options_(options),
        closeTimer_(strand_),
        idleWatch_(strand_) {}

  // On the connection's executor. Dial, TLS and upgrade under one deadline.
  static asio::awaitable<Result<void>> open(std::shared_ptr<Session> self, detail::ClientUrl url,
                                            Headers headers, std::string prefix) {
    struct Deadline {
      bool expired = false;
      bool over = false;  // the dial finished; a late expiry must not touch the stream
    };
    auto deadline = std::make_shared<Deadline>();
    auto resolver = std::make_shared<tcp::resolver>(self->strand_);
    asio::steady_timer timer(self->strand_, self->options_.connectTimeout);
    timer.async_wait([self, resolver, deadline](beast::error_code ec) {
      if (ec || deadline->over) return;
      deadline->expired = true;
      resolver->cancel();
      beast::get_lowest_layer(self->ws_).close();
    });
    auto failed = [&](std::string what) -> Result<void> {
      deadline->over = true;
      timer.cancel();
      beast::get_lowest_layer(self->ws_).close();
      return fail(prefix + (deadline->expired ? std::string("timeout") : std::move(what)));
    };

    auto [rec, endpoints] = co_await resolver->async_resolve(url.host, url.port, kTuple);
    if (rec || deadline->expired) co_return failed("lookup " + url.host + ": " + rec.message());
    auto& socket = beast::get_lowest_layer(self->ws_);
    auto [cec, ep] = co_await socket.async_connect(endpoints, kTuple);
    if (cec || deadline->expired) co_return failed("connect: " + cec.message());
    // Frames are small and streamed: waiting to coalesce them behind an unacknowledged one
    // costs tens of milliseconds each.
    boost::system::error_code nec;
    socket.socket().set_option(tcp::no_delay(true), nec);

    if constexpr (kTls) {
      auto& tls = self->ws_.next_layer();
      auto ready = detail::prepareTls(tls, url, self->options_.trust.pinnedCertSHA256);
      if (!ready) co_return failed(ready.error().message);
      auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
      if (hec || deadline->expired) co_return failed(detail::tlsHandshakeError(tls, hec, *ready));
    }

    self->ws_.set_option(websocket::stream_base::decorator(
        [headers = std::move(headers)](websocket::request_type& req) {
          req.set(http::field::user_agent, "tarnwick-ws-client/1");
          for (const auto& [name, value] : headers.fields()) {
            if (upgradeOwnsField(name)) continue;
            if (beast::iequals(name, "User-Agent")) {
              req.set(http::field::user_agent, value);
            } else {
              req.insert(name, value);
            }
          }
        }));
    self->ws_.read_message_max(std::max<std::size_t>(1, self->options_.readLimit));
    websocket::response_type res;
    auto [uec] = co_await self->ws_.async_handshake(res, url.hostHeader, url.target, kTuple);
    if (uec == websocket::error::upgrade_declined && !deadline->expired) {
      co_return failed(refusalText(res));
    }
    if (uec || deadline->expired) co_return failed("handshake: " + uec.message());

    deadline->over = true;
    timer.cancel();
    // A close frame from the peer starts the closing handshake inside a read, where Beast
    // sets no time limit on it: the clock starts here instead.
    std::weak_ptr<Session> weak = self;
    self->ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      auto s = weak.lock();
      if (!s) return;
      s->heard();
      if (kind == websocket::frame_type::close) s->peerClosing();
    });
    // From now on the close handshake has a time limit, and silence one when asked for.
    // Silence is our own watch rather than Beast's, whose timer pings every half idle time
    // whether or not anything else goes out.
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = self->options_.closeTimeout;
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    self->ws_.set_option(opt);
    std::weak_ptr<Session> owner = self;
    self->idleWatch_.start(
        self->idle(), owner, [s = self.get()] { return s->rbuf_.size(); },
        [s = self.get()](IdleWatch::Due due) { s->idleDue(due); });
    co_return Result<void>{};
  }

  // Each operation runs on the strand: directly for a caller already on it, otherwise as its
  // own coroutine there. The operation is a named local: GCC 12 mishandles temporaries with
  // destructors inside a co_await expression.
  asio::awaitable<std::optional<WsMessage>> read() override {
    auto op = readOp(this->shared_from_this());
    auto caller = co_await asio::this_coro::executor;
    if (caller == strand_) co_return co_await std::move(op);
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<bool> write(std::string data, bool binary) override {
    auto item = std::make_shared<Outgoing>(strand_);
    item->data = std::move(data);
    item->binary = binary;
    auto op = submit(this->shared_from_this(), std::move(item));
    auto caller = co_await asio::this_coro::executor;
    if (caller == strand_) co_return co_await std::move(op);
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<void> close() override {
    auto op = close(kCloseNormal, std::string());
    co_await std::move(op);
  }

  asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    auto item = std::make_shared<Outgoing>(strand_);
    item->close = true;
    item->code = sendableCloseCode(code) ? code : kCloseNormal;
    item->reason = cutCloseReason(std::move(reason));
    auto op = submit(this->shared_from_this(), std::move(item));
    auto caller = co_await asio::this_coro::executor;
    if (caller == strand_) {
      co_await std::move(op);
    } else {
      co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
    }
  }

  asio::any_io_executor executor() const override { return strand_; }

  std::optional<WsCloseStatus> peerClose() const override {
    std::lock_guard lock(infoMu_);
    return peerClose_;
  }

  std::string endReason() const override {
    std::lock_guard lock(infoMu_);
    return endReason_;
  }

 private:
  static Ws makeStream(const Strand& strand, ssl::context* tls) {
    if constexpr (kTls) {
      return Ws(strand, *tls);
    } else {
      return Ws(strand);
    }
  }

  static asio::awaitable<std::optional<WsMessage>> readOp(std::shared_ptr<Session> self) {
    auto [ec, n] = co_await self->ws_.async_read(self->rbuf_, kTuple);
    if (ec) {
      self->rbuf_.consume(self->rbuf_.size());
      if (ec == websocket::error::closed || self->closeFrameSeen_) {
        // Also when the peer sent its close but never finished the handshake.
        auto status = toStatus(self->ws_.reason());
        self->notePeerClose(status);
        self->noteEnd("closed by peer: " + describe(status));
      } else if (ec == websocket::error::message_too_big) {
        self->noteEnd("read: message larger than the limit of " +
                      std::to_string(self->ws_.read_message_max()) + " bytes");
      } else {
        self->noteEnd("read: " + ec.message());
      }
      co_return std::nullopt;
    }
    self->heard();
    WsMessage m{self->ws_.got_binary(), beast::buffers_to_string(self->rbuf_.data())};
    self->rbuf_.consume(self->rbuf_.size());
    co_return m;
  }

  // On the connection's executor: queues the item, then waits for the writer to finish it.
  static asio::awaitable<bool> submit(std::shared_ptr<Session> self,
                                      std::shared_ptr<Outgoing> item) {
    if (self->closeQueued_) co_return false;
    if (item->close) {
      self->closeQueued_ = true;
      self->idleWatch_.stop();
    }
    self->queue_.push_back(item);
    if (!self->writing_) {
      self->writing_ = true;
      auto drain = drainQueue(self);
      asio::co_spawn(self->strand_, std::move(drain), asio::detached);
    }
    if (!item->finished) {
      auto [ec] = co_await item->done.async_wait(kTuple);
      (void)ec;  // cancelled by the writer: the item is finished
    }
    co_return item->ok;
  }

  // The only code that writes to the stream: takes the queue in order.
  static asio::awaitable<void> drainQueue(std::shared_ptr<Session> self) {
    while (!self->queue_.empty()) {
      auto item = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (item->close) {
        co_await closeStream(self, *item);
        item->ok = true;
      } else if (item->ping) {
        if (self->ws_.is_open()) co_await self->ws_.async_ping({}, kTuple);
      } else if (self->ws_.is_open()) {
        self->ws_.binary(item->binary);
        auto [ec, n] = co_await self->ws_.async_write(asio::buffer(item->data), kTuple);
        item->ok = !ec;
        if (ec) self->noteEnd("write: " + ec.message());
        // A ping that goes out with a message costs no wake-up of its own: once a quarter
        // of the idle time has passed without a word, the next message takes one along.
        if (!ec && self->pingWanted(self->idle() / 4)) co_await sendPing(self);
      }
      item->finished = true;
      item->done.cancel();
    }
    self->writing_ = false;
  }

  std::chrono::milliseconds idle() const { return options_.idleTimeout; }

  // On the connection's executor, from the writer: the ping goes out now and the peer has
  // the rest of the idle time to answer.
  static asio::awaitable<void> sendPing(std::shared_ptr<Session> self) {
    self->idleWatch_.pingSent();
    co_await self->ws_.async_ping({}, kTuple);
  }

  bool pingWanted(std::chrono::milliseconds quiet) const { return !closeQueued_ && idleWatch_.quietFor(quiet); }

  // On the connection's executor: something came from the peer.
  void heard() { idleWatch_.heard(); }

  void idleDue(IdleWatch::Due due) {
    if (closeQueued_ || closeFrameSeen_ || !ws_.is_open()) return;
    if (due == IdleWatch::Due::Gone) {
      noteEnd("read: no word from the peer for " + std::to_string(idle().count()) + " ms");
      beast::get_lowest_layer(ws_).close();
      return;
    }
    // Nothing went out to carry a ping: it goes on its own.
    auto item = std::make_shared<Outgoing>(strand_);
    item->ping = true;
    queue_.push_back(std::move(item));
    if (!writing_) {
      writing_ = true;
      auto drain = drainQueue(this->shared_from_this());
      asio::co_spawn(strand_, std::move(drain), asio::detached);
    }
  }

  static asio::awaitable<void> closeStream(std::shared_ptr<Session> self, const Outgoing& item) {
    if (!self->ws_.is_open()) co_return;
    self->noteEnd("closed: " + std::to_string(item.code));
    websocket::close_reason cr(static_cast<websocket::close_code>(item.code), item.reason);
    auto [ec] = co_await self->ws_.async_close(cr, kTuple);
    if (ec) {
      beast::get_lowest_layer(self->ws_).close();
      co_return;
    }
    self->notePeerClose(toStatus(self->ws_.reason()));
  }

  // On the connection's executor, inside a read: the peer's close frame arrived. The answer
  // and the end of the connection must follow within the close time-out, or the socket is
  // dropped.
  void peerClosing() {
    closeFrameSeen_ = true;
    idleWatch_.stop();
    closeTimer_.expires_after(options_.closeTimeout);
    std::weak_ptr<Session> weak = this->shared_from_this();
    closeTimer_.async_wait([weak](beast::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) beast::get_lowest_layer(s->ws_).close();
    });
  }

  void notePeerClose(const WsCloseStatus& s) {
    std::lock_guard lock(infoMu_);
    if (!peerClose_) peerClose_ = s;
  }

  // The first reason wins: later failures are consequences.
  void noteEnd(std::string why) {
    std::lock_guard lock(infoMu_);
    if (endReason_.empty()) endReason_ = std::move(why);
  }

  Strand strand_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  Ws ws_;
  WsConnectOptions options_;
  beast::flat_buffer rbuf_;

  // Touched on the strand only.
  asio::steady_timer closeTimer_;
  IdleWatch idleWatch_;
  bool closeFrameSeen_ = false;
  std::deque<std::shared_ptr<Outgoing>> queue_;
  bool writing_ = false;
  bool closeQueued_ = false;

  mutable std::mutex infoMu_;
  std::optional<WsCloseStatus> peerClose_;
  std::string endReason_;
};

template <class Ws>
asio::awaitable<Result<std::shared_ptr<ClientWebSocket>>> dial(
    Strand strand, std::shared_ptr<ssl::context> tls, detail::ClientUrl url, Headers headers,
    WsConnectOptions options, std::string prefix) {
  std::shared_ptr<Session<Ws>> session;
  try {
    session = std::make_shared<Session<Ws>>(strand, std::move(tls), options);
  } catch (const std::exception& e) {
    co_return fail(prefix + "setup: " + e.what());
  }
  auto op = Session<Ws>::open(session, std::move(url), std::move(headers), prefix);
  Result<void> opened = co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  if (!opened) co_return std::unexpected(opened.error());
  co_return std::shared_ptr<ClientWebSocket>(std::move(session));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<ClientWebSocket>>> connectWebSocket(
    asio::any_io_executor ex, std::string url, Headers headers, WsConnectOptions options) {
  std::string prefix = "dial " + url + ": ";
  auto parsed = detail::parseClientUrl(url, {{"ws", "80"}, {"wss", "443"}});
  if (!parsed) co_return fail(prefix + parsed.error().message);
  Strand strand = options.ownThread ? ex : Strand(asio::make_strand(ex));
  std::shared_ptr<ssl::context> tls;
  if (parsed->scheme == "wss") {
    auto ctx = detail::clientTlsContext(options.trust.caFile);
    if (!ctx) co_return fail(prefix + ctx.error().message);
    tls = *ctx;
    // Copied, not moved: GCC 12 loses the strings of an aggregate moved into a coroutine's
    // by-value parameter.
    auto op = dial<TlsWs>(strand, std::move(tls), std::move(*parsed), std::move(headers), options, prefix);
    co_return co_await std::move(op);
  }
  auto op = dial<PlainWs>(strand, nullptr, std::move(*parsed), std::move(headers), options, prefix);
  co_return co_await std::move(op);
}

}  // namespace tarn::net
