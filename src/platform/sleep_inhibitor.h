#pragma once
// Keeps the machine from sleeping while it is held. On Linux this is a logind block
// inhibitor taken over the system bus: logind hands back a descriptor, and the inhibitor
// lasts exactly as long as that descriptor stays open. "sleep" keeps the machine awake;
// "sleep:handle-lid-switch" also keeps logind from suspending it when the lid closes.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarn::platform {

class SleepInhibitor {
 public:
  // Asks logind for a sleep inhibitor on behalf of `who`, shown to the user with `why`.
  // Fails (never throws) when no system bus or no logind can be reached, when the caller is
  // not allowed to inhibit, or when logind does not answer within `timeout`.
  static Result<SleepInhibitor> take(std::string who, std::string why,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // The same for any colon-separated list of what logind may inhibit.
  static Result<SleepInhibitor> takeFor(std::string what, std::string who, std::string why,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(2));

  SleepInhibitor(SleepInhibitor&& other) noexcept;
  SleepInhibitor& operator=(SleepInhibitor&& other) noexcept;
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;
  ~SleepInhibitor();

  bool held() const { return fd_ >= 0; }
  // Closes the descriptor, which ends the inhibitor; safe to call twice.
  void release();

 private:
  explicit SleepInhibitor(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// One entry of logind's inhibitor list.
struct InhibitorEntry {
  std::string what;  // colon-separated, e.g. "sleep:handle-lid-switch"
  std::string who;
  std::string why;
  std::string mode;  // "block" or "delay"
  std::uint32_t uid = 0;
  std::uint32_t pid = 0;
};

// Every inhibitor logind holds now; fails like take() when logind cannot be asked.
Result<std::vector<InhibitorEntry>> listInhibitors(std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace tarn::platform
