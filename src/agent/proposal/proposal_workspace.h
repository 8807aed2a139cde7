#pragma once
// The disposable copy of a project that codex edits, and the diff between the project and
// that copy. The copy and its removal touch many files: callers run them off the event loop
// (onProposalWorker); the diff is a git run through the process runner.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/exec/process_runner.h"
#include "agent/runtime/agent_error.h"
#include "common/error.h"

namespace tarn::agent {

inline constexpr int kProposalDiffFailed = 10;
inline constexpr const char* kProposalWorkspaceRootName = "tarnwick-proposals";

// tempDir/tarnwick-proposals
std::string proposalWorkspaceRoot(std::string_view tempDir);

// Copies projectDir whole (hidden files, .git, build output; symlinks stay symlinks,
// permissions are kept; sockets and device files are left out) to
// tempDir/tarnwick-proposals/<taskId>-<UUID>. A failure leaves what was written so far.
Result<std::string> makeProposalWorkspaceCopy(const std::string& projectDir, std::string_view taskId,
                                              std::string_view tempDir);
// Removes the copy; errors (already gone) are ignored.
void removeProposalWorkspace(const std::string& workspace);

// Runs fn on the proposal worker thread and resumes the caller on its own executor with the
// result: long file work never holds up the agent's event loop.
boost::asio::awaitable<Result<std::string>> onProposalWorker(std::function<Result<std::string>()> fn);

// Runs one command line in a folder and returns its merged output and exit status.
using ShellCapture = std::function<boost::asio::awaitable<ShellExecutionResult>(std::string shell, std::string dir)>;

// Runs each command line with `cd dir &&` in front, ended after `timeout` (exit code 124
// and a line saying so).
ShellCapture boundedShellCapture(boost::asio::any_io_executor executor, EnvironmentMap environment,
                                 std::chrono::milliseconds timeout);

// git diff --no-index of the project against the copy, with project-relative a/ b/ paths,
// line feeds only, trimmed, build output left out. Error 10 with git's output on failure.
boost::asio::awaitable<AgentResult<std::string>> computeWorkspaceDiff(std::string projectDir,
                                                                      std::string workspace,
                                                                      ShellCapture capture);
// The rewriting and filtering of git's raw output (exposed for tests).
std::string normalizeWorkspaceDiff(std::string raw, std::string_view projectDir, std::string_view workspace);

std::string filterIgnoredProposalDiff(std::string_view diff);
std::optional<std::string> proposalPath(const std::vector<std::string_view>& blockLines);
bool shouldIgnoreProposalPath(std::string_view path);
std::vector<std::string> changedFiles(std::string_view diff);

// Every occurrence of `from` in s replaced by `to`.
std::string replaceAll(std::string s, std::string_view from, std::string_view to);
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace tarn::agent
