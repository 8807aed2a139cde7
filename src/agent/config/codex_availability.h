#pragma once
// Whether an AI tool (codex, or claude with a probe of its own) can be run here, checked
// cheaply and remembered for a while so repeated registrations do not each pay for a process.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/exec/process_runner.h"

namespace tarn::agent {

// Calls come from one executor's thread (the agent's event loop); the probe outlives them.
class CodexAvailabilityProbe {
 public:
  using Runner = std::function<boost::asio::awaitable<ShellExecutionResult>(std::string command,
                                                                            std::chrono::milliseconds timeout)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::milliseconds kDefaultTimeout{2000};
  static constexpr std::chrono::seconds kRegisterCacheTTL{30};
  static constexpr const char* kTimeoutText = "codex availability probe timed out";

  explicit CodexAvailabilityProbe(Runner runner, std::chrono::milliseconds timeout = kDefaultTimeout,
                                  Now now = [] { return std::chrono::steady_clock::now(); },
                                  std::string tool = "codex");

  // The cached answer while it is younger than `ttl`, else a fresh check. A call made
  // while a check is running waits for that check instead of starting another.
  boost::asio::awaitable<bool> isAvailable(std::optional<std::string> codexPath, std::chrono::seconds ttl);

  // The shell command that succeeds exactly when the tool (or the given executable) runs.
  static std::string checkCommand(const std::optional<std::string>& codexPath, std::string_view tool = "codex");
  static boost::asio::awaitable<bool> check(std::optional<std::string> codexPath, std::chrono::milliseconds timeout,
                                            const Runner& runner, std::string_view tool = "codex");
  // /bin/zsh with the tools' PATH, on `executor`, without blocking it.
  static Runner defaultRunner(boost::asio::any_io_executor executor, std::string timeoutText = kTimeoutText);

 private:
  struct InFlight;
  Runner runner_;
  std::chrono::milliseconds timeout_;
  Now now_;
  std::string tool_;
  std::optional<bool> cachedResult_;
  std::optional<std::chrono::steady_clock::time_point> cachedAt_;
  std::shared_ptr<InFlight> inFlight_;
};

}  // namespace tarn::agent
