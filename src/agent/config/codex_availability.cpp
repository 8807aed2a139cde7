#include "agent/config/codex_availability.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/exec/shell_environment.h"
#include "agent/exec/shell_text.h"
#include "common/strings.h"

namespace tarn::agent {

namespace asio = boost::asio;

// The check being run; later callers wait on its timer, which is cancelled when it is done.
struct CodexAvailabilityProbe::InFlight {
  explicit InFlight(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer done;
  bool finished = false;
  bool result = false;
};

CodexAvailabilityProbe::CodexAvailabilityProbe(Runner runner, std::chrono::milliseconds timeout, Now now,
                                               std::string tool)
    : runner_(std::move(runner)), timeout_(timeout), now_(std::move(now)), tool_(std::move(tool)) {}

std::string CodexAvailabilityProbe::checkCommand(const std::optional<std::string>& codexPath, std::string_view tool) {
  std::string path = trim(codexPath.value_or(""));
  if (path.empty()) {
    std::string name(tool);
    return "command -v " + name + " >/dev/null 2>&1 && " + name + " --version >/dev/null 2>&1";
  }
  std::string quoted = shellQuote(path);
  return "test -x " + quoted + " && " + quoted + " --version >/dev/null 2>&1";
}

asio::awaitable<bool> CodexAvailabilityProbe::check(std::optional<std::string> codexPath,
                                                    std::chrono::milliseconds timeout, const Runner& runner,
                                                    std::string_view tool) {
  auto run = runner(checkCommand(codexPath, tool), timeout);
  ShellExecutionResult result = co_await std::move(run);
  co_return result.exitCode == 0;
}

CodexAvailabilityProbe::Runner CodexAvailabilityProbe::defaultRunner(asio::any_io_executor executor,
                                                                     std::string timeoutText) {
  return [executor, timeoutText](std::string command, std::chrono::milliseconds timeout) {
    return runShellWithTimeout(executor, std::move(command),
                               ShellEnvironment::withCLIPath(ShellEnvironment::current()), timeout, timeoutText);
  };
}

asio::awaitable<bool> CodexAvailabilityProbe::isAvailable(std::optional<std::string> codexPath,
                                                          std::chrono::seconds ttl) {
  auto startedAt = now_();
  if (cachedResult_ && cachedAt_ && startedAt - *cachedAt_ < ttl) co_return *cachedResult_;
  if (auto flight = inFlight_) {
    while (!flight->finished) {
      boost::system::error_code ec;
      auto wait = flight->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(wait);
    }
    co_return flight->result;
  }
  auto executor = co_await asio::this_coro::executor;
  auto flight = std::make_shared<InFlight>(executor);
  inFlight_ = flight;
  bool available = false;
  try {
    auto op = check(std::move(codexPath), timeout_, runner_, tool_);
    available = co_await std::move(op);
  } catch (...) {
    // A runner that fails counts as "not available", like one that cannot launch.
    available = false;
  }
  cachedResult_ = available;
  cachedAt_ = startedAt;
  flight->result = available;
  flight->finished = true;
  flight->done.cancel();
  inFlight_.reset();
  co_return available;
}

}  // namespace tarn::agent
