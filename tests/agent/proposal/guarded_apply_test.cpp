// The guarded apply on real files with the real git: what it applies, what it refuses
// before touching anything, and how a failed apply leaves the project.
#include "agent/proposal/guarded_apply.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/files.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tarn;
using namespace tarn::agent;

namespace {

// Every entry below root: a file's content, a link's target, "<dir>" for a folder.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      out[rel] = readFile(it->path().string()).value() + " mode=" +
                 std::to_string(static_cast<unsigned>(it->status().permissions()));
    }
  }
  return out;
}

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

struct Case {
  const char* name;
  std::string diff;
  int errorCode;  // 0: applies
  std::map<std::string, std::optional<std::string>> expect;  // path -> content, nullopt: absent
};

}  // namespace

TEST(GuardedApply, TableOfDiffsOnRealGit) {
  char tmpl[] = "/tmp/tarn-guarded-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path root = tmpl;

  const std::string modify = "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n-alpha\n+ALPHA\n beta\n";
  const std::string del = "diff --git a/d.txt b/d.txt\ndeleted file mode 100644\n--- a/d.txt\n+++ /dev/null\n"
                          "@@ -1 +0,0 @@\n-delete me\n";
  const std::string create = "diff --git a/new/deep/c.txt b/new/deep/c.txt\nnew file mode 100644\n--- /dev/null\n"
                             "+++ b/new/deep/c.txt\n@@ -0,0 +1 @@\n+fresh\n";
  std::vector<Case> cases = {
      {"create", create, 0, {{"new/deep/c.txt", "fresh\n"}}},
      {"modify without final line feed", modify.substr(0, modify.size() - 1), 0, {{"a.txt", "ALPHA\nbeta\n"}}},
      {"delete", del, 0, {{"d.txt", std::nullopt}}},
      {"rename",
       "diff --git a/sub/m.txt b/sub/renamed.txt\nsimilarity index 100%\nrename from sub/m.txt\nrename to sub/renamed.txt\n",
       0,
       {{"sub/m.txt", std::nullopt}, {"sub/renamed.txt", "one\ntwo\n"}}},
      {"dot-dot path", "diff --git a/../evil.txt b/../evil.txt\n--- a/../evil.txt\n+++ b/../evil.txt\n@@ -0,0 +1 @@\n+x\n",
       kApplyPathRefused, {}},
      {".git path", "diff --git a/sub/.git/config b/sub/.git/config\n--- a/sub/.git/config\n+++ b/sub/.git/config\n",
       kApplyPathRefused, {}},
      {"absolute path", "diff --git /etc/passwd /etc/passwd\n--- /etc/passwd\n+++ /etc/passwd\n", kApplyPathRefused, {}},
      {"binary patch", modify + "diff --git a/bin b/bin\nGIT binary patch\nliteral 1\n", kApplyBinaryPatch, {}},
      {"binary files line", modify + "\nBinary files a/x and b/x differ\n", kApplyBinaryPatch, {}},
      {"header of three parts", "diff --git a/a.txt\n--- a/a.txt\n+++ b/a.txt\n", kApplyInvalidHeader, {}},
      {"no file header", "just words\n", kApplyNoFileChanges, {}},
      {"directory target", "diff --git a/sub b/sub\n--- a/sub\n+++ b/sub\n@@ -1 +1 @@\n-x\n+y\n", kApplyTargetIsDirectory,
       {}},
      {"stale diff", "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-gamma\n+GAMMA\n", kApplyGitFailed,
       {}},
      // Checked fine, then git cannot create blocker/x.txt (blocker is a file) after it has
      // written the others: every one of them must come back.
      {"apply failing midway",
       modify + del + create +
           "diff --git a/blocker/x.txt b/blocker/x.txt\nnew file mode 100644\n--- /dev/null\n+++ b/blocker/x.txt\n"
           "@@ -0,0 +1 @@\n+never\n",
       kApplyGitFailed, {}},
      {"symlink out of the project",
       "diff --git a/out/secret.txt b/out/secret.txt\n--- a/out/secret.txt\n+++ b/out/secret.txt\n@@ -1 +1 @@\n"
       "-secret\n+leaked\n",
       kApplyPathRefused, {}},
  };

  asio::io_context io;
  EnvironmentMap env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  auto capture = boundedShellCapture(io.get_executor(), env, std::chrono::seconds(60));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::path project = root / "repo/app";
    fs::path temp = root / "tmp";
    fs::create_directories(temp);
    put(project / "a.txt", "alpha\nbeta\n");
    put(project / "d.txt", "delete me\n");
    put(project / "sub/m.txt", "one\ntwo\n");
    fs::permissions(project / "sub/m.txt", fs::perms(0640));
    put(project / "blocker", "a file, not a folder\n");
    put(root / "outside/secret.txt", "secret\n");
    fs::create_directory_symlink(root / "outside", project / "out");
    // The project lies inside a larger repository: its paths are still its own.
    ASSERT_EQ(std::system(("git init -q " + (root / "repo").string()).c_str()), 0);
    auto before = snapshot(root);

    auto fut = asio::co_spawn(io, guardedApplyProposalDiff(c.diff, project.string(), temp.string(), capture),
                              asio::use_future);
    io.restart();
    io.run();
    AgentResult<> result = fut.get();
    EXPECT_TRUE(fs::is_empty(temp)) << "the patch file stays after the apply";

    if (c.errorCode == 0) {
      ASSERT_TRUE(result) << result.error().description;
      auto after = snapshot(root);
      for (const auto& [path, content] : c.expect) {
        auto p = project / path;
        if (!content) {
          EXPECT_FALSE(fs::exists(p)) << path;
        } else {
          EXPECT_EQ(readFile(p.string()).value_or("<missing>"), *content) << path;
        }
        before.erase((fs::path("repo/app") / path).string());
        after.erase((fs::path("repo/app") / path).string());
      }
      // Folders a created file needed.
      for (auto* m : {&before, &after}) {
        std::erase_if(*m, [](const auto& kv) { return kv.second == "<dir>"; });
      }
      EXPECT_EQ(after, before) << "something besides the diff's files changed";
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, c.errorCode) << result.error().description;
      EXPECT_EQ(snapshot(root), before) << result.error().description;
    }
  }
  // The refusals name what they refused.
  auto refused = validatedTouchedPaths(parsePatchFileChanges("diff --git /abs b/x\n").value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description, "patch path must be relative: /abs");
  fs::remove_all(root);
}

TEST(GuardedApply, AGitThatCannotRunOrNeverEndsFailsTheApply) {
  char tmpl[] = "/tmp/tarn-guarded-git-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path root = tmpl;
  put(root / "project/a.txt", "alpha\nbeta\n");
  put(root / "bin/git", "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(root / "bin/git", fs::perms::owner_all);
  fs::create_directories(root / "tmp");
  const std::string diff = "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-alpha\n+ALPHA\n";

  struct Case {
    const char* name;
    std::string path;
    const char* words;
  };
  for (const Case& c : std::vector<Case>{{"no git", "/nonexistent", "git"},
                                         {"git hangs", (root / "bin").string() + ":/usr/bin:/bin", "did not finish"}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto capture = boundedShellCapture(io.get_executor(), {{"PATH", c.path}}, std::chrono::seconds(1));
    auto fut = asio::co_spawn(io, guardedApplyProposalDiff(diff, (root / "project").string(), (root / "tmp").string(),
                                                           capture),
                              asio::use_future);
    io.run();
    auto result = fut.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, kApplyGitFailed);
    EXPECT_NE(result.error().description.find(c.words), std::string::npos) << result.error().description;
    EXPECT_EQ(readFile((root / "project/a.txt").string()).value_or(""), "alpha\nbeta\n");
    EXPECT_TRUE(fs::is_empty(root / "tmp"));
  }
  fs::remove_all(root);
}

// A failed apply whose restore fails too says both: the project may be half-patched.
TEST(GuardedApply, AFailedRestoreAfterAFailedApplyIsNamedBesideGitsError) {
  char tmpl[] = "/tmp/tarn-guarded-restore-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path root = tmpl;
  fs::path project = root / "project";
  put(project / "a.txt", "alpha\n");
  put(project / "d/b.txt", "beta\n");
  fs::create_directories(root / "tmp");
  const std::string diff =
      "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-alpha\n+ALPHA\n"
      "diff --git a/d/b.txt b/d/b.txt\n--- a/d/b.txt\n+++ b/d/b.txt\n@@ -1 +1 @@\n-beta\n+BETA\n";

  // git's check passes; the apply half-writes and leaves a file where the folder "d" was,
  // so d/b.txt cannot be put back.
  int runs = 0;
  ShellCapture halfApplyingGit = [&](std::string, std::string) -> asio::awaitable<ShellExecutionResult> {
    if (++runs == 2) {
      put(project / "a.txt", "ALPHA\n");
      fs::remove_all(project / "d");
      put(project / "d", "not a folder\n");
      co_return ShellExecutionResult{1, "", "error: patch failed: d/b.txt:1"};
    }
    co_return ShellExecutionResult{0, "", ""};
  };
  asio::io_context io;
  auto fut = asio::co_spawn(io, guardedApplyProposalDiff(diff, project.string(), (root / "tmp").string(),
                                                         halfApplyingGit),
                            asio::use_future);
  io.run();
  AgentResult<> result = fut.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, kApplyGitFailed);
  const std::string& why = result.error().description;
  EXPECT_TRUE(why.starts_with("error: patch failed: d/b.txt:1")) << why;
  EXPECT_NE(why.find("restoring the project's files also failed"), std::string::npos) << why;
  EXPECT_NE(why.find((project / "d").string()), std::string::npos) << why;
  fs::remove_all(root);
}

// The guard on its own, with a git that would apply anything: every hostile name must be
// refused before git runs or a file is read, whichever line of the diff carries it.
TEST(GuardedApply, GuardRefusesHostilePathsWithoutGitsOwnCheck) {
  char tmpl[] = "/tmp/tarn-guard-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path root = tmpl;
  fs::path project = root / "project";
  put(project / "ok.txt", "ok\n");
  fs::create_symlink("ok.txt", project / "lnk");
  fs::create_directories(root / "tmp");

  auto add = [](const std::string& name) {
    return "diff --git a/" + name + " b/" + name + "\nnew file mode 100644\n--- /dev/null\n+++ b/" + name +
           "\n@@ -0,0 +1 @@\n+x\n";
  };
  const std::string okBlock = "diff --git a/ok.txt b/ok.txt\n--- a/ok.txt\n+++ b/ok.txt\n@@ -1 +1 @@\n-ok\n+OK\n";
  struct Hostile {
    const char* name;
    std::string diff;
    int code = kApplyPathRefused;
  };
  std::vector<Hostile> cases = {
      {"dot-dot", add("../escape-dotdot.txt")},
      {"dot-dot below a folder", add("a/../../x")},
      {"absolute", "diff --git /abs /abs\n--- /abs\n+++ /abs\n@@ -0,0 +1 @@\n+x\n"},
      {".git hook", add(".git/hooks/post-checkout")},
      {".git of a sub-repository", add("sub/.git/config")},
      {".git in another case", add(".GIT/hooks/post-checkout")},
      {"backslashes", add("a\\..\\..\\x")},
      {"control character", add("a\x01/x")},
      {"NUL", add(std::string("x\0/y", 4))},
      {"quoted dots", "diff --git \"a/\\056\\056/escape\" \"b/\\056\\056/escape\"\nnew file mode 100644\n"
                      "--- /dev/null\n+++ \"b/\\056\\056/escape\"\n@@ -0,0 +1 @@\n+x\n"},
      {"quoted line break", "diff --git \"a/x\\ny\" \"b/x\\ny\"\n--- \"a/x\\ny\"\n+++ \"b/x\\ny\"\n"},
      {"marker lines differ from the header",
       "diff --git a/ok.txt b/ok.txt\n--- a/../escape.txt\n+++ b/../escape.txt\n@@ -1 +1 @@\n-ok\n+OK\n"},
      {"rename into .git",
       "diff --git a/ok.txt b/ok.txt\nsimilarity index 100%\nrename from ok.txt\nrename to .git/hooks/post-checkout\n"},
      {"copy out of the project",
       "diff --git a/ok.txt b/ok.txt\nsimilarity index 100%\ncopy from ok.txt\ncopy to ../copied.txt\n"},
      {"plain patch after a git block",
       okBlock + "trailing words\n--- a/.git/hooks/post-checkout\n+++ b/.git/hooks/post-checkout\n@@ -0,0 +1 @@\n+evil\n"},
      {"plain patch alone", "--- a/../x\n+++ b/../x\n@@ -0,0 +1 @@\n+x\n", kApplyNoFileChanges},
      {"new link", "diff --git a/l b/l\nnew file mode 120000\n--- /dev/null\n+++ b/l\n@@ -0,0 +1 @@\n+/etc\n"
                   "\\ No newline at end of file\n"},
      {"changed link target", "diff --git a/lnk b/lnk\nindex 1111111..2222222 120000\n--- a/lnk\n+++ b/lnk\n"
                              "@@ -1 +1 @@\n-ok.txt\n\\ No newline at end of file\n+../../etc/passwd\n"
                              "\\ No newline at end of file\n"},
      {"file turned into a link", "diff --git a/ok.txt b/ok.txt\nold mode 100644\nnew mode 120000\n"},
      {"link renamed into another folder",
       "diff --git a/lnk b/deep/er/lnk\nsimilarity index 100%\nrename from lnk\nrename to deep/er/lnk\n"},
  };

  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    int gitRuns = 0;
    ShellCapture permissiveGit = [&](std::string, std::string) -> asio::awaitable<ShellExecutionResult> {
      ++gitRuns;
      co_return ShellExecutionResult{0, "", ""};
    };
    auto fut = asio::co_spawn(io, guardedApplyProposalDiff(c.diff, project.string(), (root / "tmp").string(),
                                                           permissiveGit),
                              asio::use_future);
    io.run();
    AgentResult<> result = fut.get();
    if (result) {
      ADD_FAILURE() << "the guard let it through to git";
      continue;
    }
    EXPECT_EQ(result.error().code, c.code) << result.error().description;
    EXPECT_EQ(gitRuns, 0);
    EXPECT_TRUE(fs::is_empty(root / "tmp"));
  }
  fs::remove_all(root);
}

TEST(GuardedApply, NamesAsGitReadsThemAndTheBinaryFileNamed) {
  // A quoted name is judged, and backed up, as git will write it.
  auto quoted = validatedTouchedPaths(
      parsePatchFileChanges("diff --git \"a/\\303\\244 x.txt\" \"b/\\303\\244 x.txt\"\n--- \"a/\\303\\244 x.txt\"\n"
                            "+++ \"b/\\303\\244 x.txt\"\n@@ -1 +1 @@\n-a\n+b\n")
          .value());
  ASSERT_TRUE(quoted) << quoted.error().description;
  EXPECT_EQ(*quoted, (std::vector<std::string>{"\xc3\xa4 x.txt"}));
  // A removed line that looks like a marker line is hunk content, not a name.
  auto sql = validatedTouchedPaths(
      parsePatchFileChanges("diff --git a/q.sql b/q.sql\n--- a/q.sql\n+++ b/q.sql\n@@ -1,2 +1 @@\n"
                            "--- see ../notes\n select 1;\n")
          .value());
  ASSERT_TRUE(sql) << sql.error().description;
  EXPECT_EQ(*sql, (std::vector<std::string>{"q.sql"}));

  auto binary = parsePatchFileChanges(
      "diff --git a/src/a.txt b/src/a.txt\n--- a/src/a.txt\n+++ b/src/a.txt\n@@ -1 +1 @@\n-a\n+b\n"
      "diff --git a/var/state.json.journal b/var/state.json.journal\n"
      "Binary files a/var/state.json.journal and b/var/state.json.journal differ\n");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().code, kApplyBinaryPatch);
  EXPECT_EQ(binary.error().description, "binary patches are not supported by guarded apply: var/state.json.journal");
}
