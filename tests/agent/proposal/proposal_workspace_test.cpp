// The disposable copy and the diff against it, with the real git, and the proposal texts.
#include "agent/proposal/proposal_workspace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>

#include "agent/proposal/proposal_text.h"
#include "common/files.h"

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

  auto made = makeProposalWorkspaceCopy(project.string(), "task-1", temp.string());
  ASSERT_TRUE(made) << made.error().message;
  fs::path ws = *made;
  EXPECT_EQ(ws.parent_path(), temp / "tarnwick-proposals");
  EXPECT_TRUE(ws.filename().string().starts_with("task-1-"));
  std::string uuid = ws.filename().string().substr(7);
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
