// The HTTP/1.1 server and the server side of WebSocket connections. This and the two
// clients are the only places Beast is instantiated.
#include "net/http_server.h"

#include "common/log.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

namespace tarn::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Generous: a tool-permission request may carry a whole file an AI tool wants to write.
constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
// Agents send proposal diffs of any size in one frame; zero lifts Beast's limit.
constexpr std::size_t kWsReadMax = 0;
// How long a close handshake may take before the socket is dropped.
constexpr std::chrono::seconds kWsCloseTimeout{5};
// A connection that has not sent its first request is left this long after accept
// before shutdown closes it: its request may be on the way.
constexpr std::chrono::seconds kNewConnGrace{5};
// After an error answer, unread input is drained this long so the answer is not lost
// to a reset.
constexpr std::chrono::milliseconds kLingerTime{500};

using tarn::logLine;

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

// A body type for handlers that did not say: HTML, plain text or bytes.
std::string sniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  std::size_t i = head.find_first_not_of(" \t\n\f\r");
  std::string_view s = i == std::string_view::npos ? std::string_view{} : head.substr(i);
  static constexpr std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
      "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto sig : kHtml) {
    if (s.size() > sig.size() && iequals(s.substr(0, sig.size()), sig) &&
        (s[sig.size()] == ' ' || s[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (s.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) !=
                                      std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Header values never carry line breaks onto the wire.
std::string headerValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

bool listHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool headersHaveToken(const Headers& h, std::string_view name, std::string_view token) {
  for (const auto& [n, v] : h.fields()) {
    if (iequals(n, name) && listHasToken(v, token)) return true;
  }
  return false;
}

// A Sec-WebSocket-Key must be the base64 form of 16 bytes.
bool validChallengeKey(std::string_view key) {
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (char c : key.substr(0, 22)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  }
  return true;
}

// Splits the request target into its decoded path and raw query.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  if (target == "*") {
    path = "*";
    return true;
  }
  std::string_view rawPath = target;
  if (!target.starts_with('/')) {
    auto u = boost::urls::parse_uri(target);
    if (!u) return false;
    std::string_view encPath = u->encoded_path();
    rawPath = encPath;
    if (u->has_query()) rawQuery = std::string(u->encoded_query());
  } else if (auto q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    rawQuery = std::string(target.substr(q + 1));
  }
  auto pct = boost::urls::make_pct_string_view(rawPath);
  if (!pct) return false;
  path = pct->decode();
  return true;
}

const char* statusText(unsigned status) {
  switch (status) {
    case 400: return "Bad Request";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

class Conn;

// Everything the accept loops and connections share; outlives the HttpServer object while
// connections remain.
struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(asio::io_context& io, Router r, ServerOptions o)
      : io(io), router(std::move(r)), options(o), acceptStrand(asio::make_strand(io)) {}

  asio::io_context& io;
  Router router;
  ServerOptions options;
  asio::strand<asio::io_context::executor_type> acceptStrand;
  std::list<tcp::acceptor> acceptors;  // stable addresses for the accept loops
  unsigned short boundPort = 0;
  bool started = false;

  struct Waiter {
    std::function<void(bool)> done;
    std::unique_ptr<asio::steady_timer> timer;
    bool fired = false;
  };
  std::vector<std::shared_ptr<Waiter>> waiters;  // touched on acceptStrand only

  std::mutex mu;
  bool shuttingDown = false;
  std::size_t busy = 0;  // connections with a request (or a first request) in progress
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;

  bool isShuttingDown() {
    std::lock_guard lock(mu);
    return shuttingDown;
  }

  void adjustBusy(bool up) {
    bool idle = false;
    {
      std::lock_guard lock(mu);
      if (up) {
        ++busy;
      } else {
        --busy;
      }
      idle = shuttingDown && busy == 0;
    }
    if (idle) asio::post(acceptStrand, [self = shared_from_this()] { self->fireWaiters(); });
  }

  // On acceptStrand: reports success to every waiter once nothing is busy.
  void fireWaiters() {
    {
      std::lock_guard lock(mu);
      if (busy != 0) return;
    }
    auto pending = waiters;
    for (auto& w : pending) {
      if (w->fired) continue;
      w->fired = true;
      w->timer->cancel();
      w->done(true);
    }
  }

  void registerConn(const std::shared_ptr<Conn>& c);
  void unregisterConn(Conn* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
  }
  asio::awaitable<void> acceptLoop(tcp::acceptor& acc);
  void shutdown(std::chrono::milliseconds deadline, std::function<void(bool)> done);
};


// Server side of an upgraded connection. All stream work runs on the connection's strand;
// writers take turns so frames never interleave.
class WsSession final : public WebSocket, public std::enable_shared_from_this<WsSession> {
 public:
  explicit WsSession(beast::tcp_stream&& s) : ws_(std::move(s)), ex_(ws_.get_executor()) {}

  websocket::stream<beast::tcp_stream>& stream() { return ws_; }

  // Each operation runs as its own coroutine on the connection's strand, whatever executor
  // the caller is on. The operation is a named local: GCC 12 mishandles temporaries with
  // destructors inside a co_await expression.
  asio::awaitable<std::optional<WsMessage>> read() override {
    auto op = [self = shared_from_this()]() -> asio::awaitable<std::optional<WsMessage>> {
      auto [ec, n] = co_await self->ws_.async_read(self->rbuf_, kTuple);
      if (ec) co_return std::nullopt;
      WsMessage m{self->ws_.got_binary(), beast::buffers_to_string(self->rbuf_.data())};
      self->rbuf_.consume(self->rbuf_.size());
      co_return m;
    };
    co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<bool> write(std::string data, bool binary) override {
    auto op = [self = shared_from_this(), data = std::move(data),
               binary]() -> asio::awaitable<bool> {
      co_await self->takeTurn();
      bool ok = false;
      if (!self->closing_ && self->ws_.is_open()) {
        self->ws_.binary(binary);
        auto [ec, n] = co_await self->ws_.async_write(asio::buffer(data), kTuple);
        ok = !ec;
      }
      self->passTurn();
      co_return ok;
    };
    co_return co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }

  asio::awaitable<void> close() override {
    auto op = [self = shared_from_this()]() -> asio::awaitable<void> {
      if (self->closing_) co_return;
      self->closing_ = true;
      co_await self->takeTurn();
      if (self->ws_.is_open()) {
        auto [ec] = co_await self->ws_.async_close(websocket::close_code::normal, kTuple);
        if (ec) {
          beast::error_code ignored;
          beast::get_lowest_layer(self->ws_).socket().close(ignored);
        }
      }
      self->passTurn();
    };
    co_await asio::co_spawn(ex_, std::move(op), asio::use_awaitable);
  }

  asio::any_io_executor executor() const override { return ex_; }

 private:
  // Waits until no other write or close is on the stream.
  asio::awaitable<void> takeTurn() {
    if (!writing_) {
      writing_ = true;
      co_return;
    }
    auto timer = std::make_shared<asio::steady_timer>(ws_.get_executor(),
                                                      asio::steady_timer::time_point::max());
    waiting_.push_back(timer);
    co_await timer->async_wait(kTuple);
  }

  // Hands the stream to the next waiting writer, in arrival order.
  void passTurn() {
    if (waiting_.empty()) {
      writing_ = false;
      return;
    }
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    next->cancel();
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::any_io_executor ex_;
  beast::flat_buffer rbuf_;
  bool writing_ = false;
  bool closing_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> waiting_;
};


// A handler's wish to hear that its caller left. Touched on the connection's strand only;
// shared with the pending socket wait, which may complete after the exchange is gone.
struct CallerWatch {
  std::function<void()> gone;
  bool open = true;        // the handler still runs and the connection is not upgraded
  bool registered = false;
  bool waiting = false;    // a readiness wait is on the socket
  bool fired = false;
};

// One accepted connection: reads requests in turn and answers them.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  enum class State { New, Idle, Active, Upgraded, Closed };

  Conn(std::shared_ptr<ServerCore> impl, tcp::socket sock, std::string remote)
      : impl_(std::move(impl)),
        stream_(std::move(sock)),
        ex_(stream_.get_executor()),
        remote_(std::move(remote)),
        grace_(ex_),
        acceptedAt_(std::chrono::steady_clock::now()) {}

  ~Conn() { impl_->unregisterConn(this); }

  // Stays valid after the stream moved into a WebSocket.
  asio::any_io_executor executor() const { return ex_; }

  // Registered connections start busy: their first request is awaited.
  void markRegisteredBusy() { busy_ = true; }

  asio::awaitable<void> run();

  // On the strand: shutdown began.
  void onShutdown() {
    if (state_ == State::Idle) {
      closeStream();
    } else if (state_ == State::New) {
      grace_.expires_at(acceptedAt_ + kNewConnGrace);
      grace_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec && self->state_ == State::New) self->closeStream();
      });
    }
  }

 private:
  class ConnExchange;

  void setBusy(bool b) {
    if (busy_ == b) return;
    busy_ = b;
    impl_->adjustBusy(b);
  }

  void closeStream() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // On the strand, while a handler runs: nothing else reads the socket until it returns.
  void startCallerWatch(const std::shared_ptr<CallerWatch>& w, std::function<void()> gone) {
    if (!w->open || w->registered || !gone) return;
    w->registered = true;
    // Bytes already read ahead are the next pipelined request: the caller is still there.
    if (buffer_.size() != 0 || !stream_.socket().is_open()) return;
    w->gone = std::move(gone);
    armCallerWatch(w);
  }

  // Waits for readability, then peeks so that a following request stays unread for the
  // parser: end of stream or a socket error means the caller left, data means it did not.
  void armCallerWatch(const std::shared_ptr<CallerWatch>& w) {
    w->waiting = true;
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this(), w](beast::error_code ec) {
          w->waiting = false;
          if (!w->open || ec == asio::error::operation_aborted) return;
          if (!ec) {
            char c;
            ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1,
                               MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) return;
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

  // On the strand, when the handler returned or the connection is being upgraded.
  void endCallerWatch(CallerWatch& w) {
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

  asio::awaitable<void> serveOne(http::request_parser<http::string_body>& parser, bool& keep);
  asio::awaitable<void> writeRawError(unsigned status);
  asio::awaitable<void> lingerClose();
  asio::awaitable<bool> writeResponse(const Request& req, Response& res, bool keep,
                                      unsigned version);

  std::shared_ptr<ServerCore> impl_;
  beast::tcp_stream stream_;
  asio::any_io_executor ex_;
  beast::flat_buffer buffer_;
  std::string remote_;
  asio::steady_timer grace_;
  std::chrono::steady_clock::time_point acceptedAt_;
  State state_ = State::New;
  bool busy_ = false;
};

class Conn::ConnExchange final : public Exchange {
 public:
  ConnExchange(Conn& conn, Request req, http::request<http::string_body>& msg)
      : conn_(conn), req_(std::move(req)), msg_(msg), watch_(std::make_shared<CallerWatch>()) {}

  const Request& request() const override { return req_; }
  Response& response() override { return res_; }
  asio::any_io_executor executor() const override { return conn_.executor(); }

  void onCallerGone(std::function<void()> gone) override {
    asio::dispatch(conn_.executor(), [conn = conn_.shared_from_this(), w = watch_,
                                      gone = std::move(gone)]() mutable {
      conn->startCallerWatch(w, std::move(gone));
    });
  }

  // The handler returned: no callback from now on.
  void endCallerWatch() { conn_.endCallerWatch(*watch_); }
  bool callerGone() const { return watch_->fired; }

  asio::awaitable<std::shared_ptr<WebSocket>> acceptWebSocket() override {
    if (attempted_) co_return nullptr;
    attempted_ = true;
    if (!checkUpgrade()) co_return nullptr;

    // From here the connection belongs to the WebSocket, whatever the outcome.
    conn_.endCallerWatch(*watch_);
    upgraded_ = true;
    conn_.state_ = State::Upgraded;
    conn_.setBusy(false);
    auto ws = std::make_shared<WsSession>(std::move(conn_.stream_));
    auto& s = ws->stream();
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = kWsCloseTimeout;
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    s.set_option(opt);
    s.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& r) { r.erase(http::field::server); }));
    s.read_message_max(kWsReadMax);
    auto [ec] = co_await s.async_accept(msg_, kTuple);
    if (ec) co_return nullptr;
    co_return ws;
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
  bool attempted_ = false;
  bool upgraded_ = false;
};

}  // namespace

asio::awaitable<void> Conn::run() {
  auto self = shared_from_this();
  try {
    for (;;) {
      if (state_ != State::New) {
        state_ = State::Idle;
        setBusy(false);
        if (impl_->isShuttingDown()) {
          closeStream();
          break;
        }
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      if (impl_->options.readHeaderTimeout.count() > 0) {
        stream_.expires_after(impl_->options.readHeaderTimeout);
      } else {
        stream_.expires_never();
      }
      auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kTuple);
      if (ec) {
        if (ec == http::error::body_limit) {
          co_await writeRawError(413);
        } else if (ec == http::error::header_limit) {
          co_await writeRawError(431);
        } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          co_await writeRawError(400);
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
  }
  if (state_ != State::Upgraded) state_ = State::Closed;
  setBusy(false);
}

asio::awaitable<void> Conn::serveOne(http::request_parser<http::string_body>& parser,
                                     bool& keep) {
  keep = false;
  auto& msg = parser.get();
  if (!parser.is_done()) {
    if (auto expect = msg[http::field::expect]; iequals(expect, "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      auto [ec, n] = co_await http::async_write(stream_, cont, kTuple);
      if (ec) {
        closeStream();
        co_return;
      }
    }
    auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, kTuple);
    if (ec == http::error::body_limit) {
      co_await writeRawError(413);
      co_return;
    }
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::partial_message) {
        co_await writeRawError(400);
      } else {
        closeStream();
      }
      co_return;
    }
  }

  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  if (!splitTarget(req.target, req.path, req.rawQuery)) {
    co_await writeRawError(400);
    co_return;
  }
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(msg.body());
  msg.body().clear();
  req.remoteAddr = remote_;
  req.tls = false;
  bool wantKeep = msg.keep_alive();
  unsigned version = msg.version();

  if (req.method == "OPTIONS" && req.target == "*") {
    Response res;
    co_await writeResponse(req, res, wantKeep && !impl_->isShuttingDown(), version);
    keep = wantKeep && !impl_->isShuttingDown();
    co_return;
  }

  ConnExchange ex(*this, std::move(req), msg);
  bool failed = false;
  try {
    co_await impl_->router.serve(ex);
  } catch (const std::exception& e) {
    logLine(fmt::format("http: panic serving {}: {}", remote_, e.what()));
    failed = true;
  } catch (...) {
    logLine(fmt::format("http: panic serving {}: unknown exception", remote_));
    failed = true;
  }
  ex.endCallerWatch();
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
  keep = wantKeep && !failed && !ex.callerGone() && !impl_->isShuttingDown() &&
         !headersHaveToken(res.headers, "Connection", "close");
  // GCC 12 miscompiles co_await inside a condition: take the result first.
  bool written = co_await writeResponse(ex.request(), res, keep, version);
  if (!written) {
    keep = false;
    closeStream();
    co_return;
  }
  if (!keep) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }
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

void ServerCore::registerConn(const std::shared_ptr<Conn>& c) {
  bool sd = false;
  {
    std::lock_guard lock(mu);
    conns.emplace(c.get(), c);
    ++busy;
    c->markRegisteredBusy();
    sd = shuttingDown;
  }
  if (sd) asio::post(c->executor(), [c] { c->onShutdown(); });
}

asio::awaitable<void> ServerCore::acceptLoop(tcp::acceptor& acc) {
  auto self = shared_from_this();
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::make_strand(io), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
      if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
      logLine(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(),
                          backoff.count()));
      asio::steady_timer t(acceptStrand, backoff);
      co_await t.async_wait(kTuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    beast::error_code epErr;
    auto peer = sock.remote_endpoint(epErr);
    if (epErr) continue;  // gone already
    sock.set_option(tcp::no_delay(true), epErr);
    sock.set_option(asio::socket_base::keep_alive(true), epErr);
    auto conn = std::make_shared<Conn>(self, std::move(sock), formatEndpoint(peer));
    registerConn(conn);
    asio::co_spawn(conn->executor(), conn->run(), asio::detached);
  }
}

void ServerCore::shutdown(std::chrono::milliseconds deadline,
                                std::function<void(bool)> done) {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(mu);
    shuttingDown = true;
    for (auto& [ptr, weak] : conns) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  auto self = shared_from_this();
  asio::post(acceptStrand, [self, deadline, done = std::move(done)]() mutable {
    for (auto& acc : self->acceptors) {
      beast::error_code ignored;
      acc.close(ignored);
    }
    auto w = std::make_shared<Waiter>();
    w->done = std::move(done);
    w->timer = std::make_unique<asio::steady_timer>(self->acceptStrand, deadline);
    self->waiters.push_back(w);
    w->timer->async_wait([self, w](beast::error_code ec) {
      if (ec || w->fired) return;
      w->fired = true;
      w->done(false);
    });
    self->fireWaiters();
  });
  for (auto& c : live) {
    asio::post(c->executor(), [c] { c->onShutdown(); });
  }
  // Release the references outside the lock: a Conn unregisters itself when destroyed.
  live.clear();
}

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[host]:port"; the error text names what is wrong.
Result<HostPort> splitHostPort(const std::string& address) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("listen tcp: address {}: {}", address, why));
  };
  auto lastColon = address.rfind(':');
  if (lastColon == std::string::npos) return bad("missing port in address");
  HostPort hp;
  std::size_t j = 0, k = 0;  // where stray brackets are looked for
  if (address.front() == '[') {
    auto end = address.find(']');
    if (end == std::string::npos) return bad("missing ']' in address");
    if (end + 1 == address.size()) return bad("missing port in address");
    if (end + 1 != lastColon) {
      return bad(address[end + 1] == ':' ? "too many colons in address"
                                         : "missing port in address");
    }
    hp.host = address.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    hp.host = address.substr(0, lastColon);
    if (hp.host.find(':') != std::string::npos) return bad("too many colons in address");
  }
  if (address.find('[', j) != std::string::npos) return bad("unexpected '[' in address");
  if (address.find(']', k) != std::string::npos) return bad("unexpected ']' in address");
  hp.port = address.substr(lastColon + 1);
  return hp;
}

Result<unsigned short> parsePort(const std::string& port) {
  if (port.empty()) return 0;
  bool numeric = port.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    if (port.size() > 5 || std::stoul(port) > 65535) {
      return fail(fmt::format("listen tcp: address {}: invalid port", port));
    }
    return static_cast<unsigned short>(std::stoul(port));
  }
  servent se{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &found) == 0 && found) {
    return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
  }
  return fail(fmt::format("listen tcp: lookup tcp/{}: unknown port", port));
}

std::string joinHostPort(const std::string& host, unsigned short port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

struct HttpServer::Impl : ServerCore {
  using ServerCore::ServerCore;
};

HttpServer::HttpServer(asio::io_context& io, Router router, ServerOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(router), options)) {}

HttpServer::~HttpServer() {
  asio::post(impl_->acceptStrand, [impl = impl_] {
    for (auto& acc : impl->acceptors) {
      beast::error_code ignored;
      acc.close(ignored);
    }
  });
}

Result<> HttpServer::listen(const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  auto port = parsePort(hp->port);
  if (!port) return std::unexpected(port.error());

  auto open = [&](const tcp::endpoint& ep, bool dualStack,
                  const std::string& shown) -> Result<> {
    tcp::acceptor acc(impl_->io);
    beast::error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec) return fail(fmt::format("listen tcp {}: socket: {}", shown, ec.message()));
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (dualStack) {
      acc.set_option(asio::ip::v6_only(false), ec);
      if (ec) return fail(fmt::format("listen tcp {}: setsockopt: {}", shown, ec.message()));
    }
    acc.bind(ep, ec);
    if (ec) return fail(fmt::format("listen tcp {}: bind: {}", shown, ec.message()));
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("listen tcp {}: listen: {}", shown, ec.message()));
    impl_->boundPort = acc.local_endpoint(ec).port();
    impl_->acceptors.push_back(std::move(acc));
    return {};
  };

  if (hp->host.empty()) {
    std::string shown = fmt::format(":{}", *port);
    auto r = open(tcp::endpoint(tcp::v6(), *port), true, shown);
    if (r || r.error().message.find(": bind: ") != std::string::npos) return r;
    // No IPv6 here: all IPv4 interfaces instead.
    return open(tcp::endpoint(tcp::v4(), *port), false, shown);
  }

  beast::error_code ec;
  auto addr = asio::ip::make_address(hp->host, ec);
  if (ec) {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(hp->host, "", ec);
    if (ec || results.empty()) {
      return fail(fmt::format("listen tcp: lookup {}: {}", hp->host,
                              ec ? ec.message() : "no such host"));
    }
    addr = results.begin()->endpoint().address();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        addr = r.endpoint().address();
        break;
      }
    }
  }
  return open(tcp::endpoint(addr, *port), false, joinHostPort(addr.to_string(), *port));
}

unsigned short HttpServer::port() const { return impl_->boundPort; }

void HttpServer::start() {
  if (impl_->started) return;
  impl_->started = true;
  for (auto& acc : impl_->acceptors) {
    asio::co_spawn(impl_->acceptStrand, impl_->acceptLoop(acc), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        logLine(fmt::format("http: accept loop ended: {}", ex.what()));
      } catch (...) {
        logLine("http: accept loop ended");
      }
    });
  }
}

void HttpServer::shutdown(std::chrono::milliseconds deadline, std::function<void(bool)> done) {
  impl_->shutdown(deadline, std::move(done));
}

}  // namespace tarn::net
