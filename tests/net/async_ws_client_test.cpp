#include "net/async_ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "net/http_server.h"
#include "net/test_certs.h"

namespace tarn::net {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kWait = 10s;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- test certificates ----

using namespace testing_tls;

// A private folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarn-wsc-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A listening socket on 127.0.0.1 that nobody serves: the kernel completes the TCP
// handshake, then nothing ever answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// ---- a peer written with Beast directly ----

// What the endpoint made of one connection, recorded when the connection ended.
struct Seen {
  bool upgraded = false;
  std::optional<WsCloseStatus> close;  // the client's close frame
};

// A WebSocket endpoint, plain or over TLS, for what our own server does not offer: it tells
// which close frame it got, closes with any code, and sends messages of a given size.
// Messages: "close <code> <word>" closes; "send <n>" answers n bytes; "mute" stops reading;
// anything else echoes.
class BeastEndpoint {
 public:
  // Plain ws:// without an identity.
  BeastEndpoint(asio::io_context& io, const Identity* identity)
      : st_(std::make_shared<State>(io)) {
    if (identity) {
      st_->tls.emplace(ssl::context::tls_server);
      check(SSL_CTX_use_certificate(st_->tls->native_handle(), identity->cert.get()) == 1 &&
                SSL_CTX_use_PrivateKey(st_->tls->native_handle(), identity->key.get()) == 1,
            "server context");
    }
    tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    st_->acceptor.open(ep.protocol());
    st_->acceptor.bind(ep);
    st_->acceptor.listen();
    port_ = st_->acceptor.local_endpoint().port();
    asio::co_spawn(st_->acceptor.get_executor(), acceptLoop(st_), asio::detached);
  }

  ~BeastEndpoint() {
    asio::post(st_->acceptor.get_executor(), [st = st_] {
      boost::system::error_code ignored;
      st->acceptor.close(ignored);
    });
  }

  unsigned short port() const { return port_; }

  // The next connection that ended.
  std::optional<Seen> next() {
    std::unique_lock lock(st_->mu);
    if (!st_->cv.wait_for(lock, kWait, [&] { return !st_->seen.empty(); })) return std::nullopt;
    Seen s = std::move(st_->seen.front());
    st_->seen.pop_front();
    return s;
  }

 private:
  struct State {
    explicit State(asio::io_context& io) : acceptor(asio::make_strand(io)), io(io) {}
    tcp::acceptor acceptor;
    asio::io_context& io;
    std::optional<ssl::context> tls;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Seen> seen;
  };

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(asio::make_strand(st->io), kTuple);
      if (ec) co_return;
      auto exec = sock.get_executor();
      asio::co_spawn(exec, serve(st, std::move(sock)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> st, tcp::socket sock) {
    Seen seen;
    if (st->tls) {
      websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(sock), *st->tls);
      auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple);
      if (!hec) co_await talk(ws, seen);
    } else {
      websocket::stream<beast::tcp_stream> ws(std::move(sock));
      co_await talk(ws, seen);
    }
    {
      std::lock_guard lock(st->mu);
      st->seen.push_back(std::move(seen));
    }
    st->cv.notify_all();
  }

  template <class Ws>
  static asio::awaitable<void> talk(Ws& ws, Seen& seen) {
    auto [aec] = co_await ws.async_accept(kTuple);
    if (aec) co_return;
    seen.upgraded = true;
    beast::flat_buffer buf;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buf, kTuple);
      if (ec) {
        if (ec == websocket::error::closed) {
          seen.close = WsCloseStatus{static_cast<std::uint16_t>(ws.reason().code),
                                     std::string(ws.reason().reason.data(),
                                                 ws.reason().reason.size())};
        }
        co_return;
      }
      std::string msg = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      unsigned code = 0;
      std::size_t size = 0;
      char word[64] = {};
      if (std::sscanf(msg.c_str(), "close %u %63s", &code, word) == 2) {
        websocket::close_reason cr(static_cast<websocket::close_code>(code), word);
        co_await ws.async_close(cr, kTuple);
        co_return;
      }
      if (msg == "mute") {
        // Reads nothing more, so pings go unanswered, until the client gives up.
        asio::steady_timer never(ws.get_executor(), asio::steady_timer::time_point::max());
        co_await never.async_wait(kTuple);
        co_return;
      }
      if (std::sscanf(msg.c_str(), "send %zu", &size) == 1) msg.assign(size, 'z');
      ws.binary(ws.got_binary());
      auto [wec, wn] = co_await ws.async_write(asio::buffer(msg), kTuple);
      if (wec) co_return;
    }
  }

  std::shared_ptr<State> st_;
  unsigned short port_ = 0;
};

// ---- the fixture: our own server on loopback ----

using Socket = std::shared_ptr<ClientWebSocket>;

class AsyncWsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installRoutes();
    server_ = std::make_unique<HttpServer>(io_, router_);
    auto listened = server_->listen("127.0.0.1:0");
    ASSERT_TRUE(listened) << listened.error().message;
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    wsBase_ = "ws://127.0.0.1:" + std::to_string(server_->port());
  }

  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    server_.reset();
  }

  // Runs the coroutine `f` makes on the io_context and waits for its result.
  template <class F>
  auto run(F f) {
    auto done = asio::co_spawn(io_, std::move(f), asio::use_future);
    if (done.wait_for(kWait) != std::future_status::ready) {
      throw std::runtime_error("gave up waiting");
    }
    return done.get();
  }

  Result<Socket> connect(std::string url, Headers headers = {}, WsConnectOptions options = {}) {
    return run([this, url, headers, options] {
      return connectWebSocket(io_.get_executor(), url, headers, options);
    });
  }

  Socket connected(const std::string& url, WsConnectOptions options = {}) {
    auto ws = connect(url, {}, options);
    if (!ws) throw std::runtime_error(ws.error().message);
    return *ws;
  }

  std::optional<WsMessage> read(const Socket& ws) {
    return run([ws] { return ws->read(); });
  }

  bool write(const Socket& ws, std::string text) {
    return run([ws, text] { return ws->write(text); });
  }

  void close(const Socket& ws, std::uint16_t code, std::string reason) {
    run([ws, code, reason] { return ws->close(code, reason); });
  }

  void installRoutes() {
    auto echo = [](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
      for (;;) {
        auto msg = co_await ws->read();
        if (!msg) co_return;
        bool written = co_await ws->write(msg->data, msg->binary);
        if (!written) co_return;
      }
    };
    router_.handle("/ws", [echo](Exchange& ex) -> asio::awaitable<void> {
      auto ws = co_await ex.acceptWebSocket();
      if (!ws) co_return;
      co_await echo(ws);
    });
    // Lets only the right bearer in and first tells what the upgrade request carried.
    router_.handle("/ws-agent", [echo](Exchange& ex) -> asio::awaitable<void> {
      const Request& req = ex.request();
      if (req.headers.get("Authorization") != "Bearer s3cret") {
        writeText(ex.response(), 401, "unauthorized for agent");
        co_return;
      }
      std::string seen = req.headers.get("Authorization") + "|" + req.headers.get("X-Build") +
                         "|" + req.headers.get("User-Agent") + "|" + req.queryParam("agentId");
      auto ws = co_await ex.acceptWebSocket();
      if (!ws) co_return;
      bool written = co_await ws->write(seen);
      if (!written) co_return;
      co_await echo(ws);
    });
    router_.handle("/ws-close", [](Exchange& ex) -> asio::awaitable<void> {
      auto ws = co_await ex.acceptWebSocket();
      if (!ws) co_return;
      co_await ws->write("bye");
      co_await ws->close();
    });
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::string wsBase_;
};

TEST_F(AsyncWsClientTest, UpgradeCarriesTheCallersHeadersAndEchoes) {
  Headers headers;
  headers.add("Authorization", "Bearer s3cret");
  headers.add("X-Build", "42");
  headers.add("User-Agent", "agent-under-test");
  auto ws = connect(wsBase_ + "/ws-agent?agentId=a1", headers);
  ASSERT_TRUE(ws) << ws.error().message;
  auto first = read(*ws);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "Bearer s3cret|42|agent-under-test|a1");

  ASSERT_TRUE(write(*ws, "ping"));
  auto echo = read(*ws);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "ping");
  EXPECT_FALSE(echo->binary);

  auto bin = run([ws = *ws] { return ws->write(std::string("\x00\x01\xff", 3), true); });
  ASSERT_TRUE(bin);
  auto binEcho = read(*ws);
  ASSERT_TRUE(binEcho);
  EXPECT_TRUE(binEcho->binary);
  EXPECT_EQ(binEcho->data, std::string("\x00\x01\xff", 3));
  EXPECT_EQ((*ws)->endReason(), "");
}

TEST_F(AsyncWsClientTest, DialFailuresSayWhy) {
  Headers wrongToken;
  wrongToken.add("Authorization", "Bearer nope");
  unsigned short freePort = 0;
  {
    SilentListener l;  // closed again: nothing listens on the port afterwards
    freePort = l.port();
  }
  struct Case {
    std::string url;
    Headers headers;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {wsBase_ + "/ws-agent?agentId=a1", {}, {"upgrade refused: 401", "unauthorized for agent"}},
      {wsBase_ + "/ws-agent?agentId=a1", wrongToken, {"upgrade refused: 401"}},
      {wsBase_ + "/nowhere", {}, {"upgrade refused: 404", "404 page not found"}},
      {"http://127.0.0.1:1/x", {}, {"unsupported protocol scheme \"http\""}},
      {"ws://127.0.0.1:" + std::to_string(freePort) + "/x", {}, {"connect: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ws = connect(c.url, c.headers);
    ASSERT_FALSE(ws);
    EXPECT_THAT(ws.error().message, StartsWith("dial " + c.url + ": "));
    for (const auto& s : c.says) EXPECT_THAT(ws.error().message, HasSubstr(s));
  }
}

TEST_F(AsyncWsClientTest, ConnectTimeoutCoversAnUnansweredUpgradeOrTlsHello) {
  SilentListener silent;
  WsConnectOptions options;
  options.connectTimeout = 200ms;
  for (std::string scheme : {"ws", "wss"}) {
    std::string url = scheme + "://localhost:" + std::to_string(silent.port()) + "/x";
    SCOPED_TRACE(url);
    auto ws = connect(url, {}, options);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message, "dial " + url + ": timeout");
  }
}

TEST_F(AsyncWsClientTest, WritesGoOutInCallOrder) {
  auto ws = connected(wsBase_ + "/ws");
  // Started one after another on the connection's strand without waiting for each.
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    asio::co_spawn(
        ws->executor(),
        [ws, i]() -> asio::awaitable<void> {
          std::string text = "m" + std::to_string(i);
          auto op = ws->write(std::move(text));
          co_await std::move(op);
        },
        asio::detached);
  }
  for (int i = 0; i < kCount; ++i) {
    auto m = read(ws);
    ASSERT_TRUE(m) << "message " << i << ": " << ws->endReason();
    ASSERT_EQ(m->data, "m" + std::to_string(i));
  }
}

TEST_F(AsyncWsClientTest, ConcurrentWritersNeitherInterleaveNorReorder) {
  auto ws = connected(wsBase_ + "/ws");
  // Writers on other threads' executors, each waiting for its own writes; messages large
  // enough to take several socket writes each.
  constexpr int kWriters = 4, kEach = 40;
  std::atomic<int> failed{0};
  for (int w = 0; w < kWriters; ++w) {
    asio::co_spawn(
        io_.get_executor(),
        [ws, w, &failed]() -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            std::string text = std::to_string(w) + ":" + std::to_string(i) + ":" +
                               std::string(64 * 1024, static_cast<char>('a' + w));
            auto op = ws->write(std::move(text));
            bool ok = co_await std::move(op);
            if (!ok) ++failed;
          }
        },
        asio::detached);
  }
  int next[kWriters] = {};
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto m = read(ws);
    ASSERT_TRUE(m) << "message " << n << ": " << ws->endReason();
    int w = -1, i = -1;
    ASSERT_EQ(std::sscanf(m->data.c_str(), "%d:%d:", &w, &i), 2) << m->data.substr(0, 20);
    ASSERT_TRUE(w >= 0 && w < kWriters);
    EXPECT_EQ(i, next[w]++) << "writer " << w;
    std::string prefix = std::to_string(w) + ":" + std::to_string(i) + ":";
    EXPECT_EQ(m->data, prefix + std::string(64 * 1024, static_cast<char>('a' + w)));
  }
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(AsyncWsClientTest, ReadLimitEndsTheConnectionWithTooBig) {
  BeastEndpoint peer(io_, nullptr);
  WsConnectOptions options;
  options.readLimit = 1000;
  auto ws = connected("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", options);

  ASSERT_TRUE(write(ws, "send 1000"));
  auto atLimit = read(ws);
  ASSERT_TRUE(atLimit) << ws->endReason();
  EXPECT_EQ(atLimit->data.size(), 1000u);

  ASSERT_TRUE(write(ws, "send 1001"));
  EXPECT_FALSE(read(ws));
  EXPECT_THAT(ws->endReason(), HasSubstr("larger than the limit of 1000 bytes"));
  auto seen = peer.next();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(seen->close);
  EXPECT_EQ(seen->close->code, kCloseTooBig);
  EXPECT_FALSE(write(ws, "after"));
}

TEST_F(AsyncWsClientTest, ClientCloseSendsItsCodeAndReason) {
  BeastEndpoint peer(io_, nullptr);
  std::string url = "ws://127.0.0.1:" + std::to_string(peer.port()) + "/";
  struct Case {
    std::uint16_t code;
    std::string reason;
    std::uint16_t arrives;  // a code no endpoint may send goes out as a normal closure
  };
  const Case cases[] = {
      {4001, "agent stopping", 4001},
      {kCloseGoingAway, "", kCloseGoingAway},
      {kCloseNoStatus, "reserved", kCloseNormal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto ws = connected(url);
    ASSERT_TRUE(write(ws, "hi"));
    ASSERT_TRUE(read(ws));
    close(ws, c.code, c.reason);
    auto seen = peer.next();
    ASSERT_TRUE(seen);
    ASSERT_TRUE(seen->close);
    EXPECT_EQ(seen->close->code, c.arrives);
    EXPECT_EQ(seen->close->reason, c.reason);
    // The peer answered our close in kind.
    ASSERT_TRUE(ws->peerClose());
    EXPECT_EQ(ws->peerClose()->code, c.arrives);
    EXPECT_EQ(ws->endReason(), "closed: " + std::to_string(c.arrives));
    EXPECT_FALSE(write(ws, "after close"));
    EXPECT_FALSE(read(ws));
    close(ws, kCloseNormal, "");  // a second close is harmless
  }
}

TEST_F(AsyncWsClientTest, OverlongCloseReasonIsCutAtACharacterBoundary) {
  BeastEndpoint peer(io_, nullptr);
  auto ws = connected("ws://127.0.0.1:" + std::to_string(peer.port()) + "/");
  // 122 ASCII bytes, then a two-byte character that would straddle the 123-byte limit.
  std::string reason = std::string(122, 'r') + "\xc3\xa9" + "tail";
  close(ws, 4000, reason);
  auto seen = peer.next();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(seen->close);
  EXPECT_EQ(seen->close->code, 4000);
  EXPECT_EQ(seen->close->reason, std::string(122, 'r'));
}

TEST_F(AsyncWsClientTest, PeerCloseIsReported) {
  // A Beast peer closing with its own code, then our server's normal closure.
  BeastEndpoint peer(io_, nullptr);
  auto ws = connected("ws://127.0.0.1:" + std::to_string(peer.port()) + "/");
  ASSERT_TRUE(write(ws, "close 4002 draining"));
  EXPECT_FALSE(read(ws));
  ASSERT_TRUE(ws->peerClose());
  EXPECT_EQ(ws->peerClose()->code, 4002);
  EXPECT_EQ(ws->peerClose()->reason, "draining");
  EXPECT_EQ(ws->endReason(), "closed by peer: 4002 draining");
  EXPECT_FALSE(write(ws, "after close"));

  auto ours = connected(wsBase_ + "/ws-close");
  EXPECT_EQ(ours->peerClose(), std::nullopt);
  auto bye = read(ours);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->data, "bye");
  EXPECT_FALSE(read(ours));
  ASSERT_TRUE(ours->peerClose());
  EXPECT_EQ(ours->peerClose()->code, kCloseNormal);
}

TEST_F(AsyncWsClientTest, IdleTimeoutEndsAConnectionThatFallsSilent) {
  BeastEndpoint peer(io_, nullptr);
  WsConnectOptions options;
  options.idleTimeout = 300ms;
  auto ws = connected("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", options);
  // A peer that answers keeps the connection.
  ASSERT_TRUE(write(ws, "still there"));
  auto echo = read(ws);
  ASSERT_TRUE(echo) << ws->endReason();
  EXPECT_EQ(echo->data, "still there");

  ASSERT_TRUE(write(ws, "mute"));
  EXPECT_FALSE(read(ws));
  EXPECT_EQ(ws->endReason(), "read: no word from the peer for 300 ms");
}

TEST_F(AsyncWsClientTest, WssVerifiesCertificateAndHostName) {
  Identity trusted = makeIdentity("tarn wsc trusted", "DNS:localhost,IP:127.0.0.1");
  // Trusted, but for another server; "127.0.0.1" as a DNS name must not pass for the address.
  Identity otherName = makeIdentity("tarn wsc other", "DNS:other.example,DNS:127.0.0.1");
  // The right names, but nobody vouches for it.
  Identity untrusted = makeIdentity("tarn wsc untrusted", "DNS:localhost,IP:127.0.0.1");
  TempDir dir;
  {
    std::ofstream out(dir / "ca.pem");
    out << trusted.pem() << otherName.pem();
    ASSERT_TRUE(out.good());
  }
  WsConnectOptions withCa;
  withCa.trust.caFile = (dir / "ca.pem").string();

  {
    BeastEndpoint peer(io_, &trusted);
    for (std::string host : {"localhost", "127.0.0.1"}) {
      std::string url = "wss://" + host + ":" + std::to_string(peer.port()) + "/";
      SCOPED_TRACE(url);
      auto ws = connect(url, {}, withCa);
      ASSERT_TRUE(ws) << ws.error().message;
      ASSERT_TRUE(write(*ws, "over tls"));
      auto echo = read(*ws);
      ASSERT_TRUE(echo) << (*ws)->endReason();
      EXPECT_EQ(echo->data, "over tls");
      close(*ws, kCloseNormal, "done");
      auto seen = peer.next();
      ASSERT_TRUE(seen);
      EXPECT_TRUE(seen->upgraded);
      ASSERT_TRUE(seen->close);
      EXPECT_EQ(seen->close->reason, "done");
    }
  }

  struct Case {
    const char* what;
    const Identity* id;
    std::string host;
    WsConnectOptions options;
  };
  const Case cases[] = {
      {"names another server", &otherName, "localhost", withCa},
      {"names the address only as a DNS name", &otherName, "127.0.0.1", withCa},
      {"is not trusted", &untrusted, "localhost", withCa},
      {"is not trusted", &untrusted, "127.0.0.1", withCa},
      {"is not in the system store", &trusted, "localhost", {}},
  };
  for (const auto& c : cases) {
    BeastEndpoint peer(io_, c.id);
    std::string url = "wss://" + c.host + ":" + std::to_string(peer.port()) + "/";
    SCOPED_TRACE(url + ": certificate " + c.what);
    auto ws = connect(url, {}, c.options);
    ASSERT_FALSE(ws);
    EXPECT_THAT(ws.error().message, StartsWith("dial " + url + ": "));
    EXPECT_THAT(ws.error().message, HasSubstr("certificate could not be verified"));
    auto seen = peer.next();
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->upgraded);
  }

  // A pin replaces the chain and name checks: exactly the pinned certificate, nothing else,
  // and a refused one never sees the upgrade request.
  {
    BeastEndpoint peer(io_, &untrusted);
    WsConnectOptions pinned;
    pinned.trust.pinnedCertSHA256 = untrusted.fingerprint();
    std::string url = "wss://localhost:" + std::to_string(peer.port()) + "/";
    auto ws = connect(url, {}, pinned);
    ASSERT_TRUE(ws) << ws.error().message;
    close(*ws, kCloseNormal, "done");
    auto seen = peer.next();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->upgraded);
  }
  {
    BeastEndpoint peer(io_, &trusted);
    WsConnectOptions pinned = withCa;
    pinned.trust.pinnedCertSHA256 = untrusted.fingerprint();
    std::string url = "wss://localhost:" + std::to_string(peer.port()) + "/";
    auto ws = connect(url, {}, pinned);
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message, "dial " + url + ": TLS certificate mismatch expected=" + untrusted.fingerprint() +
                                      " got=" + trusted.fingerprint());
    auto seen = peer.next();
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->upgraded);
  }

  WsConnectOptions missing;
  missing.trust.caFile = (dir / "absent.pem").string();
  auto ws = connect("wss://localhost:1/", {}, missing);
  ASSERT_FALSE(ws);
  EXPECT_THAT(ws.error().message, HasSubstr("trust file"));
}

}  // namespace
}  // namespace tarn::net
