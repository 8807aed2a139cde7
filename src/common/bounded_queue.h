#pragma once
// A bounded queue offered without waiting: a full queue refuses the item. One consumer
// waits on it either by blocking (tests, plain threads) or through the notifier, which an
// event loop uses to wake its reader.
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
      notify = notifier_;
    }
    cv_.notify_one();
    if (notify) notify();
    return true;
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
      closed_ = true;
      notify = notifier_;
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

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  bool overflowed_ = false;
  std::function<void()> notifier_;
};

}  // namespace tarn
