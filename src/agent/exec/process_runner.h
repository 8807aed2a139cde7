#pragma once
// Runs task command lines under /bin/zsh on the agent's event loop: output is read through
// non-blocking pipes (no thread per pipe), split into lines and handed on in the order the
// process wrote it; the exit report always comes after the last line.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/exec/shell_environment.h"
#include "common/error.h"

namespace tarn::agent {

enum class OutputStream { Stdout, Stderr };

// How a task process ended, as the runtime reports it.
struct TaskExit {
  int exitCode = 0;        // exit status, or the signal number that ended the process
  bool launched = true;    // false: the process never started
  std::string error;       // empty when exitCode is 0
  std::string errorCode;   // "", "PROCESS_START_FAILED" or "COMMAND_EXIT_NONZERO"
  std::string output;      // the end of everything the process wrote, both streams
};

// Receives one task's output. Calls come on the runner's executor, one at a time: the lines
// of each stream in the order written, cancelled() when a stop asked for a cancellation,
// and finished() exactly once, last.
class TaskOutputSink {
 public:
  virtual ~TaskOutputSink() = default;
  // The runner reads the pipes only once this returns: a sink that cannot pass output on
  // as fast as it comes holds the process back instead of buffering without end.
  virtual boost::asio::awaitable<void> room() { co_return; }
  virtual void output(OutputStream stream, std::string line) = 0;
  virtual void cancelled() = 0;
  virtual void finished(TaskExit exit) = 0;
};

struct TaskProcessSpec {
  std::string shell;            // run as /bin/zsh -c shell
  std::string workingDir;
  EnvironmentMap environment;   // complete environment of the child
  std::chrono::milliseconds timeout{std::chrono::seconds(1200)};
  // Run under a pseudo-terminal: everything the command writes arrives as standard output.
  bool requiresTTY = false;
  // Longest standard-output line passed on whole; 0 keeps the runner's own limit. A JSON
  // event stream needs each event in one piece.
  std::size_t maxLineBytes = 0;
};

struct ShellExecutionResult {
  int exitCode = 0;
  std::string stdoutText;
  std::string stderrText;
  // The non-blank parts, untrimmed, joined by a line feed.
  std::string combinedOutput() const;
};

struct ProcessRunnerOptions {
  std::chrono::milliseconds killDelay{std::chrono::seconds(5)};  // SIGTERM, then SIGKILL
  std::size_t outputLimit = 1 << 20;        // end of a task's output kept for its exit report
  std::size_t maxLineBytes = 64 * 1024;     // a longer line is passed on in pieces
  std::size_t captureLimit = 64u << 20;     // captured output beyond this fails the capture
};

// All members are called on the executor's thread.
class ProcessRunner {
 public:
  explicit ProcessRunner(boost::asio::any_io_executor executor, ProcessRunnerOptions options = {});
  ~ProcessRunner();
  ProcessRunner(const ProcessRunner&) = delete;
  ProcessRunner& operator=(const ProcessRunner&) = delete;

  // Starts a task process. Fails only when a process is already current or the time limit
  // is negative; a process that cannot be launched is reported through sink->finished.
  Result<> start(TaskProcessSpec spec, std::shared_ptr<TaskOutputSink> sink);

  // Sends the current process (and what it started) SIGTERM and SIGKILL after the kill
  // delay if it is still there. With cancelled, a task's sink hears cancelled(); its exit
  // is still reported when the process has ended. False when nothing was running.
  bool stopRunningProcessIfAny(bool cancelled);

  bool busy() const;
  // Process id of the current process, for diagnostics; -1 when there is none.
  int currentPid() const;

  // Runs a short command with both streams in one pipe and returns when it has ended.
  // Registered as current, it can be stopped by stopRunningProcessIfAny.
  boost::asio::awaitable<ShellExecutionResult> executeShellCapture(std::string shell, std::string workingDir,
                                                                   EnvironmentMap environment, bool requiresTTY,
                                                                   bool registerAsCurrentProcess);

  struct Run;

 private:
  boost::asio::any_io_executor executor_;
  ProcessRunnerOptions options_;
  std::shared_ptr<Run> current_;
  std::vector<std::weak_ptr<Run>> live_;
  friend struct Run;
};

// Runs a short command (/bin/zsh -c, standard input from /dev/null, both streams in one
// pipe) in the current folder without a ProcessRunner. At the deadline the process gets
// SIGTERM (SIGKILL later if it stays) and the result is exit code 124 with timeoutText
// as stderrText; a command that cannot be launched gives exit code 1 and the reason.
boost::asio::awaitable<ShellExecutionResult> runShellWithTimeout(boost::asio::any_io_executor executor,
                                                                 std::string command, EnvironmentMap environment,
                                                                 std::chrono::milliseconds timeout,
                                                                 std::string timeoutText);

}  // namespace tarn::agent
