#pragma once
// A wake-up that any thread may raise without waiting and one coroutine awaits. Raising it
// while it is already raised is a no-op, so a burst of notifications costs one wake-up.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarn::net {

class AsyncSignal {
 public:
  explicit AsyncSignal(boost::asio::any_io_executor exec) : chan_(exec, 1) {}
  void notify() { chan_.try_send(boost::system::error_code{}); }
  // Returns once notified (at once when a notification is pending).
  boost::asio::awaitable<void> wait() {
    boost::system::error_code ec;
    co_await chan_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  // Waits for a notification until the deadline; false when the deadline came first.
  boost::asio::awaitable<bool> waitUntil(std::chrono::steady_clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(chan_.get_executor(), deadline);
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto result = co_await (chan_.async_receive(token) || timer.async_wait(token));
    co_return result.index() == 0;
  }
  void close() { chan_.close(); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> chan_;
};

// One value handed from any thread to the one coroutine that awaits it.
template <class T>
class AsyncResult {
 public:
  explicit AsyncResult(boost::asio::any_io_executor exec) : signal_(std::move(exec)) {}
  void set(T value) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
    }
    signal_.notify();
  }
  boost::asio::awaitable<T> get() {
    co_await signal_.wait();
    std::lock_guard lock(mu_);
    co_return std::move(*value_);
  }

 private:
  AsyncSignal signal_;
  std::mutex mu_;
  std::optional<T> value_;
};

}  // namespace tarn::net
