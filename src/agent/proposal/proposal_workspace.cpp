#include "agent/proposal/proposal_workspace.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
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

bool inside(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// A link is copied only when what it names, read from where it sits and through any further
// links, lies in the project; an absolute target would lead out of the copy even when it
// names a file of the project.
bool linkStaysInProject(const fs::path& link, const fs::path& projectCanonical) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec || target.empty() || target.is_absolute()) return false;
  fs::path resolved = fs::weakly_canonical(link.parent_path() / target, ec);
  return !ec && inside(resolved, projectCanonical);
}

// Shares the blocks of `in` with the empty file `out`.
bool cloneInto(int out, int in) {
#if defined(FICLONE)
  return ::ioctl(out, FICLONE, in) == 0;
#else
  (void)out;
  (void)in;
  errno = EOPNOTSUPP;
  return false;
#endif
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// One regular file: a reflink (FICLONE) where the file system shares blocks between files,
// else an in-kernel copy, else read and write. `tryClone` goes false once the file system
// said it cannot.
Result<> copyRegularFile(const fs::path& src, const fs::path& dst, bool& tryClone, ProposalWorkspace& made) {
  auto failed = [&](const char* what, const fs::path& p) {
    return fail(std::string("cannot ") + what + " " + p.string() + ": " + std::strerror(errno));
  };
  FdCloser in{::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (in.fd < 0) return failed("read", src);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return failed("read", src);
  FdCloser out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (out.fd < 0) return failed("create", dst);
  bool cloned = false;
  if (tryClone) {
    cloned = cloneInto(out.fd, in.fd);
    if (!cloned && (errno == EOPNOTSUPP || errno == ENOTTY || errno == EXDEV || errno == EINVAL)) tryClone = false;
  }
  if (!cloned) {
#if defined(__linux__)
    bool inKernel = true;
#else
    bool inKernel = false;
#endif
    for (;;) {
      ssize_t n = -1;
      if (inKernel) {
#if defined(__linux__)
        n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, std::size_t{1} << 30, 0);
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
          inKernel = false;
          continue;
        }
#endif
      } else {
        char buffer[1 << 16];
        n = ::read(in.fd, buffer, sizeof buffer);
        for (ssize_t done = 0; n > 0 && done < n;) {
          ssize_t w = ::write(out.fd, buffer + done, static_cast<std::size_t>(n - done));
          if (w < 0 && errno != EINTR) return failed("write", dst);
          if (w > 0) done += w;
        }
      }
      if (n == 0) break;
      if (n < 0 && errno != EINTR) return failed("copy", src);
    }
  }
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return failed("set the mode of", dst);
  made.files += 1;
  made.bytes += static_cast<std::uint64_t>(st.st_size);
  if (cloned) made.clonedFiles += 1;
  return {};
}

struct CopyWalk {
  fs::path skip;              // the proposals folder, when it lies inside the project
  fs::path projectCanonical;
  bool tryClone = true;
  ProposalWorkspace& made;
};

// Copies the tree below `from` into the existing directory `to`. A directory's own mode is
// set after its content is in, so a read-only folder is still filled. `rel` is from's path
// inside the project.
Result<> copyTree(const fs::path& from, const fs::path& to, const fs::path& rel, CopyWalk& walk) {
  std::error_code ec;
  fs::directory_iterator it(fs::weakly_canonical(from, ec), fs::directory_options::none, ec);
  if (ec) return fail("cannot read " + from.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("cannot read " + from.string() + ": " + ec.message());
    const fs::path src = it->path();
    const fs::path dst = to / src.filename();
    // A temporary folder inside the project must not copy the copy into itself.
    if (src == walk.skip) continue;
    auto st = it->symlink_status(ec);
    if (ec) return fail("cannot read " + src.string() + ": " + ec.message());
    if (fs::is_symlink(st)) {
      if (!linkStaysInProject(src, walk.projectCanonical)) {
        walk.made.leftOutLinks.push_back((rel / src.filename()).string());
        continue;
      }
      fs::copy_symlink(src, dst, ec);
      if (ec) return fail("cannot copy " + src.string() + ": " + ec.message());
    } else if (fs::is_directory(st)) {
      fs::create_directory(dst, ec);
      if (ec) return fail("cannot create " + dst.string() + ": " + ec.message());
      auto inner = copyTree(src, dst, rel / src.filename(), walk);
      if (!inner) return inner;
      fs::permissions(dst, st.permissions(), fs::perm_options::replace, ec);
    } else if (fs::is_regular_file(st)) {
      auto copied = copyRegularFile(src, dst, walk.tryClone, walk.made);
      if (!copied) return copied;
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

Result<ProposalWorkspace> makeProposalWorkspaceCopy(const std::string& projectDir, std::string_view taskId,
                                                    std::string_view tempDir) {
  // The id becomes part of a path: "../x" or "/x" would put a copy anywhere writable.
  if (!isLowerUUIDv4(taskId)) return fail("task id is not a task id of the coordinator: " + quoted(taskId));
  std::error_code ec;
  fs::path root = proposalWorkspaceRoot(tempDir);
  fs::create_directories(root, ec);
  if (ec) return fail("cannot create " + root.string() + ": " + ec.message());
  fs::path dest = root / (std::string(taskId) + "-" + newUpperUUID());
  auto st = fs::status(projectDir, ec);
  if (ec || !fs::is_directory(st)) return fail("project folder is not a directory: " + projectDir);
  fs::path project = fs::canonical(projectDir, ec);
  if (ec) return fail("project folder cannot be resolved: " + projectDir);
  if (!fs::create_directory(dest, ec) || ec) {
    return fail("cannot create " + dest.string() + ": " + (ec ? ec.message() : std::string("already exists")));
  }
  ProposalWorkspace made;
  made.path = dest.string();
  std::error_code rootError;
  CopyWalk walk{fs::weakly_canonical(root, rootError), project, true, made};
  auto copied = copyTree(project, dest, fs::path(), walk);
  if (!copied) return std::unexpected(copied.error());
  fs::permissions(dest, st.permissions(), fs::perm_options::replace, ec);
  return made;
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

asio::awaitable<void> onProposalWorker(std::function<void()> fn) {
  auto work = [fn = std::move(fn)]() -> asio::awaitable<void> {
    fn();
    co_return;
  };
  auto spawned = asio::co_spawn(proposalWorkers().get_executor(), std::move(work), asio::use_awaitable);
  co_await std::move(spawned);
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

namespace {

// The diff without the blocks whose path `drop` picks.
template <class Drop>
std::string filterBlocks(std::string_view diff, Drop drop) {
  if (diff.empty()) return {};
  std::string out;
  std::vector<std::string_view> block;
  auto close = [&] {
    if (!block.empty()) {
      auto path = proposalPath(block);
      if (path && !drop(*path)) {
        if (!out.empty()) out += '\n';
        for (std::size_t i = 0; i < block.size(); ++i) {
          if (i) out += '\n';
          out += block[i];
        }
      }
    }
    block.clear();
  };
  const std::vector<std::string_view> lines = splitLines(diff);
  for (std::string_view line : lines) {
    if (line.starts_with("diff --git ")) close();
    block.push_back(line);
  }
  close();
  return out;
}

// The diff without the blocks of these paths and of anything below them.
std::string withoutPaths(std::string_view diff, const std::vector<std::string>& paths) {
  if (paths.empty()) return std::string(diff);
  return filterBlocks(diff, [&](const std::string& path) {
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) {
      return path == p || (path.size() > p.size() && path.starts_with(p) && path[p.size()] == '/');
    });
  });
}

// Which of `paths` git ignores in the project: none when it is no git repository or git
// cannot say. Tracked files are never among them. The list goes through a file: it may be
// longer than a command line can be.
asio::awaitable<std::vector<std::string>> gitIgnoredPaths(std::string projectDir, std::vector<std::string> paths,
                                                          ShellCapture capture, std::string listDir) {
  std::vector<std::string> ignored;
  if (paths.empty()) co_return ignored;
  std::string list;
  for (const auto& p : paths) {
    list += p;
    list += '\0';
  }
  std::string listPath =
      (fs::path(listDir.empty() ? "/tmp" : listDir) / ("tarnwick-ignore-check-" + newUpperUUID() + ".list")).string();
  if (!writeFileAtomic(listPath, list)) co_return ignored;
  // A project inside a larger repository follows that repository's ignore rules too.
  std::string command = "env -u GIT_CEILING_DIRECTORIES git check-ignore -z --stdin < " + shellQuote(listPath);
  auto run = capture(std::move(command), projectDir);
  ShellExecutionResult result = co_await std::move(run);
  std::error_code removeError;
  fs::remove(listPath, removeError);
  if (result.exitCode != 0) co_return ignored;
  std::string_view out = result.stdoutText;
  for (std::size_t pos = 0; pos < out.size();) {
    std::size_t end = out.find('\0', pos);
    if (end == std::string_view::npos) end = out.size();
    if (end > pos) ignored.emplace_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  co_return ignored;
}

}  // namespace

asio::awaitable<AgentResult<std::string>> computeWorkspaceDiff(std::string projectDir, std::string workspace,
                                                               ShellCapture capture, std::vector<std::string> leftOut,
                                                               std::string listDir) {
  std::string command = "git diff --no-index --relative --no-ext-diff --src-prefix=a/ --dst-prefix=b/ " +
                        shellQuote(projectDir) + " " + shellQuote(workspace);
  auto run = capture(command, projectDir);
  ShellExecutionResult result = co_await std::move(run);
  auto code = static_cast<unsigned>(result.exitCode);
  if (code != 0 && code != 1) {
    std::string why = trim(result.combinedOutput());
    co_return agentFail(kProposalDiffFailed, why.empty() ? "git diff failed" : why);
  }
  // Links left out of the copy are missing there, not deleted by codex.
  std::string diff = withoutPaths(normalizeWorkspaceDiff(std::move(result.stdoutText), projectDir, workspace), leftOut);
  std::vector<std::string> paths;
  (void)filterBlocks(diff, [&](const std::string& path) {
    paths.push_back(path);
    return true;
  });
  auto asking = gitIgnoredPaths(projectDir, std::move(paths), capture, listDir);
  std::vector<std::string> ignored = co_await std::move(asking);
  co_return withoutPaths(diff, ignored);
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
  return filterBlocks(diff, [](const std::string& path) { return shouldIgnoreProposalPath(path); });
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
