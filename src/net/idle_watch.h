#pragma once
// A WebSocket's watch on a quiet peer: once three quarters of the idle time pass without a
// word from it, a ping is due; once the whole idle time passes after that without one, the
// peer is gone. One timer, armed for when the next of those is due rather than to look every
// so often: a peer that talks at least that often (an agent's heartbeats) never wakes it,
// and a silent one wakes it once per ping. Used on the connection's executor only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tarn::net {

class IdleWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Due { Ping, Gone };
  // What the owner does when a ping or the end is due.
  using OnDue = std::function<void(Due)>;
  // Bytes of a message still arriving: they count as a word from the peer too.
  using Buffered = std::function<std::size_t()>;

  explicit IdleWatch(const boost::asio::any_io_executor& ex) : timer_(ex) {}

  // Starts the clock; a zero `idle` watches nothing. The timer's handler runs only while
  // `owner` (the connection that holds this watch) lives.
  void start(std::chrono::milliseconds idle, std::weak_ptr<void> owner, Buffered buffered, OnDue onDue);
  // Something came from the peer.
  void heard();
  // A ping went out: the peer has the rest of the idle time to answer.
  void pingSent();
  // True when no ping is waiting for its answer and the peer has been quiet for `quiet`.
  bool quietFor(std::chrono::milliseconds quiet) const;
  // For good: the connection is closing.
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  std::chrono::milliseconds idle() const { return idle_; }

 private:
  std::chrono::milliseconds pingAfter() const { return idle_ - idle_ / 4; }
  void arm(Clock::time_point due);
  void fired();

  boost::asio::steady_timer timer_;
  std::chrono::milliseconds idle_{};  // zero: no limit
  std::weak_ptr<void> owner_;
  Buffered buffered_;
  OnDue onDue_;
  Clock::time_point lastHeard_{};
  Clock::time_point armedFor_{};
  std::size_t lastBuffered_ = 0;
  bool pinged_ = false;
  bool stopped_ = false;
};

}  // namespace tarn::net
