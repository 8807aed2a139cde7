// What a hostile or broken client can make the server hold, wait for or read: each case
// must end with a refusal or a closed socket, never with a dead or bloated process.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "net/http_client.h"
#include "net/http_server.h"
#include "net/ws_client.h"
#include "raw_client.h"

namespace tarn::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tarn::testing::RawClient;

class Flag {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mu_);
    set_ = false;
  }
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class HostileClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    server_.reset();
  }

  void start(ServerOptions options = {}) {
    Router router;
    router.handle("/echo", [this](Exchange& ex) -> asio::awaitable<void> {
      ++handled_;
      ex.response().body = ex.request().body;
      co_return;
    });
    // Refuses every request on its headers, as the token check does.
    router.handle("/guarded", Route{[this](Exchange& ex) -> asio::awaitable<void> {
                                      ++handled_;
                                      ex.response().body = "in";
                                      co_return;
                                    },
                                    [](const Request& req) -> std::optional<Response> {
                                      if (req.headers.get("X-Key") == "open") return std::nullopt;
                                      Response refused;
                                      writeText(refused, 401, "unauthorized");
                                      return refused;
                                    }});
    auto wsRoute = [this](std::optional<std::size_t> limit) {
      return [this, limit](Exchange& ex) -> asio::awaitable<void> {
        std::shared_ptr<WebSocket> ws;
        if (limit) {
          ws = co_await ex.acceptWebSocket(*limit);
        } else {
          ws = co_await ex.acceptWebSocket();
        }
        if (!ws) co_return;
        for (;;) {
          auto msg = co_await ws->read();
          if (!msg) break;
          bool written = co_await ws->write(msg->data, msg->binary);
          if (!written) break;
        }
        wsEnded_.set();
      };
    };
    router.handle("/ws", wsRoute(std::nullopt));
    router.handle("/ws-small", wsRoute(1024));
    server_ = std::make_unique<HttpServer>(io_, std::move(router), options);
    auto listened = server_->listen("127.0.0.1:0");
    ASSERT_TRUE(listened) << listened.error().message;
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }

  // The server is alive and serving.
  void expectServing() {
    auto res = httpRequest("POST", base_ + "/echo", {}, "still here");
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200u);
    EXPECT_EQ(res->body, "still here");
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<HttpServer> server_;
  std::string base_;
  std::atomic<int> handled_{0};
  Flag wsEnded_;
};

TEST_F(HostileClientTest, OversizedHeadersAndChunkLinesGet431AndClose) {
  start();
  const std::string huge(70000, 'a');
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"header field", "GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + huge + "\r\n\r\n"},
      {"many header fields", "GET /echo HTTP/1.1\r\nHost: t\r\n" + [] {
         std::string many;
         for (int i = 0; i < 4000; ++i) many += "X-F" + std::to_string(i) + ": value\r\n";
         return many;
       }() + "\r\n"},
      {"trailer field", chunked + "1\r\na\r\n0\r\nX-Big: " + huge + "\r\n\r\n"},
      {"chunk extension", chunked + "1;ext=" + huge},
  };
  for (const auto& c : cases) {
    RawClient client(server_->port());
    ASSERT_TRUE(client.connected());
    client.send(c.request);  // the server may stop reading part way
    auto head = client.readHead();
    ASSERT_TRUE(head) << c.name;
    EXPECT_THAT(*head, StartsWith("HTTP/1.1 431")) << c.name;
    EXPECT_TRUE(client.waitClosed()) << c.name;
  }
  EXPECT_EQ(handled_, 0);
  expectServing();
}

TEST_F(HostileClientTest, TransferCodingOtherThanFinalChunkedGets400) {
  start();
  for (std::string coding : {"gzip", "chunked, gzip", "chunked\r\nTransfer-Encoding: identity"}) {
    RawClient client(server_->port());
    // Read as the next request, the body would be served on its own.
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: " + coding +
                            "\r\n\r\nGET /echo HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto head = client.readHead();
    ASSERT_TRUE(head) << coding;
    EXPECT_THAT(*head, StartsWith("HTTP/1.1 400")) << coding;
    EXPECT_TRUE(client.waitClosed()) << coding;
  }
  EXPECT_EQ(handled_, 0);
}

TEST_F(HostileClientTest, RouteAndGateAnswerBeforeTheBodyIsRead) {
  start();
  for (std::string target : {"/guarded", "/nowhere"}) {
    RawClient client(server_->port());
    // The body is announced but never sent: the answer must not wait for it.
    ASSERT_TRUE(client.send("POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n"));
    auto head = client.readHead();
    ASSERT_TRUE(head) << target;
    EXPECT_THAT(*head, StartsWith(target == "/guarded" ? "HTTP/1.1 401" : "HTTP/1.1 404"));
    EXPECT_THAT(*head, HasSubstr("Connection: close"));
  }
  EXPECT_EQ(handled_, 0);

  Headers open;
  open.add("X-Key", "open");
  auto passed = httpRequest("POST", base_ + "/guarded", open, "body");
  ASSERT_TRUE(passed) << passed.error().message;
  EXPECT_EQ(passed->status, 200u);
  EXPECT_EQ(passed->body, "in");

  // Without a body the connection stays open after a refusal.
  RawClient client(server_->port());
  ASSERT_TRUE(client.send("GET /guarded HTTP/1.1\r\nHost: t\r\n\r\nGET /guarded HTTP/1.1\r\nHost: t\r\nX-Key: open\r\n\r\n"));
  auto first = client.readHead();
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, StartsWith("HTTP/1.1 401"));
  auto firstBody = client.readBytes(std::string("unauthorized\n").size());
  ASSERT_TRUE(firstBody);
  auto second = client.readHead();
  ASSERT_TRUE(second);
  EXPECT_THAT(*second, StartsWith("HTTP/1.1 200"));
}

TEST_F(HostileClientTest, BodyThatStopsArrivingIsDropped) {
  start(ServerOptions{.bodyReadTimeout = 200ms});
  RawClient client(server_->port());
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly part"));
  EXPECT_TRUE(client.waitClosed());
  EXPECT_EQ(handled_, 0);
}

TEST_F(HostileClientTest, BodiesInFlightShareOneBudget) {
  start(ServerOptions{.bodyLimit = 1000, .bodiesInFlightLimit = 1500});
  RawClient holder(server_->port());
  // "100 Continue" comes once the server has set the body's memory aside.
  ASSERT_TRUE(holder.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 800\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = holder.readHead();
  ASSERT_TRUE(cont);
  EXPECT_THAT(*cont, StartsWith("HTTP/1.1 100"));

  auto refused = httpRequest("POST", base_ + "/echo", {}, std::string(800, 'b'));
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 503u);
  // A chunked body reserves the whole body limit.
  RawClient chunked(server_->port());
  ASSERT_TRUE(chunked.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  auto chunkedHead = chunked.readHead();
  ASSERT_TRUE(chunkedHead);
  EXPECT_THAT(*chunkedHead, StartsWith("HTTP/1.1 503"));

  ASSERT_TRUE(holder.send(std::string(800, 'h')));
  auto done = holder.readHead();
  ASSERT_TRUE(done);
  EXPECT_THAT(*done, StartsWith("HTTP/1.1 200"));
  // Answered bodies give their share back.
  auto after = httpRequest("POST", base_ + "/echo", {}, std::string(800, 'c'));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->status, 200u);
}

TEST_F(HostileClientTest, WebSocketFramesOverTheLimitClose1009Unread) {
  start();
  struct Case {
    const char* path;
    std::uint64_t announced;
  } cases[] = {
      {"/ws-small", 1ull << 36},
      {"/ws-small", 1025},
      {"/ws", 1ull << 40},
      {"/ws", kDefaultWsReadLimit + 1},
  };
  for (const auto& c : cases) {
    RawClient client(server_->port());
    ASSERT_TRUE(client.upgrade(c.path)) << c.path;
    ASSERT_TRUE(client.send(RawClient::frameHeader(0x2, c.announced)));
    auto code = client.readCloseCode();
    ASSERT_TRUE(code) << c.path << " " << c.announced;
    EXPECT_EQ(*code, 1009u) << c.path << " " << c.announced;
  }
  // A message within the limit, split over frames, still goes through.
  RawClient client(server_->port());
  ASSERT_TRUE(client.upgrade("/ws-small"));
  ASSERT_TRUE(client.send(RawClient::frameHeader(0x1, 600, false) + std::string(600, 'x') +
                          RawClient::frameHeader(0x0, 400) + std::string(400, 'y')));
  auto echo = client.readFrame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->payload, std::string(600, 'x') + std::string(400, 'y'));
  expectServing();
}

TEST_F(HostileClientTest, WebSocketCloseHandshakeEndsTheSocket) {
  start(ServerOptions{.wsHandshakeTimeout = 200ms});
  struct Case {
    const char* name;
    std::string frame;
    unsigned code;
  } cases[] = {
      // The peer's close is answered; the peer then keeps its side of TCP open.
      {"peer close", RawClient::frameHeader(0x8, 2) + std::string("\x03\xe8", 2), 1000},
      // A reserved bit fails the connection.
      {"protocol error", std::string("\xC1\x80\0\0\0\0", 6), 1002},
  };
  for (const auto& c : cases) {
    wsEnded_.reset();
    RawClient client(server_->port());
    ASSERT_TRUE(client.upgrade("/ws")) << c.name;
    ASSERT_TRUE(client.send(c.frame)) << c.name;
    auto code = client.readCloseCode();
    ASSERT_TRUE(code) << c.name;
    EXPECT_EQ(*code, c.code) << c.name;
    // The session ends and its socket goes without the peer's help.
    EXPECT_TRUE(wsEnded_.wait()) << c.name;
    EXPECT_TRUE(client.waitClosed()) << c.name;
  }
}

TEST_F(HostileClientTest, WebSocketPeerThatAnswersNoPingIsDropped) {
  start(ServerOptions{.wsIdleTimeout = 300ms});
  auto healthy = WsClient::connect("ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws");
  ASSERT_TRUE(healthy && healthy->client);

  RawClient silent(server_->port());
  ASSERT_TRUE(silent.upgrade("/ws"));
  EXPECT_TRUE(wsEnded_.wait());  // the handler's read ended
  auto frame = silent.readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 0x9u);  // it was asked
  EXPECT_TRUE(silent.waitClosed());

  // A peer that answers pings outlives the idle time.
  ASSERT_TRUE(healthy->client->sendText("alive"));
  auto echo = healthy->client->read(10s);
  ASSERT_EQ(echo.kind, WsRead::Kind::Message);
  EXPECT_EQ(echo.message.data, "alive");
}

// The silence is counted from the peer's last word: one that talked and then fell silent is
// still asked, then dropped.
TEST_F(HostileClientTest, WebSocketPeerThatFallsSilentAfterTalkingIsPingedThenDropped) {
  start(ServerOptions{.wsIdleTimeout = 300ms});
  RawClient client(server_->port());
  ASSERT_TRUE(client.upgrade("/ws"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send(RawClient::frameHeader(0x1, 2) + "hi"));
    auto echo = client.readFrame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->opcode, 0x1u);
  }
  auto frame = client.readFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, 0x9u);
  EXPECT_TRUE(wsEnded_.wait());
  EXPECT_TRUE(client.waitClosed());
}

// Whatever a peer sends counts as life: a pong, or any message in place of one.
TEST_F(HostileClientTest, WebSocketPeerThatAnswersEachPingIsKept) {
  start(ServerOptions{.wsIdleTimeout = 200ms});
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"pong", RawClient::frameHeader(0xA, 0)},
      {"message", RawClient::frameHeader(0x1, 2) + "hi"},
  };
  for (const auto& c : cases) {
    RawClient client(server_->port());
    ASSERT_TRUE(client.upgrade("/ws")) << c.name;
    for (int pings = 0; pings < 3;) {
      auto frame = client.readFrame();
      ASSERT_TRUE(frame) << c.name << ": dropped after " << pings << " answered pings";
      if (frame->opcode != 0x9) continue;  // the echo of an answer
      ++pings;
      ASSERT_TRUE(client.send(c.answer)) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarn::net
