#include "agent/config/codex_availability.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tarn::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the loop until it has no work left; false if that takes unreasonably long.
bool drain(asio::io_context& io) {
  io.restart();
  io.run_for(60s);
  return io.stopped();
}

TEST(CodexAvailabilityProbe, CheckCommandQuotesAnExplicitPath) {
  const std::string lookup = "command -v codex >/dev/null 2>&1 && codex --version >/dev/null 2>&1";
  EXPECT_EQ(CodexAvailabilityProbe::checkCommand(std::nullopt), lookup);
  EXPECT_EQ(CodexAvailabilityProbe::checkCommand(" \n"), lookup);
  EXPECT_EQ(CodexAvailabilityProbe::checkCommand(" /opt/it's/codex\n"),
            "test -x '/opt/it'\"'\"'s/codex' && '/opt/it'\"'\"'s/codex' --version >/dev/null 2>&1");
}

TEST(CodexAvailabilityProbe, QuotedPathReachesTheShellExactly) {
  if (!fs::exists("/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  char tmpl[] = "/tmp/tarn-codex-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string tool = dir + "/it's $(codex) \"x\"";
  {
    std::ofstream out(tool);
    out << "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nexit 7\n";
  }
  fs::permissions(tool, fs::perms::owner_all);
  std::ofstream(dir + "/plain's").put('x');

  asio::io_context io;
  auto runner = CodexAvailabilityProbe::defaultRunner(io.get_executor());
  struct Case {
    std::string path;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{{tool, true}, {dir + "/plain's", false}, {dir + "/missing's", false}}) {
    std::optional<bool> available;
    auto op = CodexAvailabilityProbe::check(c.path, 30s, runner);
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr, bool ok) { available = ok; });
    ASSERT_TRUE(drain(io));
    EXPECT_EQ(available, c.expected) << c.path;
  }
  fs::remove_all(dir);
}

// A runner that answers with queued exit codes and counts its calls.
struct FakeRunner {
  std::vector<std::string> commands;
  std::vector<int> exitCodes;
  CodexAvailabilityProbe::Runner runner() {
    return [this](std::string command, std::chrono::milliseconds) -> asio::awaitable<ShellExecutionResult> {
      commands.push_back(command);
      int code = exitCodes.empty() ? 1 : exitCodes.front();
      if (!exitCodes.empty()) exitCodes.erase(exitCodes.begin());
      co_return ShellExecutionResult{code, "", ""};
    };
  }
};

TEST(CodexAvailabilityProbe, CachesTheAnswerForItsLifetime) {
  asio::io_context io;
  FakeRunner fake;
  fake.exitCodes = {0, 1};
  Clock::time_point now{};
  CodexAvailabilityProbe probe(fake.runner(), 2s, [&] { return now; });
  auto ask = [&](std::optional<std::string> path) {
    std::optional<bool> answer;
    auto op = probe.isAvailable(std::move(path), 30s);
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr, bool ok) { answer = ok; });
    EXPECT_TRUE(drain(io));
    return answer;
  };

  EXPECT_EQ(ask(std::nullopt), true);
  now += 29s;
  EXPECT_EQ(ask("/other/codex"), true);
  EXPECT_EQ(fake.commands.size(), 1u);
  now += 1s;
  EXPECT_EQ(ask("/other/codex"), false);
  ASSERT_EQ(fake.commands.size(), 2u);
  EXPECT_EQ(fake.commands[1], CodexAvailabilityProbe::checkCommand("/other/codex"));
}

// The same probe checks claude, so only the chat tools found are offered.
TEST(CodexAvailabilityProbe, ChecksClaudeByItsOwnName) {
  EXPECT_EQ(CodexAvailabilityProbe::checkCommand(std::nullopt, "claude"),
            "command -v claude >/dev/null 2>&1 && claude --version >/dev/null 2>&1");
  asio::io_context io;
  FakeRunner fake;
  fake.exitCodes = {0};
  CodexAvailabilityProbe probe(fake.runner(), 2s, [] { return Clock::time_point{}; }, "claude");
  std::optional<bool> answer;
  asio::co_spawn(io, probe.isAvailable(std::nullopt, 30s), [&](std::exception_ptr, bool ok) { answer = ok; });
  ASSERT_TRUE(drain(io));
  EXPECT_EQ(answer, true);
  ASSERT_EQ(fake.commands.size(), 1u);
  EXPECT_EQ(fake.commands[0], CodexAvailabilityProbe::checkCommand(std::nullopt, "claude"));
}

TEST(CodexAvailabilityProbe, ConcurrentCallsShareOneCheck) {
  asio::io_context io;
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  int calls = 0;
  CodexAvailabilityProbe probe([&](std::string, std::chrono::milliseconds) -> asio::awaitable<ShellExecutionResult> {
    ++calls;
    boost::system::error_code ec;
    auto wait = gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
    co_return ShellExecutionResult{0, "", ""};
  });
  std::vector<bool> answers;
  for (int i = 0; i < 3; ++i) {
    auto op = probe.isAvailable(std::nullopt, 30s);
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr, bool ok) { answers.push_back(ok); });
  }
  // Opens the gate once every call has started and is waiting.
  asio::post(io, [&] { gate.cancel(); });
  ASSERT_TRUE(drain(io));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(answers, (std::vector<bool>{true, true, true}));
}

TEST(CodexAvailabilityProbe, AFailingRunnerMeansNotAvailable) {
  asio::io_context io;
  CodexAvailabilityProbe probe([](std::string, std::chrono::milliseconds) -> asio::awaitable<ShellExecutionResult> {
    throw std::runtime_error("cannot run");
    co_return ShellExecutionResult{};
  });
  std::optional<bool> answer;
  auto op = probe.isAvailable(std::nullopt, 30s);
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, bool ok) { answer = e ? std::optional<bool>() : ok; });
  ASSERT_TRUE(drain(io));
  EXPECT_EQ(answer, false);
}

}  // namespace
}  // namespace tarn::agent
