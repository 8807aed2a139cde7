#include "agent/proposal/proposal_workspace.h"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "agent/exec/shell_text.h"
#include "common/ids.h"
#include "common/strings.h"

namespace tarn::agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Copies the tree below `from` into the existing directory `to`. A directory's own mode is
// set after its content is in, so a read-only folder is still filled.
Result<> copyTree(const fs::path& from, const fs::path& to, const fs::path& skip) {
  std::error_code ec;
  fs::directory_iterator it(fs::weakly_canonical(from, ec), fs::directory_options::none, ec);
  if (ec) return fail("cannot read " + from.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("cannot read " + from.string() + ": " + ec.message());
    const fs::path src = it->path();
    const fs::path dst = to / src.filename();
    // A temporary folder inside the project must not copy the copy into itself.
    if (src == skip) continue;
    auto st = it->symlink_status(ec);
    if (ec) return fail("cannot read " + src.string() + ": " + ec.message());
    if (fs::is_symlink(st)) {
      fs::copy_symlink(src, dst, ec);
      if (ec) return fail("cannot copy " + src.string() + ": " + ec.message());
    } else if (fs::is_directory(st)) {
      fs::create_directory(dst, ec);
      if (ec) return fail("cannot create " + dst.string() + ": " + ec.message());
      auto inner = copyTree(src, dst, skip);
      if (!inner) return inner;
      fs::permissions(dst, st.permissions(), fs::perm_options::replace, ec);
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(src, dst, fs::copy_options::none, ec);
      if (ec) return fail("cannot copy " + src.string() + ": " + ec.message());
    }
    // Sockets, pipes and devices are not part of a project's content.
  }
  return {};
}

asio::thread_pool& proposalWorkers() {
  static asio::thread_pool pool(1);
  return pool;
}

}  // namespace

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string proposalWorkspaceRoot(std::string_view tempDir) {
  return (fs::path(std::string(tempDir.empty() ? "/tmp" : tempDir)) / kProposalWorkspaceRootName).string();
}

Result<std::string> makeProposalWorkspaceCopy(const std::string& projectDir, std::string_view taskId,
                                              std::string_view tempDir) {
  std::error_code ec;
  fs::path root = proposalWorkspaceRoot(tempDir);
  fs::create_directories(root, ec);
  if (ec) return fail("cannot create " + root.string() + ": " + ec.message());
  fs::path dest = root / (std::string(taskId) + "-" + newUpperUUID());
  auto st = fs::status(projectDir, ec);
  if (ec || !fs::is_directory(st)) return fail("project folder is not a directory: " + projectDir);
  if (!fs::create_directory(dest, ec) || ec) {
    return fail("cannot create " + dest.string() + ": " + (ec ? ec.message() : std::string("already exists")));
  }
  std::error_code rootError;
  auto copied = copyTree(fs::path(projectDir), dest, fs::weakly_canonical(root, rootError));
  if (!copied) return std::unexpected(copied.error());
  fs::permissions(dest, st.permissions(), fs::perm_options::replace, ec);
  return dest.string();
}

void removeProposalWorkspace(const std::string& workspace) {
  if (workspace.empty()) return;
  std::error_code ec;
  // A read-only folder inside would stop the removal: open them up first.
  for (fs::recursive_directory_iterator it(workspace, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(workspace, ec);
}

asio::awaitable<Result<std::string>> onProposalWorker(std::function<Result<std::string>()> fn) {
  auto work = [fn = std::move(fn)]() -> asio::awaitable<Result<std::string>> { co_return fn(); };
  auto spawned = asio::co_spawn(proposalWorkers().get_executor(), std::move(work), asio::use_awaitable);
  auto result = co_await std::move(spawned);
  co_return result;
}

namespace {

asio::awaitable<ShellExecutionResult> boundedRun(asio::any_io_executor executor, EnvironmentMap environment,
                                                 std::chrono::milliseconds timeout, std::string shell,
                                                 std::string dir) {
  // A project inside a larger repository is patched as a folder of its own: git must not
  // read the patch's paths against the outer repository's top.
  std::string parent = fs::path(dir).lexically_normal().parent_path().string();
  std::string line = "cd " + shellQuote(dir) + " && GIT_CEILING_DIRECTORIES=" + shellQuote(parent) + " " + shell;
  std::string timeoutText = "git did not finish within " + std::to_string(timeout.count() / 1000) + " s";
  auto run = runShellWithTimeout(executor, std::move(line), std::move(environment), timeout, std::move(timeoutText));
  ShellExecutionResult result = co_await std::move(run);
  co_return result;
}

}  // namespace

ShellCapture boundedShellCapture(asio::any_io_executor executor, EnvironmentMap environment,
                                 std::chrono::milliseconds timeout) {
  return [executor, environment = std::move(environment), timeout](std::string shell, std::string dir) {
    return boundedRun(executor, environment, timeout, std::move(shell), std::move(dir));
  };
}

std::string normalizeWorkspaceDiff(std::string raw, std::string_view projectDir, std::string_view workspace) {
  std::string text = replaceAll(std::move(raw), "\r\n", "\n");
  text = replaceAll(std::move(text), "\r", "\n");
  text = trim(text);
  auto prefix = [](char side, std::string_view path) {
    std::string p(1, side);
    if (!path.starts_with("/")) p += '/';
    p += path;
    return p + "/";
  };
  text = replaceAll(std::move(text), prefix('a', projectDir), "a/");
  text = replaceAll(std::move(text), prefix('b', workspace), "b/");
  // git names a deleted file by its project path on both sides of its header, and a new
  // file by its path in the copy on both sides: those become relative too.
  text = replaceAll(std::move(text), prefix('b', projectDir), "b/");
  text = replaceAll(std::move(text), prefix('a', workspace), "a/");
  return filterIgnoredProposalDiff(text);
}

asio::awaitable<AgentResult<std::string>> computeWorkspaceDiff(std::string projectDir,
                                                               std::string workspace, ShellCapture capture) {
  std::string command = "git diff --no-index --relative --no-ext-diff --src-prefix=a/ --dst-prefix=b/ " +
                        shellQuote(projectDir) + " " + shellQuote(workspace);
  auto run = capture(std::move(command), projectDir);
  ShellExecutionResult result = co_await std::move(run);
  auto code = static_cast<unsigned>(result.exitCode);
  if (code != 0 && code != 1) {
    std::string why = trim(result.combinedOutput());
    co_return agentFail(kProposalDiffFailed, why.empty() ? "git diff failed" : why);
  }
  co_return normalizeWorkspaceDiff(std::move(result.stdoutText), projectDir, workspace);
}

std::optional<std::string> proposalPath(const std::vector<std::string_view>& blockLines) {
  for (std::string_view line : blockLines) {
    if (!line.starts_with("diff --git ")) continue;
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos < line.size()) {
      std::size_t sp = line.find(' ', pos);
      if (sp == std::string_view::npos) sp = line.size();
      if (sp > pos) parts.push_back(line.substr(pos, sp - pos));
      pos = sp + 1;
    }
    if (parts.size() < 4) return std::nullopt;
    std::string_view path = parts[3];
    if (path != "b/dev/null") {
      if (path.starts_with("b/")) path.remove_prefix(2);
      return std::string(path);
    }
    path = parts[2];
    if (path.starts_with("a/")) path.remove_prefix(2);
    return std::string(path);
  }
  return std::nullopt;
}

bool shouldIgnoreProposalPath(std::string_view rawPath) {
  std::string path = trim(rawPath);
  if (path.empty()) return false;
  static constexpr std::string_view kFolders[] = {"DerivedData/", "build/", ".build/", ".swiftpm/"};
  for (std::string_view folder : kFolders) {
    if (path.starts_with(folder)) return true;
    if (path.find("/" + std::string(folder)) != std::string::npos) return true;
  }
  return false;
}

std::string filterIgnoredProposalDiff(std::string_view diff) {
  if (diff.empty()) return {};
  std::string out;
  std::vector<std::string_view> block;
  auto close = [&] {
    if (!block.empty()) {
      auto path = proposalPath(block);
      if (path && !shouldIgnoreProposalPath(*path)) {
        if (!out.empty()) out += '\n';
        for (std::size_t i = 0; i < block.size(); ++i) {
          if (i) out += '\n';
          out += block[i];
        }
      }
    }
    block.clear();
  };
  for (std::string_view line : splitLines(diff)) {
    if (line.starts_with("diff --git ")) close();
    block.push_back(line);
  }
  close();
  return out;
}

std::vector<std::string> changedFiles(std::string_view diff) {
  std::vector<std::string> files;
  for (std::string_view line : splitLines(diff)) {
    if (!line.starts_with("+++ b/")) continue;
    std::string path(line.substr(6));
    if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(std::move(path));
  }
  return files;
}

}  // namespace tarn::agent
