#include "agent/base/outbox.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "net/async_ws_client.h"
#include "net/http_server.h"

namespace tarn::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A coordinator that reads only once told to: until then everything the agent sends waits
// in the agent's outbox.
class SlowCoordinator {
 public:
  explicit SlowCoordinator(asio::io_context& io) {
    net::Router router;
    router.handle("/v1/ws/agent", [this](net::Exchange& ex) -> asio::awaitable<void> {
      auto ws = co_await ex.acceptWebSocket(64u << 20);
      if (!ws) co_return;
      for (;;) {
        auto msg = co_await ws->read();
        if (!msg) co_return;
        auto parsed = parseJSON(msg->data);
        std::lock_guard lock(mu_);
        received_.push_back(parsed && parsed->is_object() ? parsed->as_object() : json::object{});
        cv_.notify_all();
      }
    });
    server_ = std::make_unique<net::HttpServer>(io, std::move(router));
    EXPECT_TRUE(server_->listen("127.0.0.1:0"));
    server_->start();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/v1/ws/agent"; }
  // Everything up to and including the first message of type `last` from message `from` on.
  std::vector<json::object> until(const std::string& last, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    std::vector<json::object> out;
    std::size_t seen = from;
    bool found = cv_.wait_for(lock, 30s, [&] {
      for (; seen < received_.size(); ++seen) {
        if (received_[seen]["type"] == json::value(last)) return true;
      }
      return false;
    });
    EXPECT_TRUE(found) << "no " << last;
    out.assign(received_.begin(), received_.begin() + static_cast<long>(found ? seen + 1 : received_.size()));
    return out;
  }

 private:
  std::unique_ptr<net::HttpServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::object> received_;
};

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coordinator_ = std::make_unique<SlowCoordinator>(io_);
    thread_ = std::thread([this] { io_.run(); });
    auto dialed = asio::co_spawn(io_, net::connectWebSocket(io_.get_executor(), coordinator_->url()), asio::use_future);
    ASSERT_EQ(dialed.wait_for(10s), std::future_status::ready);
    auto ws = dialed.get();
    ASSERT_TRUE(ws) << ws.error().message;
    ws_ = *ws;
  }
  void TearDown() override {
    if (outbox_) onLoop([&] { outbox_->unbind(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }
  template <class F>
  void onLoop(F f) {
    asio::post(io_, asio::use_future(std::move(f))).wait();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::unique_ptr<SlowCoordinator> coordinator_;
  std::shared_ptr<net::ClientWebSocket> ws_;
  std::shared_ptr<Outbox> outbox_;
};

// A flood of "agent.hello" makes a flood of registrations; one waiting is all that is kept.
// Past the limit, messages of no task are dropped with a log line, and a task's own
// messages still all go out, in order.
TEST_F(OutboxTest, StateMessagesCoalesceAndOnlyTaskMessagesOutliveTheLimit) {
  std::vector<std::string> logged;
  constexpr std::size_t kLimit = 64 * 1024;
  outbox_ = std::make_shared<Outbox>(io_.get_executor(), kLimit / 2, Outbox::SendFailed{}, kLimit,
                                     [&](std::string_view line) { logged.emplace_back(line); });
  std::size_t afterRegisters = 0, peak = 0, droppedTerminal = 0;
  // All on the loop in one go: the writer takes the first message at once and gets no other
  // turn until the end.
  onLoop([&] {
    outbox_->bind(ws_);
    outbox_->send(json::object{{"type", "task.started"}, {"taskId", "t1"}});
    for (int i = 0; i < 150000; ++i) {
      outbox_->send(json::object{{"type", "agent.register"}, {"projects", json::array{"/p"}}, {"n", i}});
      outbox_->send(json::object{{"type", "task.heartbeat"}, {"taskId", "t1"}});
    }
    afterRegisters = outbox_->queuedMessages();
    for (int i = 0; i < 20000; ++i) {
      if (!outbox_->send(json::object{{"type", "terminal.output"}, {"sessionId", "s"}, {"data", std::string(100, 'x')}})) {
        ++droppedTerminal;
      }
      peak = std::max(peak, outbox_->queuedBytes());
    }
    for (int i = 0; i < 1000; ++i) {
      outbox_->send(json::object{{"type", "task.log"}, {"taskId", "t1"}, {"line", std::to_string(i)}});
    }
    outbox_->send(json::object{{"type", "agent.register"}, {"n", "last"}});
    outbox_->send(json::object{{"type", "task.finished"}, {"taskId", "t1"}, {"exitCode", 0}});
  });
  EXPECT_EQ(afterRegisters, 2u);  // task.started is on its way; one registration, one heartbeat
  EXPECT_GT(droppedTerminal, 0u);
  EXPECT_LE(peak, kLimit + 1024);
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged[0].find("outbox full"), std::string::npos) << logged[0];

  auto got = coordinator_->until("task.finished");
  int registers = 0, lines = 0;
  for (const auto& m : got) {
    if (m.at("type") == json::value("agent.register")) {
      ++registers;
      EXPECT_EQ(m.at("n"), json::value("last"));
    }
    if (m.at("type") == json::value("task.log")) {
      EXPECT_EQ(m.at("line"), json::value(std::to_string(lines)));
      ++lines;
    }
  }
  EXPECT_EQ(registers, 1);
  EXPECT_EQ(lines, 1000);
  EXPECT_EQ(got.front().at("type"), json::value("task.started"));
}

// Lines of one task that wait together leave in one "task.log" once the coordinator allows
// it; any other message or another task's line ends the batch, so the order stays as sent.
TEST_F(OutboxTest, WaitingLinesOfOneTaskLeaveTogetherOnlyWhenAllowed) {
  outbox_ = std::make_shared<Outbox>(io_.get_executor(), 1u << 20, Outbox::SendFailed{});
  const std::string longLine(100, '.');
  std::vector<std::string> sent;  // what the coordinator must see, as "task:line" or a type
  auto burst = [&](bool batch) {
    sent.clear();
    onLoop([&] {
      outbox_->batchLogLines(batch);
      auto log = [&](const char* task, std::string line) {
        sent.push_back(std::string(task) + ":" + line);
        outbox_->sendLog(task, std::move(line));
      };
      log("t1", "first");  // an idle writer takes it at once; the rest wait behind it
      log("t1", "a");
      log("t1", "say \"b\"");
      outbox_->send(json::object{{"type", "task.progress"}, {"taskId", "t1"}});
      sent.emplace_back("task.progress");
      log("t1", "c");
      log("t2", "x");
      log("t1", "d");
      for (int i = 0; i < 3000; ++i) log("t1", std::to_string(i) + longLine);
      outbox_->send(json::object{{"type", "task.finished"}, {"taskId", "t1"}});
      sent.emplace_back("task.finished");
    });
  };
  // What arrived after message `from`, flattened as `sent` is; and each message's lines.
  struct Arrived {
    std::vector<std::string> flat;
    std::vector<std::vector<std::string>> messages;  // log messages only
    std::size_t end = 0;
  };
  auto arrived = [&](std::size_t from) {
    Arrived a;
    auto got = coordinator_->until("task.finished", from);
    a.end = got.size();
    for (std::size_t i = from; i < got.size(); ++i) {
      const auto& m = got[i];
      if (m.at("type") != json::value("task.log")) {
        a.flat.emplace_back(m.at("type").as_string());
        continue;
      }
      std::vector<std::string> lines;
      if (auto* many = m.if_contains("lines")) {
        EXPECT_FALSE(m.contains("line"));
        for (const auto& l : many->as_array()) lines.emplace_back(l.as_string());
      } else {
        lines.emplace_back(m.at("line").as_string());
      }
      for (const auto& l : lines) a.flat.push_back(std::string(m.at("taskId").as_string()) + ":" + l);
      a.messages.push_back(std::move(lines));
    }
    return a;
  };

  onLoop([&] { outbox_->bind(ws_); });
  burst(false);
  Arrived one = arrived(0);
  EXPECT_EQ(one.flat, sent);
  EXPECT_EQ(one.messages.size(), 3006u);  // a line each

  burst(true);
  Arrived two = arrived(one.end);
  EXPECT_EQ(two.flat, sent);
  ASSERT_GE(two.messages.size(), 6u);
  using Lines = std::vector<std::string>;
  EXPECT_EQ(two.messages[0], Lines{"first"});
  EXPECT_EQ(two.messages[1], (Lines{"a", "say \"b\""}));
  EXPECT_EQ(two.messages[2], Lines{"c"});
  EXPECT_EQ(two.messages[3], Lines{"x"});
  EXPECT_EQ(two.messages[4].front(), "d");
  // The long run splits at 64 KiB of text: a few messages, none larger.
  EXPECT_LE(two.messages.size(), 4u + 8u);
  for (const auto& m : two.messages) {
    std::size_t text = 0;
    for (const auto& l : m) text += l.size();
    EXPECT_LE(text, 64u * 1024);
  }
}

}  // namespace
}  // namespace tarn::agent
