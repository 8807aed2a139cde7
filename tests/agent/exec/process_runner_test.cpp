#include "agent/exec/process_runner.h"
#include "common/strings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarn::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Recorded {
  enum Kind { Line, Cancelled, Finished } kind;
  OutputStream stream = OutputStream::Stdout;
  std::string line;
};

class RecordingSink : public TaskOutputSink {
 public:
  void output(OutputStream stream, std::string line) override {
    events.push_back({Recorded::Line, stream, std::move(line)});
  }
  void cancelled() override { events.push_back({Recorded::Cancelled}); }
  void finished(TaskExit e) override {
    events.push_back({Recorded::Finished});
    exit = std::move(e);
  }
  std::vector<std::string> lines(OutputStream stream) const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.kind == Recorded::Line && e.stream == stream) out.push_back(e.line);
    return out;
  }
  bool sawLine(std::string_view line) const {
    for (const auto& e : events)
      if (e.kind == Recorded::Line && e.line == line) return true;
    return false;
  }
  std::vector<Recorded> events;
  std::optional<TaskExit> exit;
};

class ProcessRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-runner-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs the loop until pred holds; false after a generous bound.
  bool runUntil(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (io_.stopped()) io_.restart();
      io_.run_one_for(50ms);
    }
    return true;
  }

  TaskProcessSpec spec(std::string shell, std::chrono::milliseconds timeout = 60s) {
    TaskProcessSpec s;
    s.shell = std::move(shell);
    s.workingDir = dir_;
    s.environment = ShellEnvironment::withCLIPath({{"PATH", "/usr/bin:/bin"}, {"TARN_TEST_VALUE", "it's here"}});
    s.timeout = timeout;
    return s;
  }

  // Runs one command to its end and returns what the sink saw.
  std::shared_ptr<RecordingSink> runToEnd(ProcessRunner& runner, TaskProcessSpec s) {
    auto sink = std::make_shared<RecordingSink>();
    EXPECT_TRUE(runner.start(std::move(s), sink));
    EXPECT_TRUE(runUntil([&] { return sink->exit.has_value(); }));
    return sink;
  }

  asio::io_context io_;
  std::string dir_;
};

TEST_F(ProcessRunnerTest, ManyLinesArriveCompleteAndInOrder) {
  ProcessRunner runner(io_.get_executor());
  auto sink = runToEnd(runner, spec("for i in {1..100000}; do print \"line $i\"; done"));
  ASSERT_TRUE(sink->exit);
  EXPECT_EQ(sink->exit->exitCode, 0);
  EXPECT_TRUE(sink->exit->errorCode.empty());
  auto lines = sink->lines(OutputStream::Stdout);
  ASSERT_EQ(lines.size(), 100000u);
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], "line " + std::to_string(i + 1));
  }
  EXPECT_EQ(sink->events.back().kind, Recorded::Finished);
  EXPECT_FALSE(runner.busy());
}

TEST_F(ProcessRunnerTest, FailureReportsStatusAfterBothStreams) {
  ProcessRunner runner(io_.get_executor());
  auto sink = runToEnd(runner, spec("echo \"$TARN_TEST_VALUE in $PWD\"; echo oops >&2; printf 'tail'; exit 3"));
  ASSERT_TRUE(sink->exit);
  EXPECT_TRUE(sink->exit->launched);
  EXPECT_EQ(sink->exit->exitCode, 3);
  EXPECT_EQ(sink->exit->error, "command exited with status 3");
  EXPECT_EQ(sink->exit->errorCode, "COMMAND_EXIT_NONZERO");
  EXPECT_EQ(sink->lines(OutputStream::Stdout), (std::vector<std::string>{"it's here in " + dir_, "tail"}));
  EXPECT_EQ(sink->lines(OutputStream::Stderr), std::vector<std::string>{"oops"});
  EXPECT_EQ(sink->events.back().kind, Recorded::Finished);
  EXPECT_NE(sink->exit->output.find("oops\n"), std::string::npos);
}

TEST_F(ProcessRunnerTest, LinesAreWholeAcrossReadsAndUndecodableLinesDropped) {
  ProcessRunner runner(io_.get_executor());
  auto sink = runToEnd(runner, spec("printf 'a\\r\\nb'; sleep 0.2; printf 'c\\n\\xff\\xfe\\n\\n\\xc3'; sleep 0.2; "
                                    "printf '\\xa9 end\\n'"));
  ASSERT_TRUE(sink->exit);
  EXPECT_EQ(sink->lines(OutputStream::Stdout), (std::vector<std::string>{"a", "bc", "", "\xc3\xa9 end"}));
}

TEST_F(ProcessRunnerTest, LaunchFailureIsReported) {
  ProcessRunner runner(io_.get_executor());
  auto s = spec("echo never");
  s.workingDir = dir_ + "/missing";
  auto sink = runToEnd(runner, std::move(s));
  ASSERT_TRUE(sink->exit);
  EXPECT_FALSE(sink->exit->launched);
  EXPECT_EQ(sink->exit->exitCode, 1);
  EXPECT_EQ(sink->exit->errorCode, "PROCESS_START_FAILED");
  EXPECT_TRUE(sink->exit->error.starts_with("failed to launch process: ")) << sink->exit->error;
  EXPECT_FALSE(runner.busy());
}

TEST_F(ProcessRunnerTest, OneProcessAtATime) {
  ProcessRunner runner(io_.get_executor());
  auto first = std::make_shared<RecordingSink>();
  ASSERT_TRUE(runner.start(spec("echo ready; sleep 1000"), first));
  EXPECT_TRUE(runner.busy());
  EXPECT_GT(runner.currentPid(), 0);
  auto second = std::make_shared<RecordingSink>();
  EXPECT_FALSE(runner.start(spec("echo no"), second));
  ASSERT_TRUE(runUntil([&] { return first->sawLine("ready"); }));
  EXPECT_TRUE(runner.stopRunningProcessIfAny(false));
  ASSERT_TRUE(runUntil([&] { return first->exit.has_value(); }));
  EXPECT_TRUE(second->events.empty());
  // Stopped without cancellation: no cancelled report, only the exit.
  for (const auto& e : first->events) EXPECT_NE(e.kind, Recorded::Cancelled);
  EXPECT_EQ(runner.currentPid(), -1);
  EXPECT_FALSE(runner.stopRunningProcessIfAny(true));
}

struct StopCase {
  const char* name;
  const char* shell;
  bool viaTimeout;
  int expectedStatus;
};

class StopTest : public ProcessRunnerTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, CancelledThenExitReported) {
  const StopCase& c = GetParam();
  ProcessRunnerOptions options;
  options.killDelay = 100ms;
  ProcessRunner runner(io_.get_executor(), options);
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(runner.start(spec(c.shell, c.viaTimeout ? 300ms : 60s), sink));
  ASSERT_TRUE(runUntil([&] { return sink->sawLine("ready"); }));
  if (!c.viaTimeout) {
    EXPECT_TRUE(runner.stopRunningProcessIfAny(true));
  }
  ASSERT_TRUE(runUntil([&] { return sink->exit.has_value(); }));
  std::vector<Recorded::Kind> kinds;
  for (const auto& e : sink->events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<Recorded::Kind>{Recorded::Line, Recorded::Cancelled, Recorded::Finished}));
  EXPECT_EQ(sink->exit->exitCode, c.expectedStatus);
  EXPECT_EQ(sink->exit->errorCode, "COMMAND_EXIT_NONZERO");
  EXPECT_FALSE(runner.busy());
}

INSTANTIATE_TEST_SUITE_P(
    Runner, StopTest,
    ::testing::Values(StopCase{"Cancel", "echo ready; sleep 1000; echo after", false, SIGTERM},
                      StopCase{"CancelIgnoringTerm", "trap '' TERM; echo ready; sleep 1000; echo after", false, SIGKILL},
                      StopCase{"Timeout", "echo ready; sleep 1000; echo after", true, SIGTERM},
                      StopCase{"TimeoutIgnoringTerm", "trap '' TERM; echo ready; sleep 1000; echo after", true,
                               SIGKILL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessRunnerTest, BackgroundChildHoldingThePipeDoesNotDelayTheExit) {
  ProcessRunner runner(io_.get_executor());
  auto sink = runToEnd(runner, spec("sleep 1000 & echo $!; echo done"));
  ASSERT_TRUE(sink->exit);
  EXPECT_EQ(sink->exit->exitCode, 0);
  auto lines = sink->lines(OutputStream::Stdout);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "done");
  ::kill(std::stoi(lines[0]), SIGKILL);
}

TEST_F(ProcessRunnerTest, EndlessWriterLeftBehindDoesNotHoldTheExit) {
  ProcessRunner runner(io_.get_executor());
  auto sink = runToEnd(runner, spec("(while :; do print spam; done) & print -u2 $!; print done; exit 5"));
  ASSERT_TRUE(sink->exit);
  EXPECT_EQ(sink->exit->exitCode, 5);
  auto errLines = sink->lines(OutputStream::Stderr);
  ASSERT_EQ(errLines.size(), 1u);
  ::kill(std::stoi(errLines[0]), SIGKILL);
  EXPECT_TRUE(sink->sawLine("done"));
  EXPECT_EQ(sink->events.back().kind, Recorded::Finished);
}

TEST_F(ProcessRunnerTest, OutputBufferKeepsTheEnd) {
  ProcessRunnerOptions options;
  options.outputLimit = 1000;
  ProcessRunner runner(io_.get_executor(), options);
  auto sink = runToEnd(runner, spec("for i in {1..5000}; do print \"é line $i\"; done; print -u2 MARKER /x/y"));
  ASSERT_TRUE(sink->exit);
  EXPECT_LE(sink->exit->output.size(), 1000u);
  EXPECT_GT(sink->exit->output.size(), 900u);
  EXPECT_TRUE(sink->exit->output.ends_with("line 5000\nMARKER /x/y\n")) << sink->exit->output;
  EXPECT_TRUE(isValidUTF8(sink->exit->output));
  EXPECT_EQ(sink->lines(OutputStream::Stdout).size(), 5000u);
}

TEST_F(ProcessRunnerTest, LongLineIsPassedOnInPieces) {
  ProcessRunnerOptions options;
  options.maxLineBytes = 1000;
  ProcessRunner runner(io_.get_executor(), options);
  auto sink = runToEnd(runner, spec("printf 'x%.0s' {1..2500}; echo"));
  ASSERT_TRUE(sink->exit);
  auto lines = sink->lines(OutputStream::Stdout);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size() + lines[1].size() + lines[2].size(), 2500u);
  EXPECT_LE(lines[0].size(), 1000u);
}

TEST_F(ProcessRunnerTest, CaptureMergesStreams) {
  ProcessRunner runner(io_.get_executor());
  struct Case {
    std::string shell;
    std::string workingDir;
    int exitCode;
    std::string out;
    std::string errPrefix;
  };
  for (const Case& c : std::vector<Case>{{"echo out; echo err >&2; exit 2", dir_, 2, "out\nerr\n", ""},
                                         {"printf '\\xff'", dir_, 0, "", ""},
                                         {"true", dir_ + "/missing", 1, "", "failed to launch process: "}}) {
    std::optional<ShellExecutionResult> result;
    auto op = runner.executeShellCapture(c.shell, c.workingDir, ShellEnvironment::withCLIPath({}), false, false);
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr, ShellExecutionResult r) { result = std::move(r); });
    ASSERT_TRUE(runUntil([&] { return result.has_value(); })) << c.shell;
    EXPECT_EQ(result->exitCode, c.exitCode) << c.shell;
    EXPECT_EQ(result->stdoutText, c.out) << c.shell;
    EXPECT_TRUE(result->stderrText.starts_with(c.errPrefix)) << c.shell;
    EXPECT_EQ(result->stderrText.empty(), c.errPrefix.empty()) << c.shell;
  }
}

TEST_F(ProcessRunnerTest, RegisteredCaptureCanBeStopped) {
  ProcessRunner runner(io_.get_executor());
  std::optional<ShellExecutionResult> result;
  auto op = runner.executeShellCapture("sleep 1000", dir_, ShellEnvironment::withCLIPath({}), false, true);
  asio::co_spawn(io_, std::move(op), [&](std::exception_ptr, ShellExecutionResult r) { result = std::move(r); });
  ASSERT_TRUE(runUntil([&] { return runner.busy(); }));
  EXPECT_TRUE(runner.stopRunningProcessIfAny(true));
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result->exitCode, SIGTERM);
  EXPECT_FALSE(runner.busy());
}

TEST_F(ProcessRunnerTest, DestroyedRunnerEndsItsProcessesWithoutReports) {
  std::optional<ShellExecutionResult> result;
  auto sink = std::make_shared<RecordingSink>();
  {
    ProcessRunner runner(io_.get_executor());
    ASSERT_TRUE(runner.start(spec("echo ready; sleep 1000"), sink));
    auto op = runner.executeShellCapture("echo partial; touch started; sleep 1000", dir_,
                                         ShellEnvironment::withCLIPath({}), false, false);
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr, ShellExecutionResult r) { result = std::move(r); });
    ASSERT_TRUE(runUntil([&] { return sink->sawLine("ready") && std::filesystem::exists(dir_ + "/started"); }));
  }
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result->exitCode, 1);
  EXPECT_EQ(result->stdoutText, "");
  EXPECT_FALSE(sink->exit);
}

TEST_F(ProcessRunnerTest, TerminalRunSeesATerminal) {
  ProcessRunner runner(io_.get_executor());
  auto s = spec("[[ -t 0 && -t 1 && -t 2 ]] && echo tty; echo err >&2; print -r -- \"$(tty)\"; exit 4");
  s.requiresTTY = true;
  auto sink = runToEnd(runner, std::move(s));
  ASSERT_TRUE(sink->exit);
  EXPECT_EQ(sink->exit->exitCode, 4);
  auto lines = sink->lines(OutputStream::Stdout);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "tty");
  EXPECT_EQ(lines[1], "err");
  EXPECT_TRUE(lines[2].starts_with("/dev/pts/")) << lines[2];
  EXPECT_TRUE(sink->lines(OutputStream::Stderr).empty());

  std::optional<ShellExecutionResult> result;
  auto op = runner.executeShellCapture("[[ -t 1 ]] && echo captured", dir_, ShellEnvironment::withCLIPath({}), true,
                                       false);
  asio::co_spawn(io_, std::move(op), [&](std::exception_ptr, ShellExecutionResult r) { result = std::move(r); });
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result->exitCode, 0);
  EXPECT_EQ(result->stdoutText, "captured\r\n");
}

TEST_F(ProcessRunnerTest, RunWithTimeoutReportsExitOrEndsTheProcessAtTheDeadline) {
  auto env = ShellEnvironment::withCLIPath({{"PATH", "/usr/bin:/bin"}});
  std::optional<ShellExecutionResult> done;
  auto finished = runShellWithTimeout(io_.get_executor(), "echo out; echo err >&2; exit 3", env, 60s, "late");
  asio::co_spawn(io_, std::move(finished), [&](std::exception_ptr, ShellExecutionResult r) { done = std::move(r); });
  ASSERT_TRUE(runUntil([&] { return done.has_value(); }));
  EXPECT_EQ(done->exitCode, 3);
  EXPECT_EQ(done->stdoutText, "out\nerr\n");
  EXPECT_EQ(done->stderrText, "");

  std::optional<ShellExecutionResult> late;
  auto slow = runShellWithTimeout(io_.get_executor(), "sleep 1000", env, 200ms, "probe timed out");
  asio::co_spawn(io_, std::move(slow), [&](std::exception_ptr, ShellExecutionResult r) { late = std::move(r); });
  ASSERT_TRUE(runUntil([&] { return late.has_value(); }));
  EXPECT_EQ(late->exitCode, 124);
  EXPECT_EQ(late->stdoutText, "");
  EXPECT_EQ(late->stderrText, "probe timed out");
  // The loop runs out of work only once the process has ended and been reaped: the
  // deadline ended it rather than leaving it behind.
  io_.restart();
  io_.run_for(60s);
  EXPECT_TRUE(io_.stopped());
}

TEST_F(ProcessRunnerTest, RunWithTimeoutEndsItsProcessWhenTheLoopGoesAway) {
  std::string pidFile = dir_ + "/pid";
  pid_t pid = 0;
  {
    asio::io_context io;
    auto op = runShellWithTimeout(io.get_executor(), "echo $$ > '" + pidFile + ".tmp'; mv '" + pidFile + ".tmp' '" +
                                                         pidFile + "'; exec sleep 1000",
                                  ShellEnvironment::withCLIPath({{"PATH", "/usr/bin:/bin"}}), 600s, "late");
    asio::co_spawn(io, std::move(op), asio::detached);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!std::filesystem::exists(pidFile) && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
    std::ifstream in(pidFile);
    ASSERT_TRUE(in >> pid);
  }
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ShellText, CombinedOutput) {
  EXPECT_EQ((ShellExecutionResult{0, "x\n", "  \n"}.combinedOutput()), "x\n");
  EXPECT_EQ((ShellExecutionResult{0, "x", "y"}.combinedOutput()), "x\ny");
  EXPECT_EQ((ShellExecutionResult{0, "", " y "}.combinedOutput()), " y ");
}

}  // namespace
}  // namespace tarn::agent
