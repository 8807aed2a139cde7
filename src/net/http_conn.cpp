#include "net/http_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/http/empty_body.hpp>

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/log.h"
#include "net/http_wire.h"
#include "net/server_core.h"
#include "net/ws_session.h"

namespace tarn::net {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using tarn::logLine;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A connection that has not sent its first request is left this long after accept
// before shutdown closes it: its request may be on the way.
constexpr std::chrono::seconds kNewConnGrace{5};
// After an error answer, unread input is drained this long so the answer is not lost
// to a reset.
constexpr std::chrono::milliseconds kLingerTime{500};
// The first read, which tells TLS from plain HTTP: a ClientHello's start is enough.
constexpr std::size_t kFirstRead = 512;
// The first byte of a TLS handshake record; no request line starts with it.
constexpr unsigned char kTlsHandshakeRecord = 0x16;
// The first byte of a TLS alert record (close_notify among them).
constexpr char kTlsAlertRecord = 0x15;

}  // namespace

Conn::Conn(std::shared_ptr<ServerCore> core, tcp::socket sock, std::string remote)
    : core_(std::move(core)),
      stream_(std::move(sock)),
      ex_(stream_.get_executor()),
      buffer_(core_->options.connectionBufferLimit),
      remote_(std::move(remote)),
      grace_(ex_),
      acceptedAt_(std::chrono::steady_clock::now()) {}

Conn::~Conn() { core_->unregisterConn(this); }

void Conn::onShutdown() {
  if (state_ == State::Idle) {
    closeStream();
  } else if (state_ == State::New) {
    grace_.expires_at(acceptedAt_ + kNewConnGrace);
    grace_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->state_ == State::New) self->closeStream();
    });
  }
}

void Conn::setBusy(bool b) {
  if (busy_ == b) return;
  busy_ = b;
  core_->adjustBusy(b);
}

void Conn::closeStream() {
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

void Conn::startCallerWatch(const std::shared_ptr<CallerWatch>& w, std::function<void()> gone) {
  if (!w->open || w->registered || !gone) return;
  w->registered = true;
  // Bytes already read ahead are the next pipelined request: the caller is still there.
  if (buffer_.size() != 0 || !stream_.socket().is_open()) return;
  w->gone = std::move(gone);
  armCallerWatch(w);
}

// Waits for readability, then peeks so that a following request stays unread for the
// parser: end of stream or a socket error means the caller left, data means it did not.
void Conn::armCallerWatch(const std::shared_ptr<CallerWatch>& w) {
  w->waiting = true;
  stream_.socket().async_wait(
      tcp::socket::wait_read, [self = shared_from_this(), w](beast::error_code ec) {
        w->waiting = false;
        if (!w->open || ec == asio::error::operation_aborted) return;
        if (!ec) {
          char c;
          ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1,
                             MSG_PEEK | MSG_DONTWAIT);
          // Over TLS, an alert (close_notify) is the caller leaving.
          if (n > 0 && !(self->stream_.isTls() && c == kTlsAlertRecord)) return;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            self->armCallerWatch(w);
            return;
          }
        }
        w->open = false;
        w->fired = true;
        auto gone = std::move(w->gone);
        w->gone = nullptr;
        try {
          gone();
        } catch (const std::exception& e) {
          logLine(fmt::format("http: caller-gone callback for {}: {}", self->remote_, e.what()));
        } catch (...) {
          logLine(fmt::format("http: caller-gone callback for {} failed", self->remote_));
        }
      });
}

void Conn::endCallerWatch(CallerWatch& w) {
  w.open = false;
  w.gone = nullptr;
  if (w.waiting) {
    // Only the watch can be pending on the socket while a handler runs. Cleared here:
    // after an upgrade the stream has moved and must not be touched again.
    w.waiting = false;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }
}

class Conn::ConnExchange final : public Exchange {
 public:
  ConnExchange(Conn& conn, Request req, http::request<http::string_body>& msg)
      : conn_(conn), req_(std::move(req)), msg_(msg), watch_(std::make_shared<CallerWatch>()) {}

  const Request& request() const override { return req_; }
  Response& response() override { return res_; }
  asio::any_io_executor executor() const override { return conn_.executor(); }
  void carryWebSocketOn(asio::any_io_executor home) override { home_ = std::move(home); }

  void onCallerGone(std::function<void()> gone) override {
    asio::dispatch(conn_.executor(), [conn = conn_.shared_from_this(), w = watch_,
                                      gone = std::move(gone)]() mutable {
      conn->startCallerWatch(w, std::move(gone));
    });
  }

  // The handler returned: no callback from now on.
  void endCallerWatch() { conn_.endCallerWatch(*watch_); }
  bool callerGone() const { return watch_->fired; }

  asio::awaitable<std::shared_ptr<WebSocket>> acceptWebSocket(std::size_t readLimit) override {
    if (attempted_) co_return nullptr;
    attempted_ = true;
    if (!checkUpgrade()) co_return nullptr;

    // From here the connection belongs to the WebSocket, whatever the outcome.
    conn_.endCallerWatch(*watch_);
    upgraded_ = true;
    conn_.state_ = State::Upgraded;
    conn_.setBusy(false);
    // Named first: GCC 12 mishandles temporaries inside a co_await expression.
    WsLimits limits{readLimit, conn_.core_->options.wsIdleTimeout,
                    conn_.core_->options.wsHandshakeTimeout};
    auto handshake = acceptWsSession(ConnStream::carriedOn(std::move(conn_.stream_), home_), msg_, limits);
    co_return co_await std::move(handshake);
  }

  bool upgraded() const { return upgraded_; }

 private:
  // The checks a browser-grade upgrader makes; a refusal is an ordinary response.
  bool checkUpgrade() {
    const Headers& h = req_.headers;
    unsigned status = 0;
    if (!headersHaveToken(h, "Connection", "upgrade") ||
        !headersHaveToken(h, "Upgrade", "websocket")) {
      status = 400;
    } else if (req_.method != "GET") {
      status = 405;
    } else if (!headersHaveToken(h, "Sec-WebSocket-Version", "13") ||
               !validChallengeKey(h.get("Sec-WebSocket-Key")) || msg_.version() != 11) {
      status = 400;
    }
    if (status == 0) return true;
    res_ = Response{};
    res_.headers.set("Sec-Websocket-Version", "13");
    writeText(res_, status, statusText(status));
    return false;
  }

  Conn& conn_;
  Request req_;
  Response res_;
  http::request<http::string_body>& msg_;
  std::shared_ptr<CallerWatch> watch_;
  asio::any_io_executor home_;
  bool attempted_ = false;
  bool upgraded_ = false;
};

asio::awaitable<bool> Conn::startConnection() {
  // Waiting for the first byte is part of waiting for the first request.
  if (core_->options.readHeaderTimeout.count() > 0) {
    stream_.expires_after(core_->options.readHeaderTimeout);
  } else {
    stream_.expires_never();
  }
  std::size_t want = std::min(kFirstRead, buffer_.max_size());
  auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(want), kTuple);
  if (ec) {
    closeStream();
    co_return false;
  }
  buffer_.commit(n);
  auto first = static_cast<const unsigned char*>(buffer_.data().data());
  if (n == 0 || first[0] != kTlsHandshakeRecord) co_return true;

  // The handshake has its own deadline; what it reads is bounded by OpenSSL's record limits.
  stream_.startTls(core_->options.tls->context());
  if (core_->options.tlsHandshakeTimeout.count() > 0) {
    stream_.expires_after(core_->options.tlsHandshakeTimeout);
  }
  auto [hec, used] = co_await stream_.tls().async_handshake(asio::ssl::stream_base::server,
                                                             buffer_.data(), kTuple);
  buffer_.consume(buffer_.size());
  if (hec) {
    logLine(fmt::format("http: TLS handshake from {} failed: {}", remote_, hec.message()));
    closeStream();
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Conn::run() {
  auto self = shared_from_this();
  try {
    // The first request's deadline was set before its first byte.
    bool deadlineSet = false;
    if (core_->options.tls) {
      bool open = co_await startConnection();
      if (!open) {
        state_ = State::Closed;
        setBusy(false);
        co_return;
      }
      deadlineSet = !stream_.isTls();
    }
    for (;;) {
      if (state_ != State::New) {
        state_ = State::Idle;
        setBusy(false);
        if (core_->isShuttingDown()) {
          closeStream();
          break;
        }
      }
      Parser parser;
      parser.header_limit(static_cast<std::uint32_t>(
          std::min<std::size_t>(core_->options.headerLimit, UINT32_MAX)));
      parser.body_limit(core_->options.bodyLimit);
      if (deadlineSet) {
        deadlineSet = false;
      } else if (core_->options.readHeaderTimeout.count() > 0) {
        stream_.expires_after(core_->options.readHeaderTimeout);
      } else {
        stream_.expires_never();
      }
      auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kTuple);
      if (ec) {
        unsigned status = readErrorStatus(ec);
        if (status != 0 && ec != http::error::end_of_stream && ec != http::error::partial_message) {
          co_await writeRawError(status);
        } else {
          closeStream();
        }
        break;
      }
      stream_.expires_never();
      grace_.cancel();
      state_ = State::Active;
      setBusy(true);

      bool keep = false;
      co_await serveOne(parser, keep);
      if (state_ == State::Upgraded) co_return;  // the WebSocket owns the socket now
      if (!keep) break;
    }
  } catch (const std::exception& e) {
    logLine(fmt::format("http: connection {}: {}", remote_, e.what()));
    if (state_ != State::Upgraded) closeStream();
  } catch (...) {
    logLine(fmt::format("http: connection {}: unknown exception", remote_));
    if (state_ != State::Upgraded) closeStream();
  }
  if (state_ != State::Upgraded) state_ = State::Closed;
  setBusy(false);
}

// The answer to a request that could not be read, or 0 when the peer just went away.
unsigned Conn::readErrorStatus(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return 413;
  // A buffer overflow is a chunk line or trailer field longer than the connection buffer.
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return 0;
}

namespace {

// HTTP/1.1 reads a body framed by a transfer coding only when chunked is the final coding;
// anything else could be read as the next request.
bool transferCodingAcceptable(const http::request<http::string_body>& msg) {
  std::string_view last;
  bool any = false;
  for (const auto& f : msg) {
    if (f.name() != http::field::transfer_encoding) continue;
    any = true;
    std::string_view list = f.value();
    while (!list.empty()) {
      auto comma = list.find(',');
      auto item = list.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) last = item;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return !any || iequals(last, "chunked");
}

}  // namespace

// Holds a body's share of the server-wide body budget until the handler is done with it.
class Conn::BodyReservation {
 public:
  explicit BodyReservation(ServerCore& core) : core_(core) {}
  ~BodyReservation() {
    if (bytes_ != 0) core_.releaseBodyMemory(bytes_);
  }
  bool take(std::size_t bytes) {
    if (!core_.reserveBodyMemory(bytes)) return false;
    bytes_ = bytes;
    return true;
  }
  // Once the body is in, only what it holds stays reserved.
  void shrinkTo(std::size_t bytes) {
    if (bytes >= bytes_) return;
    core_.releaseBodyMemory(bytes_ - bytes);
    bytes_ = bytes;
  }
  void release() { shrinkTo(0); }

 private:
  ServerCore& core_;
  std::size_t bytes_ = 0;
};

asio::awaitable<void> Conn::serveOne(Parser& parser, bool& keep) {
  keep = false;
  auto& msg = parser.get();

  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  if (!splitTarget(req.target, req.path, req.rawQuery) || !transferCodingAcceptable(msg)) {
    co_await writeRawError(400);
    co_return;
  }
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.remoteAddr = remote_;
  req.tls = stream_.isTls();
  bool asteriskOptions = req.method == "OPTIONS" && req.target == "*";

  // The route and its gate decide on the headers: a refused body is never read.
  if (!asteriskOptions) {
    if (auto refused = core_->router.screen(req)) {
      bool bodyPending = !parser.is_done();
      bool keepAfter = !bodyPending && msg.keep_alive() && !core_->isShuttingDown() &&
                       !headersHaveToken(refused->headers, "Connection", "close");
      bool written = co_await writeResponse(req, *refused, keepAfter, msg.version());
      if (!written) {
        closeStream();
      } else if (bodyPending) {
        co_await lingerClose();
      } else if (!keepAfter) {
        co_await closeAfterAnswer();
      }
      keep = written && keepAfter;
      co_return;
    }
  }

  BodyReservation reservation(*core_);
  if (!parser.is_done()) {
    // A body of unknown length may grow to the limit.
    std::size_t announced = msg.has_content_length()
                                ? static_cast<std::size_t>(parser.content_length().value_or(0))
                                : core_->options.bodyLimit;
    bool reserved = reservation.take(announced);
    if (!reserved) {
      logLine(fmt::format("http: {} {} remote={} refused: request bodies in flight at their limit",
                          req.method, req.path, remote_));
      co_await writeRawError(503);
      co_return;
    }
    if (auto expect = msg[http::field::expect]; iequals(expect, "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      auto [ec, n] = co_await http::async_write(stream_, cont, kTuple);
      if (ec) {
        closeStream();
        co_return;
      }
    }
    if (core_->options.bodyReadTimeout.count() > 0) {
      stream_.expires_after(core_->options.bodyReadTimeout);
    }
    auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, kTuple);
    stream_.expires_never();
    if (ec) {
      unsigned status = readErrorStatus(ec);
      if (status != 0 && ec != http::error::partial_message) {
        co_await writeRawError(status);
      } else {
        closeStream();
      }
      co_return;
    }
    reservation.shrinkTo(msg.body().size());
    // Trailer fields join the header.
    req.headers = Headers{};
    for (const auto& f : msg) {
      req.headers.add(std::string(f.name_string()), std::string(f.value()));
    }
  }
  req.body = std::move(msg.body());
  msg.body().clear();
  bool wantKeep = msg.keep_alive();
  unsigned version = msg.version();

  if (asteriskOptions) {
    Response res;
    co_await writeResponse(req, res, wantKeep && !core_->isShuttingDown(), version);
    keep = wantKeep && !core_->isShuttingDown();
    co_return;
  }

  ConnExchange ex(*this, std::move(req), msg);
  bool failed = false;
  try {
    co_await core_->router.serve(ex);
  } catch (const std::exception& e) {
    logLine(fmt::format("http: panic serving {}: {}", remote_, e.what()));
    failed = true;
  } catch (...) {
    logLine(fmt::format("http: panic serving {}: unknown exception", remote_));
    failed = true;
  }
  ex.endCallerWatch();
  // The share goes back before the answer leaves, so a caller that has its answer can rely on it.
  reservation.release();
  if (ex.upgraded()) co_return;

  Response& res = ex.response();
  if (!failed && (res.status < 100 || res.status > 999)) {
    logLine(fmt::format("http: invalid status code {} for {}", res.status, ex.request().path));
    failed = true;
  }
  if (failed) {
    res = Response{};
    writeText(res, 500, "Internal Server Error");
  }
  // A caller that closed its side sends nothing more.
  keep = wantKeep && !failed && !ex.callerGone() && !core_->isShuttingDown() &&
         !headersHaveToken(res.headers, "Connection", "close");
  // GCC 12 miscompiles co_await inside a condition: take the result first.
  bool written = co_await writeResponse(ex.request(), res, keep, version);
  if (!written) {
    keep = false;
    closeStream();
    co_return;
  }
  if (!keep) co_await closeAfterAnswer();
}

// Over TLS a close_notify goes first, so the client can tell the end from a cut; its answer
// is waited for briefly.
asio::awaitable<void> Conn::closeAfterAnswer() {
  if (stream_.isTls()) {
    stream_.expires_after(kLingerTime);
    co_await stream_.tls().async_shutdown(kTuple);
  }
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.close();
}

asio::awaitable<bool> Conn::writeResponse(const Request& req, Response& res, bool keep,
                                          unsigned version) {
  http::response<http::string_body> out;
  out.version(11);
  out.result(res.status);
  for (const auto& [name, value] : res.headers.fields()) {
    if (!validHeaderName(name)) continue;
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") ||
        iequals(name, "Connection")) {
      continue;
    }
    out.insert(name, headerValue(value));
  }
  bool bodyAllowed = !(res.status / 100 == 1 || res.status == 204 || res.status == 304);
  if (bodyAllowed) {
    if (!res.headers.has("Content-Type") && !res.body.empty()) {
      out.set(http::field::content_type, sniffContentType(res.body));
    }
    out.content_length(res.body.size());
    out.body() = std::move(res.body);
  }
  if (!res.headers.has("Date")) out.set(http::field::date, httpDate());
  if (!keep) {
    out.set(http::field::connection, "close");
  } else if (version == 10) {
    out.set(http::field::connection, "keep-alive");
  }

  http::response_serializer<http::string_body> sr{out};
  beast::error_code ec;
  if (req.method == "HEAD") {
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream_, sr, kTuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream_, sr, kTuple);
  }
  co_return !ec;
}

// Answers a request that could not be read, then closes.
asio::awaitable<void> Conn::writeRawError(unsigned status) {
  std::string text = fmt::format("{} {}", status, statusText(status));
  std::string wire = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      text, text);
  stream_.expires_never();
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(wire), kTuple);
  if (ec) {
    closeStream();
    co_return;
  }
  co_await lingerClose();
}

asio::awaitable<void> Conn::lingerClose() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  char scratch[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
  }
  stream_.close();
}


}  // namespace tarn::net
