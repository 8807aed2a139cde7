#pragma once
// A bounded queue offered without waiting: a full queue refuses the item. One consumer
// waits on it either by blocking (tests, plain threads) or through the notifier, which an
// event loop uses to wake its reader. Or the consumer runs only while there is work: it
// stops when popOrStop() finds the queue empty, and the push (or close) that finds it
// stopped calls the starter to run it again.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace tarn {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when full or closed; the item is then dropped.
  bool tryPush(T item) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        overflowed_ = true;
        return false;
      }
      items_.push_back(std::move(item));
      notify = takeWakeUp();
    }
    cv_.notify_one();
    if (notify) notify();
    return true;
  }

  // For a consumer started by the starter: the next item, or nullopt once the queue is empty,
  // after which the consumer counts as stopped.
  std::optional<T> popOrStop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) {
      consumerRunning_ = false;
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Waits up to `timeout` for an item; nullopt on time-out or when closed and drained.
  template <class Rep, class Period>
  std::optional<T> popWait(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void close() {
    std::function<void()> notify;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      notify = takeWakeUp();
    }
    cv_.notify_all();
    if (notify) notify();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Whether an item was refused for want of room since the last call; clears the mark.
  bool takeOverflow() {
    std::lock_guard lock(mu_);
    return std::exchange(overflowed_, false);
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Called (outside the queue's lock) after every push and on close.
  void setNotifier(std::function<void()> notify) {
    std::lock_guard lock(mu_);
    notifier_ = std::move(notify);
  }

  // Called (outside the queue's lock) to run the consumer when a push or close finds it
  // stopped; at once when items or the close are already waiting. The consumer then runs
  // until popOrStop() stops it.
  void setStarter(std::function<void()> start) {
    std::function<void()> now;
    {
      std::lock_guard lock(mu_);
      starter_ = std::move(start);
      consumerRunning_ = !items_.empty() || closed_;
      if (consumerRunning_) now = starter_;
    }
    if (now) now();
  }

 private:
  // Under the lock: what to call once it is released, if anything.
  std::function<void()> takeWakeUp() {
    if (!starter_) return notifier_;
    if (consumerRunning_) return nullptr;
    consumerRunning_ = true;
    return starter_;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  bool overflowed_ = false;
  std::function<void()> notifier_;
  std::function<void()> starter_;
  bool consumerRunning_ = false;
};

}  // namespace tarn
