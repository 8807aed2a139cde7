#include "server/push/relay_stand_in.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <optional>
#include <thread>

#include "common/log.h"
#include "net/http_server.h"

namespace tarn::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct RelayStandIn::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::unique_ptr<net::HttpServer> server;
  std::vector<std::thread> threads;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RelayRequest> seen;
  unsigned status = 200;
  bool hanging = false;
  std::vector<std::shared_ptr<asio::steady_timer>> held;

  asio::awaitable<void> serve(net::Exchange& ex) {
    const auto& req = ex.request();
    RelayRequest r{req.path, req.headers.get("Authorization"), req.headers.get("Content-Type"), req.body, {}};
    if (auto doc = parseJSON(req.body); doc && doc->is_object()) r.json = doc->get_object();
    std::shared_ptr<asio::steady_timer> timer;
    unsigned answer = 200;
    {
      std::lock_guard lock(mu);
      seen.push_back(std::move(r));
      answer = status;
      if (hanging) {
        timer = std::make_shared<asio::steady_timer>(ex.executor(), 60s);
        held.push_back(timer);
      }
    }
    cv.notify_all();
    if (timer) {
      auto wait = timer->async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(wait);
    }
    ex.response().status = answer;
    ex.response().body = "{}";
  }
};

RelayStandIn::RelayStandIn() : impl_(std::make_unique<Impl>()) {
  net::Router router;
  router.handle("/", [impl = impl_.get()](net::Exchange& ex) { return impl->serve(ex); });
  impl_->server = std::make_unique<net::HttpServer>(impl_->io, std::move(router));
  if (!impl_->server->listen("127.0.0.1:0")) std::abort();
  impl_->server->start();
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([impl = impl_.get()] { impl->io.run(); });
}

RelayStandIn::~RelayStandIn() {
  release();
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->server.reset();
}

std::string RelayStandIn::url() const { return "http://127.0.0.1:" + std::to_string(impl_->server->port()); }

void RelayStandIn::answer(unsigned status) {
  std::lock_guard lock(impl_->mu);
  impl_->status = status;
}

void RelayStandIn::hang() {
  std::lock_guard lock(impl_->mu);
  impl_->hanging = true;
}

void RelayStandIn::release() {
  std::lock_guard lock(impl_->mu);
  impl_->hanging = false;
  for (auto& t : impl_->held) asio::post(t->get_executor(), [t] { t->cancel(); });
  impl_->held.clear();
}

std::vector<RelayRequest> RelayStandIn::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<RelayRequest> RelayStandIn::requestsTo(const std::string& path) const {
  std::vector<RelayRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

bool RelayStandIn::waitFor(const std::function<bool(const std::vector<RelayRequest>&)>& done) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, 10s, [&] { return done(impl_->seen); });
}

bool RelayStandIn::waitForEvent(const std::string& eventId) const {
  return waitFor([&](const std::vector<RelayRequest>& seen) {
    for (const auto& r : seen) {
      auto it = r.json.find("eventId");
      if (r.path == "/v1/events" && it != r.json.end() && it->value().is_string() &&
          it->value().get_string() == eventId) {
        return true;
      }
    }
    return false;
  });
}

LogCapture::LogCapture() {
  setLogSink([this](std::string_view line) {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() {
  // Back to what the test run uses: quiet unless asked for the log.
  if (std::getenv("TARN_TEST_LOG")) {
    setLogSink({});
  } else {
    setLogSink([](std::string_view) {});
  }
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::linesWith(const std::string& text) const {
  std::vector<std::string> out;
  for (auto& l : lines()) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

bool LogCapture::waitFor(const std::string& text) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, 10s, [&] {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

}  // namespace tarn::testing
