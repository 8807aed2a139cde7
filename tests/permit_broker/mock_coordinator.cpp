#include "permit_broker/mock_coordinator.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "common/json.h"
#include "net/http_server.h"

namespace tarn::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct MockCoordinator::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::unique_ptr<net::HttpServer> server;
  std::vector<std::thread> threads;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ApprovalAsked> seen;
  std::string answer = R"({"approved":false})";
  bool holding = false;
  std::vector<std::shared_ptr<asio::steady_timer>> held;

  asio::awaitable<void> serve(net::Exchange& ex) {
    const auto& req = ex.request();
    ApprovalAsked asked{req.path, {}, req.body};
    if (auto doc = parseJSON(req.body); doc && doc->is_object()) {
      if (auto* n = doc->get_object().if_contains("toolName"); n && n->is_string()) asked.toolName = n->get_string();
    }
    std::shared_ptr<asio::steady_timer> timer;
    std::string body;
    {
      std::lock_guard lock(mu);
      seen.push_back(std::move(asked));
      if (holding) {
        timer = std::make_shared<asio::steady_timer>(ex.executor(), 60s);
        held.push_back(timer);
      }
    }
    cv.notify_all();
    if (timer) {
      auto wait = timer->async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(wait);
    }
    {
      std::lock_guard lock(mu);
      body = answer;
    }
    ex.response().status = 200;
    ex.response().headers.set("Content-Type", "application/json");
    ex.response().body = std::move(body);
  }
};

MockCoordinator::MockCoordinator() : impl_(std::make_unique<Impl>()) {
  net::Router router;
  router.handle("/", [impl = impl_.get()](net::Exchange& ex) { return impl->serve(ex); });
  impl_->server = std::make_unique<net::HttpServer>(impl_->io, std::move(router));
  if (!impl_->server->listen("127.0.0.1:0")) std::abort();
  impl_->server->start();
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([impl = impl_.get()] { impl->io.run(); });
}

MockCoordinator::~MockCoordinator() {
  release();
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->server.reset();
}

std::string MockCoordinator::url() const { return "http://127.0.0.1:" + std::to_string(impl_->server->port()); }

void MockCoordinator::answerWith(std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->answer = std::move(body);
}

void MockCoordinator::hold() {
  std::lock_guard lock(impl_->mu);
  impl_->holding = true;
}

void MockCoordinator::release() {
  std::lock_guard lock(impl_->mu);
  impl_->holding = false;
  for (auto& t : impl_->held) asio::post(t->get_executor(), [t] { t->cancel(); });
  impl_->held.clear();
}

std::vector<ApprovalAsked> MockCoordinator::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

bool MockCoordinator::waitForRequests(std::size_t n) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, 10s, [&] { return impl_->seen.size() >= n; });
}

}  // namespace tarn::testing
