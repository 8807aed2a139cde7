#include "agent/proposal/guarded_apply.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "agent/exec/shell_text.h"
#include "common/files.h"
#include "common/ids.h"
#include "common/strings.h"

namespace tarn::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> splitSpaces(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t sp = line.find(' ', pos);
    if (sp == std::string_view::npos) sp = line.size();
    if (sp > pos) parts.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  return parts;
}

std::optional<std::string> headerPath(std::string_view piece, std::string_view sidePrefix) {
  if (piece == "/dev/null" || piece == "a/dev/null" || piece == "b/dev/null") return std::nullopt;
  if (piece.starts_with(sidePrefix)) piece.remove_prefix(sidePrefix.size());
  return std::string(piece);
}

bool inside(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// The folder that holds `absolute`, with every symbolic link on the way resolved, must be
// the project or lie below it.
bool folderStaysInProject(const fs::path& absolute, const fs::path& projectCanonical) {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
  return !ec && inside(folder, projectCanonical);
}

}  // namespace

AgentResult<std::vector<PatchFileChange>> parsePatchFileChanges(std::string_view diff) {
  if (diff.find("GIT binary patch") != std::string_view::npos || diff.find("\nBinary files ") != std::string_view::npos) {
    return agentFail(kApplyBinaryPatch, "binary patches are not supported by guarded apply");
  }
  std::vector<PatchFileChange> changes;
  for (std::string_view line : splitLines(diff)) {
    if (!line.starts_with("diff --git ")) continue;
    auto parts = splitSpaces(line);
    if (parts.size() < 4) return agentFail(kApplyInvalidHeader, "invalid diff header: " + std::string(line));
    changes.push_back({headerPath(parts[2], "a/"), headerPath(parts[3], "b/")});
  }
  return changes;
}

AgentResult<std::vector<std::string>> validatedTouchedPaths(const std::vector<PatchFileChange>& changes) {
  std::vector<std::string> paths;
  for (const auto& change : changes) {
    for (const auto* side : {&change.oldPath, &change.newPath}) {
      if (!*side) continue;
      std::string path = trim(**side);
      if (path.empty()) continue;
      if (path.starts_with("/")) return agentFail(kApplyPathRefused, "patch path must be relative: " + path);
      std::string joined;
      for (std::string_view piece : splitLines(replaceAll(path, "/", "\n"))) {
        if (piece.empty()) continue;
        if (piece == ".." || piece == ".git") {
          return agentFail(kApplyPathRefused, "patch path is outside allowed workspace: " + path);
        }
        if (!joined.empty()) joined += '/';
        joined += piece;
      }
      if (std::find(paths.begin(), paths.end(), joined) == paths.end()) paths.push_back(std::move(joined));
    }
  }
  return paths;
}

AgentResult<std::vector<FileBackup>> backupTouchedFiles(const std::vector<std::string>& paths,
                                                        const std::string& projectDir) {
  std::error_code ec;
  fs::path project = fs::weakly_canonical(projectDir, ec);
  if (ec) return agentFail(kApplyPathRefused, "project folder cannot be resolved: " + projectDir);
  std::vector<FileBackup> backups;
  for (const std::string& rel : paths) {
    fs::path absolute = (fs::path(projectDir) / rel).lexically_normal();
    if (!folderStaysInProject(absolute, project)) {
      return agentFail(kApplyPathRefused, "patch path is outside allowed workspace: " + rel);
    }
    FileBackup backup;
    backup.absolutePath = absolute.string();
    std::error_code statError;
    auto st = fs::symlink_status(absolute, statError);
    if (!statError && fs::is_directory(st)) {
      return agentFail(kApplyTargetIsDirectory, "patch target is a directory: " + rel);
    }
    if (!statError && fs::is_symlink(st)) {
      std::error_code linkError;
      fs::path target = fs::read_symlink(absolute, linkError);
      if (linkError) return agentFail(kApplyPathRefused, "cannot read link " + rel + ": " + linkError.message());
      backup.existed = true;
      backup.symlink = true;
      backup.data = target.string();
    } else if (!statError && fs::exists(st)) {
      auto content = readFile(backup.absolutePath);
      if (!content) return agentFail(kApplyGitFailed, content.error().message);
      backup.existed = true;
      backup.data = std::move(*content);
      backup.permissions = static_cast<unsigned>(st.permissions() & fs::perms::mask);
    } else {
      // Remember the outermost folder the apply would have to create for it.
      for (fs::path folder = absolute.parent_path(); inside(folder, fs::path(projectDir).lexically_normal()) &&
                                                     folder != fs::path(projectDir).lexically_normal();
           folder = folder.parent_path()) {
        std::error_code existsError;
        if (fs::exists(fs::symlink_status(folder, existsError))) break;
        backup.createdFolder = folder.string();
      }
    }
    backups.push_back(std::move(backup));
  }
  return backups;
}

AgentResult<> restoreBackups(const std::vector<FileBackup>& backups, const std::string& projectDir) {
  std::error_code ec;
  fs::path project = fs::weakly_canonical(projectDir, ec);
  if (ec) return agentFail(kApplyPathRefused, "project folder cannot be resolved: " + projectDir);
  for (const FileBackup& b : backups) {
    fs::path path(b.absolutePath);
    if (!folderStaysInProject(path, project)) {
      return agentFail(kApplyPathRefused, "restore path is outside allowed workspace: " + b.absolutePath);
    }
    if (b.existed) {
      fs::create_directories(path.parent_path(), ec);
      if (ec) return agentFail(kApplyGitFailed, "cannot create " + path.parent_path().string() + ": " + ec.message());
      if (!b.data) continue;
      if (b.symlink) {
        fs::remove(path, ec);
        fs::create_symlink(*b.data, path, ec);
        if (ec) return agentFail(kApplyGitFailed, "cannot restore link " + b.absolutePath + ": " + ec.message());
        continue;
      }
      auto written = writeFileAtomic(b.absolutePath, *b.data);
      if (!written) return agentFail(kApplyGitFailed, written.error().message);
      fs::permissions(path, static_cast<fs::perms>(b.permissions), fs::perm_options::replace, ec);
      if (ec) return agentFail(kApplyGitFailed, "cannot restore mode of " + b.absolutePath + ": " + ec.message());
    } else {
      std::error_code statError;
      auto st = fs::symlink_status(path, statError);
      if (!statError && fs::exists(st)) {
        fs::remove_all(path, ec);
        if (ec) return agentFail(kApplyGitFailed, "cannot remove " + b.absolutePath + ": " + ec.message());
      }
      if (b.createdFolder) {
        // Folders the apply made on the way go again, as long as nothing else is in them.
        for (fs::path folder = path.parent_path();; folder = folder.parent_path()) {
          std::error_code ignored;
          fs::remove(folder, ignored);
          if (folder == fs::path(*b.createdFolder) || folder == folder.parent_path()) break;
        }
      }
    }
  }
  return {};
}

asio::awaitable<AgentResult<>> guardedApplyProposalDiff(std::string diff, std::string projectDir, std::string tempDir,
                                                        ShellCapture capture) {
  auto changes = parsePatchFileChanges(diff);
  if (!changes) co_return std::unexpected(changes.error());
  if (changes->empty()) co_return agentFail(kApplyNoFileChanges, "approved diff does not contain file changes");
  auto paths = validatedTouchedPaths(*changes);
  if (!paths) co_return std::unexpected(paths.error());
  auto backups = backupTouchedFiles(*paths, projectDir);
  if (!backups) co_return std::unexpected(backups.error());

  std::string patchPath =
      (fs::path(tempDir.empty() ? "/tmp" : tempDir) / ("tarnwick-approved-" + newUpperUUID() + ".patch")).string();
  if (!diff.ends_with("\n")) diff += '\n';
  auto written = writeFileAtomic(patchPath, diff);
  if (!written) co_return agentFail(kApplyGitFailed, written.error().message);
  struct RemovePatch {
    std::string path;
    ~RemovePatch() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } removePatch{patchPath};

  std::string checkCommand = "git apply --check --whitespace=nowarn --recount " + shellQuote(patchPath);
  auto checkRun = capture(std::move(checkCommand), projectDir);
  ShellExecutionResult check = co_await std::move(checkRun);
  if (check.exitCode != 0) {
    std::string why = trim(check.combinedOutput());
    co_return agentFail(kApplyGitFailed, why.empty() ? "git apply check failed" : why);
  }
  std::string applyCommand = "git apply --whitespace=nowarn --recount " + shellQuote(patchPath);
  auto applyRun = capture(std::move(applyCommand), projectDir);
  ShellExecutionResult apply = co_await std::move(applyRun);
  if (apply.exitCode == 0) co_return AgentResult<>{};
  (void)restoreBackups(*backups, projectDir);
  std::string why = trim(apply.combinedOutput());
  co_return agentFail(kApplyGitFailed, why.empty() ? "git apply failed" : why);
}

}  // namespace tarn::agent
