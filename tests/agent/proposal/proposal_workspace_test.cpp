// The disposable copy and the diff against it, with the real git, and the proposal texts.
#include "agent/proposal/proposal_workspace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "agent/exec/shell_text.h"
#include "agent/proposal/proposal_text.h"
#include "common/files.h"
#include "common/ids.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tarn;
using namespace tarn::agent;

namespace {

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-workspace-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    // A quote in the project's path must survive the shell.
    project = root / "it's project";
    temp = root / "tmp";
    fs::create_directories(temp);
  }
  void TearDown() override { fs::remove_all(root); }

  AgentResult<std::string> diff(const std::string& workspace, const std::string& path = "/usr/bin:/bin") {
    asio::io_context io;
    auto capture = boundedShellCapture(io.get_executor(), {{"PATH", path}}, std::chrono::seconds(60));
    auto fut = asio::co_spawn(io, computeWorkspaceDiff(project.string(), workspace, capture), asio::use_future);
    io.run();
    return fut.get();
  }

  fs::path root, project, temp;
};

}  // namespace

TEST_F(WorkspaceTest, CopyHoldsEverythingAndTheDiffShowsOnlyCodexsEdits) {
  put(project / "keep.txt", "same\n");
  put(project / "edit.txt", "one\r\ntwo\r\n");
  put(project / "gone.txt", "bye\n");
  put(project / ".hidden/cfg", "h\n");
  put(project / ".git/HEAD", "ref: refs/heads/main\n");
  put(project / "run.sh", "#!/bin/sh\n");
  fs::permissions(project / "run.sh", fs::perms(0750));
  fs::create_symlink("keep.txt", project / "link");
  fs::create_directories(project / "locked");
  put(project / "locked/inside.txt", "x\n");
  fs::permissions(project / "locked", fs::perms(0555));

  const std::string taskId = newUUID();
  auto made = makeProposalWorkspaceCopy(project.string(), taskId, temp.string());
  ASSERT_TRUE(made) << made.error().message;
  fs::path ws = made->path;
  EXPECT_EQ(ws.parent_path(), temp / "tarnwick-proposals");
  EXPECT_TRUE(ws.filename().string().starts_with(taskId + "-"));
  std::string uuid = ws.filename().string().substr(37);
  // Every regular file counted, whether the file system shared its blocks or not.
  EXPECT_EQ(made->files, 7u);
  EXPECT_EQ(made->bytes, 5u + 10u + 4u + 2u + 21u + 10u + 2u);
  EXPECT_LE(made->clonedFiles, made->files);
  EXPECT_TRUE(made->leftOutLinks.empty());
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos) << "upper-case UUID expected: " << uuid;
  EXPECT_EQ(readFile((ws / ".hidden/cfg").string()).value(), "h\n");
  EXPECT_EQ(readFile((ws / ".git/HEAD").string()).value(), "ref: refs/heads/main\n");
  EXPECT_EQ(readFile((ws / "edit.txt").string()).value(), "one\r\ntwo\r\n");
  EXPECT_TRUE(fs::is_symlink(ws / "link"));
  EXPECT_EQ(fs::read_symlink(ws / "link"), "keep.txt");
  EXPECT_EQ(fs::status(ws / "run.sh").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(ws / "locked").permissions(), fs::perms(0555));
  EXPECT_EQ(readFile((ws / "locked/inside.txt").string()).value(), "x\n");

  // Nothing changed yet: no diff at all.
  auto none = diff(ws.string());
  ASSERT_TRUE(none) << none.error().description;
  EXPECT_EQ(*none, "");

  // codex's edits, and build output that must not be proposed.
  put(ws / "edit.txt", "one\r\nTWO\r\n");
  fs::remove(ws / "gone.txt");
  put(ws / "src/new.txt", "new\n");
  put(ws / "build/out.o", "obj\n");
  put(ws / "sub/DerivedData/x", "d\n");
  put(ws / "builder/kept.txt", "k\n");
  auto d = diff(ws.string());
  ASSERT_TRUE(d) << d.error().description;
  EXPECT_EQ(d->find('\r'), std::string::npos);
  EXPECT_EQ(d->find(project.string()), std::string::npos) << *d;
  EXPECT_EQ(d->find(ws.string()), std::string::npos) << *d;
  EXPECT_TRUE(d->starts_with("diff --git a/builder/kept.txt b/builder/kept.txt\n")) << *d;
  EXPECT_NE(d->find("diff --git a/edit.txt b/edit.txt\n"), std::string::npos) << *d;
  EXPECT_NE(d->find("-two\n+TWO"), std::string::npos) << *d;
  EXPECT_NE(d->find("diff --git a/gone.txt b/gone.txt\ndeleted file mode"), std::string::npos) << *d;
  EXPECT_EQ(d->find("build/out.o"), std::string::npos) << *d;
  EXPECT_EQ(d->find("DerivedData"), std::string::npos) << *d;
  EXPECT_FALSE(d->ends_with("\n"));
  EXPECT_EQ(changedFiles(*d), (std::vector<std::string>{"builder/kept.txt", "edit.txt", "src/new.txt"}));

  removeProposalWorkspace(ws.string());
  EXPECT_FALSE(fs::exists(ws));
  EXPECT_TRUE(fs::is_empty(temp / "tarnwick-proposals"));
}

TEST_F(WorkspaceTest, DiffFailureCarriesTheShellsWords) {
  put(project / "a.txt", "a\n");
  auto d = diff(project.string(), "/nonexistent");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, kProposalDiffFailed);
  EXPECT_NE(d.error().description.find("git"), std::string::npos) << d.error().description;
}

TEST(ProposalDiffFilter, BlocksAreJudgedByTheirPath) {
  struct Case {
    std::string path;
    bool ignored;
  };
  for (const Case& c : std::vector<Case>{{"build/a", true},        {"x/build/a", true},   {".build/a", true},
                                         {"a/.swiftpm/b", true},  {"DerivedData/x", true}, {"builder/a", false},
                                         {"build.txt", false},    {"mybuild/a", false},  {" ", false}}) {
    EXPECT_EQ(shouldIgnoreProposalPath(c.path), c.ignored) << c.path;
  }
  // A deleted file is judged by its old side; lines before the first header go.
  std::string diff = "noise\ndiff --git a/build/x b/dev/null\n-x\ndiff --git a/keep b/dev/null\n-k\ndiff --git bad\n";
  EXPECT_EQ(filterIgnoredProposalDiff(diff), "diff --git a/keep b/dev/null\n-k");
}

TEST(ProposalText, FinalAnswerNarrativeAndSummaries) {
  std::string stream =
      "{\"type\":\"thread.started\",\"thread_id\":\"t\"}\n"
      "{\"type\":\"item.completed\",\"item\":{\"id\":\"i\",\"type\":\"agent_message\",\"text\":"
      "\"{\\\"response\\\":\\\" Fixed it. \\\",\\\"completion_draft\\\":\\\"Done.\\\"}\"}}\n";
  auto parsed = parseCodexProposalOutput(stream);
  EXPECT_EQ(parsed.responseText, "Fixed it.");
  EXPECT_EQ(parsed.completionDraft, "Done.");

  // Plain text is taken as the answer.
  EXPECT_EQ(parseCodexProposalOutput("  just words \n").responseText, "just words");
  EXPECT_EQ(parseCodexProposalOutput("{\"type\":\"turn.started\"}\n").responseText, "");

  std::string longText(1300, 'x');
  std::string cut = normalizeNarrativeText(longText, 1200);
  EXPECT_EQ(cut, std::string(1200, 'x') + "\u2026");
  EXPECT_EQ(normalizeNarrativeText("a\r\n{\"type\":\"x\"}\n[command] ls\n\x07" "b", 100), "a\nb");

  EXPECT_FALSE(noDiffCommentary("Proposed changes for the login screen"));
  EXPECT_FALSE(noDiffCommentary("   "));
  EXPECT_EQ(noDiffCommentary("Renamed the flag.").value_or(""), "Renamed the flag.");
  EXPECT_EQ(proposalSummary("\n  First line  \nsecond"), "First line");

  EXPECT_EQ(applyCompletionSummary({"a", "b", "c"}, ""), "Applied approved changes to 3 files.");
  EXPECT_EQ(applyCompletionSummary({"a"}, ""), "Applied approved changes to a.");
  EXPECT_EQ(applyCompletionSummary({}, ""), "Applied approved changes.");
  EXPECT_EQ(applyCompletionSummary({"a"}, "Why."), "Applied the approved changes to 1 file.\n\nWhy.");

  auto s = aiTaskExecutionStrategy(std::nullopt, " APPLY", "none");
  EXPECT_TRUE(s.proposal);
  EXPECT_FALSE(s.requiresApproval);
  EXPECT_TRUE(aiTaskExecutionStrategy("codex", "apply", std::nullopt).requiresApproval);
  EXPECT_FALSE(aiTaskExecutionStrategy("claude", "apply", "on_request").proposal);
  EXPECT_FALSE(aiTaskExecutionStrategy("codex", "plan", "on_request").proposal);
}

// The task id names the copy's folder: only the coordinator's UUID form may get there.
TEST_F(WorkspaceTest, TaskIdsNotInTheCoordinatorsFormAreRefusedBeforeAnyPathIsMade) {
  put(project / "a.txt", "a\n");
  const std::string uuid = newUUID();
  std::string upper = uuid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string version1 = uuid;
  version1[14] = '1';
  for (const std::string& id : std::vector<std::string>{"../../escape", "/" + (root / "abs").string(), "a/b", "..",
                                                         "", "task-1", upper, version1, uuid + "/../../x",
                                                         "../" + uuid.substr(3), uuid + "\n", std::string(36, '-')}) {
    SCOPED_TRACE(id);
    auto made = makeProposalWorkspaceCopy(project.string(), id, temp.string());
    ASSERT_FALSE(made) << "copied to " << made->path;
    EXPECT_NE(made.error().message.find("task id"), std::string::npos) << made.error().message;
    EXPECT_TRUE(fs::is_empty(temp));
    EXPECT_FALSE(fs::exists(root / "escape"));
    EXPECT_FALSE(fs::exists(root / "abs"));
  }
  auto made = makeProposalWorkspaceCopy(project.string(), uuid, temp.string());
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(readFile(made->path + "/a.txt").value_or(""), "a\n");
}

// A tool without a sandbox must not reach outside the copy through a link, and the links
// left out are neither proposed as deleted nor as replaced.
TEST_F(WorkspaceTest, LinksLeadingOutOfTheProjectStayOutOfTheCopyAndTheDiff) {
  put(project / "keep.txt", "same\n");
  put(root / "outside/secret.txt", "secret\n");
  fs::create_symlink("keep.txt", project / "inlink");
  fs::create_directories(project / "sub");
  fs::create_symlink("../keep.txt", project / "sub/up");
  fs::create_symlink("missing-but-inside", project / "dangling");
  fs::create_symlink("../outside/secret.txt", project / "outlink");
  fs::create_symlink(root / "outside", project / "absout");
  fs::create_symlink(project / "keep.txt", project / "absin");  // would lead from the copy into the project
  fs::create_symlink("../outside", project / "escdir");
  fs::create_symlink("escdir/secret.txt", project / "chain");

  auto made = makeProposalWorkspaceCopy(project.string(), newUUID(), temp.string());
  ASSERT_TRUE(made) << made.error().message;
  fs::path ws = made->path;
  for (const char* kept : {"inlink", "sub/up", "dangling"}) {
    EXPECT_TRUE(fs::is_symlink(ws / kept)) << kept;
  }
  EXPECT_EQ(readFile((ws / "sub/up").string()).value_or(""), "same\n");
  std::vector<std::string> leftOut = made->leftOutLinks;
  std::sort(leftOut.begin(), leftOut.end());
  EXPECT_EQ(leftOut, (std::vector<std::string>{"absin", "absout", "chain", "escdir", "outlink"}));
  for (const auto& path : leftOut) {
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws / path, ec))) << path << " is in the copy";
  }

  auto diffWith = [&](std::vector<std::string> out) {
    asio::io_context io;
    auto capture = boundedShellCapture(io.get_executor(), {{"PATH", "/usr/bin:/bin"}}, std::chrono::seconds(60));
    auto fut = asio::co_spawn(io, computeWorkspaceDiff(project.string(), ws.string(), capture, out, temp.string()),
                              asio::use_future);
    io.run();
    return fut.get();
  };
  auto unchanged = diffWith(made->leftOutLinks);
  ASSERT_TRUE(unchanged) << unchanged.error().description;
  EXPECT_EQ(*unchanged, "");
  // What a tool puts where a left-out link was is not proposed either.
  put(ws / "outlink", "written in the copy\n");
  put(ws / "escdir/new.txt", "x\n");
  put(ws / "keep.txt", "changed\n");
  auto d = diffWith(made->leftOutLinks);
  ASSERT_TRUE(d) << d.error().description;
  EXPECT_EQ(changedFiles(*d), (std::vector<std::string>{"keep.txt"})) << *d;
  EXPECT_EQ(readFile((root / "outside/secret.txt").string()).value_or(""), "secret\n");
}

// In a git repository, what git ignores (and only that) stays out of the proposal: state
// files and logs that changed while codex ran are not codex's work.
TEST_F(WorkspaceTest, WhatGitIgnoresInTheProjectStaysOutOfTheDiff) {
  put(project / ".gitignore", "build/\nvar/\n*.log\n");
  put(project / "src/main.txt", "main\n");
  put(project / "forced.log", "tracked although ignored\n");
  put(project / "var/state.json.journal", std::string("\0\1\2journal", 10));
  put(project / "var/task.log", "line 1\n");
  put(project / "build/out.o", "obj\n");
  std::string git = "cd " + shellQuote(project.string()) + " && git init -q && git add .gitignore src/main.txt && git add -f forced.log";
  ASSERT_EQ(std::system(git.c_str()), 0);

  auto made = makeProposalWorkspaceCopy(project.string(), newUUID(), temp.string());
  ASSERT_TRUE(made) << made.error().message;
  fs::path ws = made->path;
  put(ws / "src/main.txt", "main, changed\n");
  put(ws / "forced.log", "tracked, changed\n");
  put(ws / "notes/new.txt", "untracked, not ignored\n");
  // Meanwhile the running system wrote its state and log in the project itself.
  put(project / "var/state.json.journal", std::string("\0\1\2journal\3more", 15));
  put(project / "var/task.log", "line 1\nline 2\n");
  put(ws / "var/fresh.bin", std::string("\0\1", 2));
  put(ws / "other.log", "new log\n");
  put(ws / "build/out.o", "obj2\n");

  asio::io_context io;
  auto capture = boundedShellCapture(io.get_executor(), {{"PATH", "/usr/bin:/bin"}}, std::chrono::seconds(60));
  auto fut = asio::co_spawn(io, computeWorkspaceDiff(project.string(), ws.string(), capture, {}, temp.string()),
                            asio::use_future);
  io.run();
  auto d = fut.get();
  ASSERT_TRUE(d) << d.error().description;
  EXPECT_EQ(changedFiles(*d), (std::vector<std::string>{"forced.log", "notes/new.txt", "src/main.txt"})) << *d;
  EXPECT_EQ(d->find("Binary files"), std::string::npos) << *d;
  EXPECT_EQ(d->find("var/"), std::string::npos) << *d;
  // The list of paths git was asked about is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp), fs::directory_iterator()), 1) << "only the copies' folder";
}
