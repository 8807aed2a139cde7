#pragma once
// Applies an approved diff to the real project: every path is checked before anything is
// read, every touched file is backed up, git checks the patch before it applies it, and a
// failed apply puts every touched path back as it was.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/proposal/proposal_workspace.h"
#include "agent/base/agent_error.h"

namespace tarn::agent {

enum GuardedApplyErrorCode : int {
  kApplyGitFailed = 11,
  kApplyNoFileChanges = 12,
  kApplyBinaryPatch = 13,
  kApplyInvalidHeader = 14,
  kApplyPathRefused = 15,
  kApplyTargetIsDirectory = 16,
};

struct PatchFileChange {
  std::optional<std::string> oldPath;
  std::optional<std::string> newPath;
  // Other names git reads for this block: the "---"/"+++" and rename/copy lines of its
  // header, and the names of a plain (non-git) patch that follows it.
  std::vector<std::string> otherPaths;
  // Sources of a rename or copy: their file type (a link) carries over to the new name.
  std::vector<std::string> renameSources;
  bool symlinkOnNewSide = false;  // mode 120000 on the new side: the block writes a link
  bool gitHeader = true;          // false: only the names of a plain patch before any header
};

struct FileBackup {
  std::string absolutePath;
  bool existed = false;
  bool symlink = false;          // the path was a symbolic link; data is its target
  std::optional<std::string> data;
  unsigned permissions = 0644;
  // The outermost folder on the way to a file that did not exist, created by the apply.
  std::optional<std::string> createdFolder;
};

// Error 13 names the file whose block holds binary content.
AgentResult<std::vector<PatchFileChange>> parsePatchFileChanges(std::string_view diff);
// Refuses (code 15), before any file is read: absolute paths, ".." and ".git" (in any case)
// components, backslashes and control characters, and any block that writes a symbolic
// link (guarded apply never creates or changes links).
AgentResult<std::vector<std::string>> validatedTouchedPaths(const std::vector<PatchFileChange>& changes);
// Refuses (code 15) a path that leads out of the project through a symbolic link.
AgentResult<std::vector<FileBackup>> backupTouchedFiles(const std::vector<std::string>& paths,
                                                        const std::string& projectDir);
// Puts every backup back; the first error stops it. Writes nothing whose folder resolves
// outside projectDir.
AgentResult<> restoreBackups(const std::vector<FileBackup>& backups, const std::string& projectDir);

// capture runs the two git command lines in the project folder; it should bound them in
// time (a git run that cannot finish must come back as a failure).
boost::asio::awaitable<AgentResult<>> guardedApplyProposalDiff(std::string diff, std::string projectDir,
                                                               std::string tempDir, ShellCapture capture);

}  // namespace tarn::agent
