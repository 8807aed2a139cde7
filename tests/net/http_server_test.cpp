#include "net/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "net/http_client.h"
#include "net/loop_pool.h"
#include "net/ws_client.h"

namespace tarn::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kWait = 10s;

// A plain blocking socket for what the clients do not do on purpose: half-sent headers,
// several requests on one connection. Every read gives up after a few seconds.
class RawConn {
 public:
  explicit RawConn(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() { ::close(fd_); }

  bool connected() const { return connected_; }

  unsigned short localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  bool send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  // Ends this side's sending; reading goes on.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Makes the close in the destructor a reset instead of an orderly end.
  void resetOnClose() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }

  // One response with a Content-Length body: head and body, or nullopt.
  std::optional<std::pair<std::string, std::string>> readResponse() {
    for (;;) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buf_.substr(0, end);
        std::size_t length = 0;
        std::smatch m;
        if (std::regex_search(head, m, std::regex("\r\n[Cc]ontent-[Ll]ength: *([0-9]+)"))) {
          length = std::stoul(m[1]);
        }
        while (buf_.size() < end + 4 + length) {
          if (!fill()) return std::nullopt;
        }
        std::string body = buf_.substr(end + 4, length);
        buf_.erase(0, end + 4 + length);
        return std::make_pair(head, body);
      }
      if (!fill()) return std::nullopt;
    }
  }

  // True when the peer closed (end of stream or reset) before the read time-out.
  bool waitClosed() {
    char tmp[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  bool fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// A one-shot event a test thread can wait on with a time limit.
class Event {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// What one handler that watches for its caller leaving saw. A test makes it under an id
// before sending the request that names the id.
struct WatchProbe {
  Event entered, gone, ended;
  std::atomic<int> goneCalls{0};
  std::mutex mu;
  std::shared_ptr<asio::steady_timer> timer;
  asio::any_io_executor exec;

  // Lets the parked handler return on its own.
  void release() {
    std::lock_guard lock(mu);
    if (timer) asio::post(exec, [t = timer] { t->cancel(); });
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { installRoutes(); }

  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    server_.reset();
  }

  void start(ServerOptions options = {}, const std::string& address = "127.0.0.1:0") {
    server_ = std::make_unique<HttpServer>(io_, router_, options);
    auto listened = server_->listen(address);
    ASSERT_TRUE(listened) << listened.error().message;
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    wsBase_ = "ws://127.0.0.1:" + std::to_string(server_->port());
  }

  // Wakes the handler parked in /slow.
  void releaseSlow() {
    std::lock_guard lock(slowMu_);
    if (slowTimer_) asio::post(slowExec_, [t = slowTimer_] { t->cancel(); });
  }

  std::shared_ptr<WatchProbe> makeProbe(int id) {
    auto p = std::make_shared<WatchProbe>();
    std::lock_guard lock(probesMu_);
    probes_[id] = p;
    return p;
  }

  std::shared_ptr<WatchProbe> findProbe(const Request& req) {
    std::lock_guard lock(probesMu_);
    auto it = probes_.find(std::atoi(req.queryParam("id").c_str()));
    return it == probes_.end() ? nullptr : it->second;
  }

  void installRoutes() {
    // Parks until the caller leaves (or the test releases it); the callback ends the wait.
    router_.handle("/watch", [this](Exchange& ex) -> asio::awaitable<void> {
      auto p = findProbe(ex.request());
      if (!p) {
        writeText(ex.response(), 404, "no probe");
        co_return;
      }
      auto timer = std::make_shared<asio::steady_timer>(ex.executor(), 30s);
      {
        std::lock_guard lock(p->mu);
        p->timer = timer;
        p->exec = ex.executor();
      }
      ex.onCallerGone([p, timer] {
        ++p->goneCalls;
        timer->cancel();
        p->gone.set();
      });
      p->entered.set();
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      ex.response().headers.add("X-Method", ex.request().method);
      ex.response().body = p->goneCalls > 0 ? "gone" : "released";
      p->ended.set();
    });
    router_.handle("/json", [](Exchange& ex) -> asio::awaitable<void> {
      writeJSONText(ex.response(), 201, "{\"ok\":true}\n");
      co_return;
    });
    router_.handle("/fail", [](Exchange& ex) -> asio::awaitable<void> {
      writeText(ex.response(), 403, "forbidden thing");
      co_return;
    });
    router_.handle("/throw", [](Exchange&) -> asio::awaitable<void> {
      throw std::runtime_error("handler bug");
      co_return;
    });
    router_.handle("/echo/", [](Exchange& ex) -> asio::awaitable<void> {
      const Request& req = ex.request();
      Response& res = ex.response();
      res.headers.add("X-Method", req.method);
      res.headers.add("X-Path", req.path);
      res.headers.add("X-Raw-Query", req.rawQuery);
      res.headers.add("X-Name", req.queryParam("name"));
      res.headers.add("X-Test", req.headers.get("x-test"));
      res.headers.add("X-Remote", req.remoteAddr);
      res.headers.add("X-TLS", req.tls ? "yes" : "no");
      res.headers.add("Content-Type", "application/octet-stream");
      res.body = req.body;
      co_return;
    });
    router_.handle("/wait", [](Exchange& ex) -> asio::awaitable<void> {
      asio::steady_timer t(ex.executor(),
                           std::chrono::milliseconds(std::stoi(ex.request().queryParam("ms"))));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      ex.response().body = "waited";
    });
    router_.handle("/slow", [this](Exchange& ex) -> asio::awaitable<void> {
      auto timer = std::make_shared<asio::steady_timer>(ex.executor(), 60s);
      {
        std::lock_guard lock(slowMu_);
        slowTimer_ = timer;
        slowExec_ = ex.executor();
      }
      slowEntered_.set();
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      slowFinished_ = true;
      ex.response().body = "slow done";
    });
    auto echoLoop = [this](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
      for (;;) {
        auto msg = co_await ws->read();
        if (!msg) break;
        int writers = 0, each = 0;
        if (!msg->binary && std::sscanf(msg->data.c_str(), "burst:%d:%d", &writers, &each) == 2) {
          // Writers on the plain io executor, off the connection's strand, all at once.
          for (int w = 0; w < writers; ++w) {
            asio::co_spawn(
                io_.get_executor(),
                [ws, w, each]() -> asio::awaitable<void> {
                  for (int i = 0; i < each; ++i) {
                    std::string text = "w" + std::to_string(w) + "-" + std::to_string(i) + "-" +
                                       std::string(1000, 'x');
                    co_await ws->write(text);
                  }
                },
                asio::detached);
          }
          continue;
        }
        bool written = co_await ws->write(msg->data, msg->binary);
        if (!written) break;
      }
      wsHandlerDone_.set();
    };
    router_.handle("/ws", [echoLoop](Exchange& ex) -> asio::awaitable<void> {
      auto ws = co_await ex.acceptWebSocket();
      if (!ws) co_return;
      co_await echoLoop(ws);
    });
    router_.handle("/ws-auth", [echoLoop](Exchange& ex) -> asio::awaitable<void> {
      if (ex.request().queryParam("token") != "s3cret") {
        writeText(ex.response(), 401, "unauthorized");
        co_return;
      }
      auto ws = co_await ex.acceptWebSocket();
      if (!ws) co_return;
      co_await echoLoop(ws);
    });
    router_.handle("/ws-watched", [this, echoLoop](Exchange& ex) -> asio::awaitable<void> {
      auto p = findProbe(ex.request());
      if (!p) co_return;
      ex.onCallerGone([p] {
        ++p->goneCalls;
        p->gone.set();
      });
      auto ws = co_await ex.acceptWebSocket();
      if (!ws) co_return;
      co_await echoLoop(ws);
    });
    router_.handle("/ws-close", [](Exchange& ex) -> asio::awaitable<void> {
      auto ws = co_await ex.acceptWebSocket();
      if (!ws) co_return;
      co_await ws->write("bye");
      co_await ws->close();
      co_await ws->close();  // a second close is harmless
    });
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::string base_, wsBase_;

  std::mutex slowMu_;
  std::shared_ptr<asio::steady_timer> slowTimer_;
  asio::any_io_executor slowExec_;
  Event slowEntered_;
  std::atomic<bool> slowFinished_{false};
  Event wsHandlerDone_;

  std::mutex probesMu_;
  std::map<int, std::shared_ptr<WatchProbe>> probes_;
};

TEST_F(ServerTest, AnswersJSONAndPlainTextErrors) {
  start();
  auto json = httpRequest("GET", base_ + "/json");
  ASSERT_TRUE(json) << json.error().message;
  EXPECT_EQ(json->status, 201u);
  EXPECT_EQ(json->headers.get("Content-Type"), "application/json");
  EXPECT_EQ(json->body, "{\"ok\":true}\n");

  auto fail = httpRequest("POST", base_ + "/fail", {}, "x");
  ASSERT_TRUE(fail) << fail.error().message;
  EXPECT_EQ(fail->status, 403u);
  EXPECT_EQ(fail->headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(fail->headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(fail->body, "forbidden thing\n");

  auto missing = httpRequest("GET", base_ + "/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(missing->body, "404 page not found\n");

  auto redirect = httpRequest("GET", base_ + "/echo?name=x");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301u);
  EXPECT_EQ(redirect->headers.get("Location"), "/echo/?name=x");
}

TEST_F(ServerTest, HandlerSeesRequestFields) {
  start();
  Headers h;
  h.add("X-Test", "value 1");
  std::string body(1 << 20, 'b');  // a body well past one read
  body += "end";
  auto res = httpRequest("PUT", base_ + "/echo/a%20b/c?name=J%C3%BCrgen+x&k=2", h, body);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->headers.get("X-Method"), "PUT");
  EXPECT_EQ(res->headers.get("X-Path"), "/echo/a b/c");
  EXPECT_EQ(res->headers.get("X-Raw-Query"), "name=J%C3%BCrgen+x&k=2");
  EXPECT_EQ(res->headers.get("X-Name"), "J\xC3\xBCrgen x");
  EXPECT_EQ(res->headers.get("X-Test"), "value 1");
  EXPECT_EQ(res->headers.get("X-TLS"), "no");
  EXPECT_TRUE(std::regex_match(res->headers.get("X-Remote"), std::regex(R"(127\.0\.0\.1:[0-9]+)")))
      << res->headers.get("X-Remote");
  EXPECT_NE(res->headers.get("X-Remote"), "127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_EQ(res->body, body);

  auto head = httpRequest("HEAD", base_ + "/json");
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->status, 201u);
  EXPECT_EQ(head->headers.get("Content-Length"), "12");
  EXPECT_EQ(head->body, "");
}

TEST_F(ServerTest, KeepsTheConnectionForTheNextRequest) {
  start();
  RawConn c(server_->port());
  ASSERT_TRUE(c.connected());
  const std::string self = "127.0.0.1:" + std::to_string(c.localPort());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.send("GET /echo/" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto res = c.readResponse();
    ASSERT_TRUE(res) << "response " << i;
    EXPECT_THAT(res->first, StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(res->first, HasSubstr("X-Remote: " + self));
    EXPECT_THAT(res->first, HasSubstr("X-Path: /echo/" + std::to_string(i)));
  }
  // "Connection: close" from the client ends it after the answer.
  ASSERT_TRUE(c.send("GET /json HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  auto last = c.readResponse();
  ASSERT_TRUE(last);
  EXPECT_THAT(last->first, HasSubstr("Connection: close"));
  EXPECT_TRUE(c.waitClosed());
}

TEST_F(ServerTest, AnswersExpectContinueBeforeTheBody) {
  start();
  RawConn c(server_->port());
  ASSERT_TRUE(c.send("POST /echo/ HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
                     "Expect: 100-continue\r\n\r\n"));
  auto interim = c.readResponse();
  ASSERT_TRUE(interim);
  EXPECT_THAT(interim->first, StartsWith("HTTP/1.1 100"));
  ASSERT_TRUE(c.send("hello"));
  auto res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_THAT(res->first, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(res->second, "hello");
}

TEST_F(ServerTest, CallerLeavingEndsAWatchingHandler) {
  start();
  struct Case {
    const char* how;
    bool reset;
  };
  int id = 0;
  for (const Case& c : {Case{"close", false}, Case{"reset", true}}) {
    SCOPED_TRACE(c.how);
    auto p = makeProbe(id);
    {
      RawConn conn(server_->port());
      ASSERT_TRUE(conn.send("GET /watch?id=" + std::to_string(id++) +
                            " HTTP/1.1\r\nHost: t\r\n\r\n"));
      ASSERT_TRUE(p->entered.wait());
      if (c.reset) conn.resetOnClose();
    }
    EXPECT_TRUE(p->gone.wait());
    EXPECT_TRUE(p->ended.wait());
    EXPECT_EQ(p->goneCalls, 1);
  }
  // The server carries on.
  auto res = httpRequest("GET", base_ + "/json");
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 201u);
}

TEST_F(ServerTest, WatchedKeepAliveConnectionServesEveryRequest) {
  start();
  auto first = makeProbe(0), second = makeProbe(1);
  RawConn c(server_->port());
  ASSERT_TRUE(c.send("GET /watch?id=0 HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(first->entered.wait());
  // The next request arrives while the first handler still runs: the caller is not gone,
  // and the request must reach the parser whole.
  ASSERT_TRUE(c.send("GET /watch?id=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  // A round trip through the same event loop: the watch sees those bytes meanwhile.
  auto barrier = httpRequest("GET", base_ + "/json");
  ASSERT_TRUE(barrier) << barrier.error().message;
  first->release();
  auto r0 = c.readResponse();
  ASSERT_TRUE(r0);
  EXPECT_THAT(r0->first, StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(r0->second, "released");

  ASSERT_TRUE(second->entered.wait());
  second->release();
  auto r1 = c.readResponse();
  ASSERT_TRUE(r1);
  EXPECT_THAT(r1->first, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(r1->first, HasSubstr("X-Method: GET"));  // not a byte short
  EXPECT_THAT(r1->first, Not(HasSubstr("Connection: close")));
  EXPECT_EQ(r1->second, "released");

  // Leaving after the handlers returned is an ordinary end of the connection.
  c.shutdownWrite();
  EXPECT_TRUE(c.waitClosed());
  EXPECT_EQ(first->goneCalls, 0);
  EXPECT_EQ(second->goneCalls, 0);
}

TEST_F(ServerTest, UpgradeEndsTheCallerWatch) {
  start();
  auto p = makeProbe(0);
  auto dial = WsClient::connect(wsBase_ + "/ws-watched?id=0");
  ASSERT_TRUE(dial) << dial.error().message;
  ASSERT_TRUE(dial->client) << dial->status << " " << dial->body;
  auto& ws = *dial->client;
  ASSERT_TRUE(ws.sendText("hello"));
  auto echo = ws.read(kWait);
  ASSERT_EQ(echo.kind, WsRead::Kind::Message);
  EXPECT_EQ(echo.message.data, "hello");
  ws.close();
  EXPECT_TRUE(wsHandlerDone_.wait());
  EXPECT_EQ(ws.read(kWait).kind, WsRead::Kind::Closed);
  EXPECT_EQ(p->goneCalls, 0);
}

TEST_F(ServerTest, HandlerExceptionGives500AndServerCarriesOn) {
  start();
  auto res = httpRequest("GET", base_ + "/throw");
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 500u);
  EXPECT_EQ(res->body, "Internal Server Error\n");
  auto next = httpRequest("GET", base_ + "/json");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->status, 201u);
}

TEST_F(ServerTest, RefusesBodiesOverTheLimit) {
  start();
  RawConn c(server_->port());
  ASSERT_TRUE(c.send("POST /echo/ HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\n"));
  auto res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_THAT(res->first, StartsWith("HTTP/1.1 413"));
  EXPECT_TRUE(c.waitClosed());
}

TEST_F(ServerTest, MalformedRequestGets400) {
  start();
  RawConn c(server_->port());
  ASSERT_TRUE(c.send("NOT A REQUEST\r\n\r\n"));
  auto res = c.readResponse();
  ASSERT_TRUE(res);
  EXPECT_THAT(res->first, StartsWith("HTTP/1.1 400"));
  EXPECT_TRUE(c.waitClosed());
}

TEST_F(ServerTest, ReadHeaderTimeoutClosesAStalledConnectionButNotASlowHandler) {
  start(ServerOptions{.readHeaderTimeout = 200ms});
  RawConn stalled(server_->port());
  ASSERT_TRUE(stalled.send("GET /json HTTP/1.1\r\nHost: t\r\n"));  // header never finished
  EXPECT_TRUE(stalled.waitClosed());

  // The limit covers the header only: a handler may take longer than it.
  auto res = httpRequest("GET", base_ + "/wait?ms=600");
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->body, "waited");
}

TEST_F(ServerTest, WebSocketEchoesTextAndBinary) {
  start();
  auto dial = WsClient::connect(wsBase_ + "/ws");
  ASSERT_TRUE(dial) << dial.error().message;
  ASSERT_TRUE(dial->client) << dial->status << " " << dial->body;
  EXPECT_EQ(dial->status, 101u);
  auto& ws = *dial->client;

  ASSERT_TRUE(ws.sendText("hello"));
  auto text = ws.read(kWait);
  ASSERT_EQ(text.kind, WsRead::Kind::Message);
  EXPECT_FALSE(text.message.binary);
  EXPECT_EQ(text.message.data, "hello");

  const std::string bytes("\x00\x01\xff\x7f", 4);
  ASSERT_TRUE(ws.sendBinary(bytes));
  auto bin = ws.read(kWait);
  ASSERT_EQ(bin.kind, WsRead::Kind::Message);
  EXPECT_TRUE(bin.message.binary);
  EXPECT_EQ(bin.message.data, bytes);

  EXPECT_EQ(ws.read(50ms).kind, WsRead::Kind::Timeout);

  ws.close();
  EXPECT_TRUE(wsHandlerDone_.wait());  // the server's read saw the close
  EXPECT_EQ(ws.read(kWait).kind, WsRead::Kind::Closed);
}

TEST_F(ServerTest, WebSocketReaderAndWriterRunAtOnce) {
  start();
  auto dial = WsClient::connect(wsBase_ + "/ws");
  ASSERT_TRUE(dial && dial->client);
  auto& ws = *dial->client;
  constexpr int kCount = 300;
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) {
      if (!ws.sendText("m" + std::to_string(i))) return;
    }
  });
  for (int i = 0; i < kCount; ++i) {
    auto r = ws.read(kWait);
    ASSERT_EQ(r.kind, WsRead::Kind::Message) << "message " << i;
    ASSERT_EQ(r.message.data, "m" + std::to_string(i));
  }
  writer.join();
}

TEST_F(ServerTest, ServerWritesFromManyCoroutinesDoNotInterleave) {
  start();
  auto dial = WsClient::connect(wsBase_ + "/ws");
  ASSERT_TRUE(dial && dial->client);
  auto& ws = *dial->client;
  constexpr int kWriters = 4, kEach = 100;
  ASSERT_TRUE(ws.sendText("burst:" + std::to_string(kWriters) + ":" + std::to_string(kEach)));
  std::vector<int> next(kWriters, 0);
  const std::regex form(R"(w([0-9]+)-([0-9]+)-(x{1000}))");
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto r = ws.read(kWait);
    ASSERT_EQ(r.kind, WsRead::Kind::Message) << "message " << n;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.message.data, m, form)) << r.message.data.substr(0, 40);
    int w = std::stoi(m[1]);
    ASSERT_LT(w, kWriters);
    EXPECT_EQ(std::stoi(m[2]), next[w]++) << "writer " << w;  // each writer keeps its order
  }
}

TEST_F(ServerTest, RefusedAndFailedUpgradesAreOrdinaryResponses) {
  start();
  auto refused = WsClient::connect(wsBase_ + "/ws-auth");
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_FALSE(refused->client);
  EXPECT_EQ(refused->status, 401u);
  EXPECT_EQ(refused->body, "unauthorized\n");

  auto allowed = WsClient::connect(wsBase_ + "/ws-auth?token=s3cret");
  ASSERT_TRUE(allowed) << allowed.error().message;
  ASSERT_TRUE(allowed->client);
  ASSERT_TRUE(allowed->client->sendText("ping"));
  EXPECT_EQ(allowed->client->read(kWait).message.data, "ping");

  // A plain GET to a WebSocket route: the upgrade is refused, the connection lives on.
  auto plain = httpRequest("GET", base_ + "/ws");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->status, 400u);
  EXPECT_EQ(plain->body, "Bad Request\n");
  EXPECT_EQ(plain->headers.get("Sec-WebSocket-Version"), "13");
}

TEST_F(ServerTest, ServerSideCloseEndsTheClient) {
  start();
  auto dial = WsClient::connect(wsBase_ + "/ws-close");
  ASSERT_TRUE(dial && dial->client);
  auto first = dial->client->read(kWait);
  ASSERT_EQ(first.kind, WsRead::Kind::Message);
  EXPECT_EQ(first.message.data, "bye");
  EXPECT_EQ(dial->client->read(kWait).kind, WsRead::Kind::Closed);
  EXPECT_FALSE(dial->client->sendText("late"));
}

TEST_F(ServerTest, ShutdownWaitsForRequestsButNotWebSockets) {
  start();
  auto dial = WsClient::connect(wsBase_ + "/ws");
  ASSERT_TRUE(dial && dial->client);
  auto& ws = *dial->client;

  RawConn idle(server_->port());
  ASSERT_TRUE(idle.send("GET /json HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle.readResponse());

  auto slow = std::async(std::launch::async, [&] { return httpRequest("GET", base_ + "/slow"); });
  ASSERT_TRUE(slowEntered_.wait());

  std::promise<bool> done;
  std::atomic<bool> slowFinishedAtDone{false};
  server_->shutdown(kWait, [&](bool finished) {
    slowFinishedAtDone = slowFinished_.load();
    done.set_value(finished);
  });
  // The idle keep-alive connection is closed at once, while the slow request still runs.
  EXPECT_TRUE(idle.waitClosed());
  EXPECT_FALSE(slowFinished_);

  releaseSlow();
  auto doneFuture = done.get_future();
  ASSERT_EQ(doneFuture.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(doneFuture.get());
  EXPECT_TRUE(slowFinishedAtDone);

  auto res = slow.get();
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "slow done");
  EXPECT_EQ(res->headers.get("Connection"), "close");

  // No longer accepting; the WebSocket was left alone.
  RawConn late(server_->port());
  EXPECT_FALSE(late.connected());
  ASSERT_TRUE(ws.sendText("still here"));
  EXPECT_EQ(ws.read(kWait).message.data, "still here");
}

TEST_F(ServerTest, ShutdownReportsAnExpiredDeadline) {
  start();
  auto slow = std::async(std::launch::async, [&] { return httpRequest("GET", base_ + "/slow"); });
  ASSERT_TRUE(slowEntered_.wait());
  std::promise<bool> done;
  server_->shutdown(100ms, [&](bool finished) { done.set_value(finished); });
  auto doneFuture = done.get_future();
  ASSERT_EQ(doneFuture.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(doneFuture.get());
  releaseSlow();
  auto res = slow.get();
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "slow done");
}

TEST_F(ServerTest, AllInterfacesAcceptIPv4WithPlainAddresses) {
  start({}, ":0");
  auto res = httpRequest("GET", base_ + "/echo/");
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_THAT(res->headers.get("X-Remote"), StartsWith("127.0.0.1:"));
}

TEST(HttpServerListen, BadAddressesGiveUsefulErrors) {
  asio::io_context io;
  struct Case {
    std::string address, error;
  };
  const Case cases[] = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
      {"[[::1]]:8080", "listen tcp: address [[::1]]:8080: missing port in address"},
      {"[::1]x:8080", "listen tcp: address [::1]x:8080: missing port in address"},
      {"a]:8080", "listen tcp: address a]:8080: unexpected ']' in address"},
      {"[::1:8080", "listen tcp: address [::1:8080: missing ']' in address"},
      {"127.0.0.1:no-such-service-x", "listen tcp: lookup tcp/no-such-service-x: unknown port"},
  };
  for (const auto& c : cases) {
    HttpServer server(io, Router{});
    auto r = server.listen(c.address);
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().message, c.error);
  }

  HttpServer first(io, Router{});
  ASSERT_TRUE(first.listen("127.0.0.1:0"));
  HttpServer second(io, Router{});
  auto busy = second.listen("127.0.0.1:" + std::to_string(first.port()));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: Address already in use");
}

// Connections are dealt out over the loops in turn, and each stays on its loop's thread for
// every request it carries. The loops go down cleanly while a queued handler of one holds a
// socket of another.
// Numbers the threads that ask, in the order they first do.
class ThreadNumbers {
 public:
  std::string here() {
    std::lock_guard lock(mu_);
    auto [it, added] = numbers_.emplace(std::this_thread::get_id(), numbers_.size());
    return std::to_string(it->second);
  }

 private:
  std::mutex mu_;
  std::map<std::thread::id, std::size_t> numbers_;
};

// A server whose connections are dealt out over two loops, a thread each.
struct TwoLoopServer {
  explicit TwoLoopServer(Router& router) : pool(std::make_unique<LoopPool>(2)) {
    ServerOptions options;
    options.connectionLoops = pool->all();
    server = std::make_unique<HttpServer>(pool->main(), router, options);
    listening = server->listen("127.0.0.1:0").has_value();
    server->start();
    runner = std::thread([this] { pool->run(); });
  }
  ~TwoLoopServer() {
    stop();
    server.reset();
    pool.reset();
  }
  void stop() {
    if (!runner.joinable()) return;
    pool->stop();
    runner.join();
  }

  std::unique_ptr<LoopPool> pool;
  std::unique_ptr<HttpServer> server;
  bool listening = false;
  std::thread runner;
};

TEST(LoopPoolServer, EachConnectionStaysOnTheLoopThatAcceptedIt) {
  ThreadNumbers threads;
  Router router;
  router.handle("/thread", [&](Exchange& ex) -> asio::awaitable<void> {
    writeText(ex.response(), 200, threads.here());
    co_return;
  });
  TwoLoopServer loops(router);
  ASSERT_TRUE(loops.listening);
  auto* server = loops.server.get();

  auto threadsOf = [&](RawConn& c) {
    std::string seen;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(c.send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto r = c.readResponse();
      seen += r ? r->second : "?";
    }
    return seen;
  };
  RawConn a(server->port()), b(server->port()), c(server->port());
  std::string onA = threadsOf(a), onB = threadsOf(b), onC = threadsOf(c);
  EXPECT_THAT(onA, ::testing::AnyOf("0\n0\n0\n", "1\n1\n1\n"));
  EXPECT_THAT(onB, ::testing::AnyOf("0\n0\n0\n", "1\n1\n1\n"));
  EXPECT_NE(onA, onB);  // two loops, two threads
  EXPECT_EQ(onC, onA);  // the third goes back to the first loop

  auto contexts = loops.pool->all();
  loops.stop();
  // Never run: destroyed with the loops after the first loop has gone, the second loop's
  // handler takes the first loop's socket with it.
  auto socket = std::make_shared<asio::ip::tcp::socket>(*contexts[0]);
  socket->open(asio::ip::tcp::v4());
  asio::post(*contexts[1], [socket] {});
  socket.reset();
}

// A WebSocket asked to go to another connection's loop is carried there: its reads, writes
// and the handler's work on it run on that loop's thread, and it keeps working after its
// close as well as before.
TEST(LoopPoolServer, AWebSocketIsCarriedOnTheLoopItAskedFor) {
  ThreadNumbers threads;
  std::mutex mu;
  std::shared_ptr<WebSocket> first;  // set on its loop before the test's first reply
  // Answers each message with the number of the thread that read it.
  auto answerLoop = [&threads](std::shared_ptr<WebSocket> ws) -> asio::awaitable<void> {
    for (;;) {
      auto msg = co_await ws->read();
      if (!msg) break;
      if (!co_await ws->write(msg->data + " on " + threads.here())) break;
    }
  };
  Router router;
  router.handle("/first", [&](Exchange& ex) -> asio::awaitable<void> {
    auto ws = co_await ex.acceptWebSocket();
    if (!ws) co_return;
    {
      std::lock_guard lock(mu);
      first = ws;
    }
    co_await answerLoop(ws);
  });
  router.handle("/second", [&](Exchange& ex) -> asio::awaitable<void> {
    std::shared_ptr<WebSocket> home;
    {
      std::lock_guard lock(mu);
      home = first;
    }
    if (home && ex.request().queryParam("carry") == "1") ex.carryWebSocketOn(home->executor());
    auto ws = co_await ex.acceptWebSocket();
    if (!ws) co_return;
    auto answers = answerLoop(ws);
    co_await asio::co_spawn(ws->executor(), std::move(answers), asio::use_awaitable);
  });
  TwoLoopServer loops(router);
  ASSERT_TRUE(loops.listening);
  const std::string base = "ws://127.0.0.1:" + std::to_string(loops.server->port());

  auto ask = [](WsClient& ws, const std::string& text) {
    EXPECT_TRUE(ws.sendText(text));
    auto r = ws.read(kWait);
    return r.kind == WsRead::Kind::Message ? r.message.data : std::string("(nothing)");
  };
  auto firstDial = WsClient::connect(base + "/first");
  ASSERT_TRUE(firstDial && firstDial->client);
  std::string firstThread = ask(*firstDial->client, "a").substr(5);
  // Connections alternate between the loops: this one would be on the other loop...
  auto stays = WsClient::connect(base + "/second");
  ASSERT_TRUE(stays && stays->client);
  EXPECT_NE(ask(*stays->client, "b"), "b on " + firstThread);
  // ...and so would this one, but it asks to be carried on the first one's.
  RawConn filler(loops.server->port());  // takes the first loop's turn
  auto carried = WsClient::connect(base + "/second?carry=1");
  ASSERT_TRUE(carried && carried->client);
  for (const char* text : {"c", "d", "e"}) {
    EXPECT_EQ(ask(*carried->client, text), std::string(text) + " on " + firstThread);
  }
  EXPECT_EQ(ask(*firstDial->client, "f"), "f on " + firstThread);
  carried->client->close();
  EXPECT_EQ(carried->client->read(kWait).kind, WsRead::Kind::Closed);

  loops.stop();
  first.reset();
}

}  // namespace
}  // namespace tarn::net
