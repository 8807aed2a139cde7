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

// A double-quoted name is one piece, spaces and all, as git reads it.
std::vector<std::string_view> splitSpaces(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t sp = line.find(' ', pos);
    if (line[pos] == '"') {
      std::size_t close = pos + 1;
      while (close < line.size() && line[close] != '"') close += line[close] == '\\' ? 2 : 1;
      if (close < line.size()) sp = std::min(line.find(' ', close), line.size());
    }
    if (sp == std::string_view::npos) sp = line.size();
    if (sp > pos) parts.push_back(line.substr(pos, sp - pos));
    pos = sp + 1;
  }
  return parts;
}

// git writes a name with unusual bytes in double quotes with C escapes, and reads it back
// the same way: the guard judges the name git will use. A malformed quoted name comes back
// as written (its backslash gets it refused).
std::string unquotedGitName(std::string_view piece) {
  if (piece.size() < 2 || piece.front() != '"') return std::string(piece);
  std::string out;
  for (std::size_t i = 1; i < piece.size(); ++i) {
    char c = piece[i];
    if (c == '"') return i + 1 == piece.size() ? out : std::string(piece);
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == piece.size()) break;
    switch (char e = piece[i]) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '"':
      case '\\': out += e; break;
      default:
        if (e < '0' || e > '3' || i + 2 >= piece.size()) return std::string(piece);
        int value = 0;
        for (int k = 0; k < 3; ++k, ++i) {
          char d = piece[i];
          if (d < '0' || d > '7') return std::string(piece);
          value = value * 8 + (d - '0');
        }
        --i;
        out += static_cast<char>(value);
    }
  }
  return std::string(piece);
}

std::optional<std::string> headerPath(std::string_view rawPiece, std::string_view sidePrefix) {
  std::string piece = unquotedGitName(rawPiece);
  if (piece == "/dev/null" || piece == "a/dev/null" || piece == "b/dev/null") return std::nullopt;
  if (piece.starts_with(sidePrefix)) piece.erase(0, sidePrefix.size());
  return piece;
}

// The name on a "---" or "+++" line, without a tab and what follows it (a plain patch's
// time stamp).
std::optional<std::string> markerPath(std::string_view line, std::string_view sidePrefix) {
  std::string_view rest = line.substr(4);
  if (!rest.starts_with('"')) rest = rest.substr(0, rest.find('\t'));
  return headerPath(trimView(rest), sidePrefix);
}

bool startsWithMode(std::string_view line, std::string_view prefix) {
  return line.starts_with(prefix) && trimView(line.substr(prefix.size())) == "120000";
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
  const std::vector<std::string_view> lines = splitLines(diff);
  std::vector<PatchFileChange> changes;
  bool inHeader = false;  // between a "diff --git" line and its first hunk
  auto blockName = [&]() -> std::string {
    if (changes.empty()) return {};
    const auto& c = changes.back();
    return c.newPath ? *c.newPath : c.oldPath.value_or("");
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.find("GIT binary patch") != std::string_view::npos || (i > 0 && line.starts_with("Binary files "))) {
      std::string name = blockName();
      return agentFail(kApplyBinaryPatch, "binary patches are not supported by guarded apply" +
                                              (name.empty() ? std::string() : ": " + escapeControls(name)));
    }
    if (line.starts_with("diff --git ")) {
      auto parts = splitSpaces(line);
      if (parts.size() < 4) return agentFail(kApplyInvalidHeader, "invalid diff header: " + std::string(line));
      changes.push_back({headerPath(parts[2], "a/"), headerPath(parts[3], "b/")});
      inHeader = true;
      continue;
    }
    if (line.starts_with("@@")) inHeader = false;
    if (inHeader) {
      PatchFileChange& c = changes.back();
      for (std::string_view key : {"rename from ", "rename to ", "copy from ", "copy to "}) {
        if (!line.starts_with(key)) continue;
        std::string name = unquotedGitName(trimView(line.substr(key.size())));
        if (key.ends_with("from ")) c.renameSources.push_back(name);
        c.otherPaths.push_back(std::move(name));
      }
      if (line.starts_with("--- ") || line.starts_with("+++ ")) {
        if (auto name = markerPath(line, line[0] == '-' ? "a/" : "b/")) c.otherPaths.push_back(std::move(*name));
      }
      if (startsWithMode(line, "new file mode ") || startsWithMode(line, "new mode ") ||
          (line.starts_with("index ") && line.ends_with(" 120000"))) {
        c.symlinkOnNewSide = true;
      }
      continue;
    }
    // git also applies a plain patch ("---", "+++", "@@ -") wherever it finds one outside a
    // git block's header; its names count as well.
    if (line.starts_with("--- ") && i + 2 < lines.size() && lines[i + 1].starts_with("+++ ") &&
        lines[i + 2].starts_with("@@ -")) {
      if (changes.empty()) changes.push_back({.gitHeader = false});
      for (std::size_t k = 0; k < 2; ++k) {
        if (auto name = markerPath(lines[i + k], k == 0 ? "a/" : "b/")) changes.back().otherPaths.push_back(*name);
      }
    }
  }
  return changes;
}

namespace {

// Refusal text for one path; empty when the path may be touched. `joined` gets the path
// with doubled slashes collapsed.
std::string refusalOf(const std::string& path, std::string& joined) {
  if (path.starts_with("/")) return "patch path must be relative: " + escapeControls(path);
  for (char c : path) {
    // Not separators here, but a name with them means something else to other tools, and
    // git would unquote or cut it differently from what is checked here.
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "patch path holds a backslash or control character: " + escapeControls(path);
    }
  }
  joined.clear();
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string_view piece = std::string_view(path).substr(pos, slash - pos);
    pos = slash + 1;
    if (piece.empty()) continue;
    // A case-insensitive file system (the default on macOS) takes ".GIT" for ".git".
    if (piece == ".." || equalFold(piece, ".git")) return "patch path is outside allowed workspace: " + path;
    if (!joined.empty()) joined += '/';
    joined += piece;
  }
  return {};
}

}  // namespace

AgentResult<std::vector<std::string>> validatedTouchedPaths(const std::vector<PatchFileChange>& changes) {
  std::vector<std::string> paths;
  for (const auto& change : changes) {
    std::vector<std::string> names;
    for (const auto* side : {&change.oldPath, &change.newPath}) {
      if (*side) names.push_back(**side);
    }
    names.insert(names.end(), change.otherPaths.begin(), change.otherPaths.end());
    for (const std::string& name : names) {
      std::string path = trim(name);
      if (path.empty()) continue;
      std::string joined;
      std::string refusal = refusalOf(path, joined);
      if (!refusal.empty()) return agentFail(kApplyPathRefused, refusal);
      if (std::find(paths.begin(), paths.end(), joined) == paths.end()) paths.push_back(std::move(joined));
    }
    if (change.symlinkOnNewSide) {
      std::string name = change.newPath ? *change.newPath : change.oldPath.value_or("");
      return agentFail(kApplyPathRefused, "patch writes a symbolic link, which guarded apply never does: " +
                                              escapeControls(trim(name)));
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
  if (std::none_of(changes->begin(), changes->end(), [](const auto& c) { return c.gitHeader; })) {
    co_return agentFail(kApplyNoFileChanges, "approved diff does not contain file changes");
  }
  auto paths = validatedTouchedPaths(*changes);
  if (!paths) co_return std::unexpected(paths.error());
  // A renamed or copied link stays a link, and a relative target read from another folder
  // may lead elsewhere.
  for (const auto& change : *changes) {
    for (const std::string& source : change.renameSources) {
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(fs::path(projectDir) / trim(source), ec))) {
        co_return agentFail(kApplyPathRefused,
                            "patch writes a symbolic link, which guarded apply never does: " + trim(source));
      }
    }
  }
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
  std::string why = trim(apply.combinedOutput());
  if (why.empty()) why = "git apply failed";
  // The user must hear when the project could not be put back: it may be half-patched.
  if (auto restored = restoreBackups(*backups, projectDir); !restored) {
    why += "; restoring the project's files also failed, so the project may be partly patched: " +
           restored.error().description;
  }
  co_return agentFail(kApplyGitFailed, why);
}

}  // namespace tarn::agent
