#pragma once
// The disposable copy of a project that codex edits, and the diff between the project and
// that copy. The copy and its removal touch many files: callers run them off the event loop
// (onProposalWorker); the diff is a git run through the process runner.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/exec/process_runner.h"
#include "agent/base/agent_error.h"
#include "common/error.h"

namespace tarn::agent {

inline constexpr int kProposalDiffFailed = 10;
inline constexpr const char* kProposalWorkspaceRootName = "tarnwick-proposals";

// tempDir/tarnwick-proposals
std::string proposalWorkspaceRoot(std::string_view tempDir);

// The copy codex works in, and what making it cost.
struct ProposalWorkspace {
  std::string path;
  // Project-relative paths of symbolic links left out of the copy: absolute ones, and
  // relative ones that resolve outside the project. Through them a tool could write outside
  // the copy before anyone approved anything.
  std::vector<std::string> leftOutLinks;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t clonedFiles = 0;  // shared with the project's blocks (FICLONE), not copied
};

// Copies projectDir (hidden files, .git, build output; permissions kept; links that stay
// inside the project stay links; sockets and device files are left out) to
// tempDir/tarnwick-proposals/<taskId>-<UUID>. Files are reflinked where the file system
// can, else copied. A taskId that is not a lower-case UUID is refused before anything is
// made. A failure leaves what was written so far.
Result<ProposalWorkspace> makeProposalWorkspaceCopy(const std::string& projectDir, std::string_view taskId,
                                                    std::string_view tempDir);
// Removes the copy; errors (already gone) are ignored.
void removeProposalWorkspace(const std::string& workspace);

// Runs fn on the proposal worker thread and resumes the caller on its own executor once it
// is done: long file work never holds up the agent's event loop.
boost::asio::awaitable<void> onProposalWorker(std::function<void()> fn);

// Runs one command line in a folder and returns its merged output and exit status.
using ShellCapture = std::function<boost::asio::awaitable<ShellExecutionResult>(std::string shell, std::string dir)>;

// Runs each command line with `cd dir &&` in front, ended after `timeout` (exit code 124
// and a line saying so).
ShellCapture boundedShellCapture(boost::asio::any_io_executor executor, EnvironmentMap environment,
                                 std::chrono::milliseconds timeout);

// git diff --no-index of the project against the copy, with project-relative a/ b/ paths,
// line feeds only, trimmed, build output left out, and so are the paths in `leftOut` and
// what git ignores in the project (when it is a git repository; tracked files count even
// where an ignore rule matches them). Error 10 with git's output on failure. listDir holds
// the list of paths git is asked about, for the time of the call.
boost::asio::awaitable<AgentResult<std::string>> computeWorkspaceDiff(std::string projectDir,
                                                                      std::string workspace,
                                                                      ShellCapture capture,
                                                                      std::vector<std::string> leftOut = {},
                                                                      std::string listDir = {});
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
