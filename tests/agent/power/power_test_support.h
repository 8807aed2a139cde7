#pragma once
// Shared by the power tests: driving an io_context until something has happened, and a
// power daemon that answers like the real one.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "agent/power/power_manager.h"

namespace tarn::agent::testing {

// Runs handlers until `done` holds; false when it still does not after `limit`.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs every handler that is ready now, without waiting for timers.
inline void drainReady(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

// Keeps system sleep off after enable and on after disable; `enableAnswer` replaces the
// answer to enable (a daemon that needs approval).
struct FakeDaemon {
  std::vector<DisableSleepAction> calls;
  DisableSleepState state = DisableSleepState::disabled;
  std::optional<DisableSleepState> enableAnswer;

  DisableSleepState answer(DisableSleepAction action) {
    calls.push_back(action);
    switch (action.kind) {
      case DisableSleepAction::Kind::enable:
        state = enableAnswer.value_or(DisableSleepState::enabled);
        break;
      case DisableSleepAction::Kind::disable:
        state = DisableSleepState::disabled;
        break;
      case DisableSleepAction::Kind::status:
        break;
    }
    return state;
  }
};

inline boost::asio::awaitable<DisableSleepState> askFake(std::shared_ptr<FakeDaemon> daemon,
                                                         DisableSleepAction action) {
  co_return daemon->answer(action);
}

inline RunDisableSleep runOn(std::shared_ptr<FakeDaemon> daemon) {
  return [daemon](DisableSleepAction action) { return askFake(daemon, action); };
}

// Counts assertions instead of taking inhibitors.
struct FakeAssertions {
  int created = 0;
  int released = 0;
  bool failCreation = false;
  std::uint32_t next = 100;

  CreateAssertion create() {
    return [this](const std::string&) -> std::optional<std::uint32_t> {
      if (failCreation) return std::nullopt;
      ++created;
      return ++next;
    };
  }
  ReleaseAssertion release() {
    return [this](std::uint32_t) { ++released; };
  }
};

}  // namespace tarn::agent::testing
