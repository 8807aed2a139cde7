#pragma once
// Tells when the machine is about to sleep and when it has woken: logind's PrepareForSleep
// signal on the system bus (true before sleep, false after wake). The watch does no waiting
// of its own: the caller polls fd() for input and calls dispatch() when there is some.
#include <functional>
#include <memory>

#include "common/error.h"

namespace tarn::platform {

class SleepWatch {
 public:
  // Connects to the system bus and subscribes; fails when no bus can be reached.
  static Result<std::unique_ptr<SleepWatch>> open();
  ~SleepWatch();
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;

  // Readable when the bus has sent something.
  int fd() const;
  // Handles everything that has arrived; `onPrepareForSleep(true)` before a sleep,
  // `(false)` after the wake. False when the bus connection has ended.
  bool dispatch(const std::function<void(bool sleeping)>& onPrepareForSleep);

 private:
  struct Bus;
  explicit SleepWatch(std::unique_ptr<Bus> bus);
  std::unique_ptr<Bus> bus_;
};

}  // namespace tarn::platform
