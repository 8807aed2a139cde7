// A proposal run on its own: a stand-in codex, a real runner and git, and the messages it
// would send to the coordinator collected in a list.
#include "agent/proposal/proposal_run.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>

#include "agent/exec/shell_environment.h"
#include "common/files.h"
#include "common/ids.h"

namespace tarn::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProposalRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-proposal-run-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    project_ = root_ + "/proj";
    fs::create_directories(project_);
    std::ofstream(project_ + "/file.txt") << "original\n";
    // Edits file.txt in its folder (the copy) and answers with the proposal JSON.
    std::ofstream(root_ + "/codex.sh")
        << "printf 'changed\\n' > file.txt\n"
           "printf '{\"type\":\"item.completed\",\"item\":{\"id\":\"i\",\"type\":\"agent_message\",\"text\":"
           "\"{\\\\\"response\\\\\":\\\\\"Changed the file.\\\\\",\\\\\"completion_draft\\\\\":\\\\\"\\\\\"}\"}}\\n'\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<ProposalRun> makeRun(const std::string& taskId) {
    return std::make_shared<ProposalRun>(
        taskId, ProposalRunInputs{
                    .executor = io_.get_executor(),
                    .runner = &runner_,
                    .send = [this](json::object m) { sent_.push_back(std::move(m)); },
                    .room = nullptr,
                    .diag = [](std::string_view) {},
                    .tempDir = root_,
                    .environment = ShellEnvironment::withCLIPath({{"PATH", "/usr/bin:/bin"}, {"HOME", root_}}),
                    .gitTimeout = 60s,
                    .finished = [this] { ++finished_; },
                });
  }

  void start(const std::shared_ptr<ProposalRun>& run, bool requiresApproval) {
    asio::co_spawn(
        io_,
        [this, run, requiresApproval]() -> asio::awaitable<void> {
          co_await run->runCodexApply("sh '" + root_ + "/codex.sh'", project_, 600, requiresApproval);
          ended_ = true;
        },
        asio::detached);
  }

  // Runs the loop until `done` holds; false when a minute passed first.
  template <class F>
  bool runUntil(F done) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (io_.stopped()) io_.restart();  // it stops whenever it runs out of work
      io_.run_one_for(50ms);
    }
    return done();
  }

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& m : sent_) {
      std::string t(m.at("type").as_string());
      if (t != "task.log" && t != "task.activity") out.push_back(t);
    }
    return out;
  }

  const json::object* last(std::string_view type) const {
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
      if (it->at("type").as_string() == type) return &*it;
    }
    return nullptr;
  }

  std::string dump() const {
    std::string out;
    for (const auto& m : sent_) out += toJSON(json::value(m)) + "\n";
    return out;
  }

  bool copiesGone() const {
    std::error_code ec;
    return !fs::exists(root_ + "/tarnwick-proposals") || fs::is_empty(root_ + "/tarnwick-proposals", ec);
  }

  asio::io_context io_;
  ProcessRunner runner_{io_.get_executor()};
  std::string root_, project_;
  std::vector<json::object> sent_;
  int finished_ = 0;
  bool ended_ = false;
};

TEST_F(ProposalRunTest, ApprovedAndRejectedDecisionsEachEndTheRunOnce) {
  for (bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "approved" : "rejected");
    sent_.clear();
    finished_ = 0;
    ended_ = false;
    std::ofstream(project_ + "/file.txt") << "original\n";
    auto run = makeRun(newUUID());  // the copy is named after the task: a UUID
    start(run, true);
    ASSERT_TRUE(runUntil([&] { return run->awaitingApproval() || ended_; }));
    ASSERT_TRUE(run->awaitingApproval()) << dump();
    const json::object* awaiting = last("task.awaiting_approval");
    ASSERT_NE(awaiting, nullptr);
    EXPECT_EQ(awaiting->at("proposalFiles"), (json::array{"file.txt"}));
    EXPECT_NE(std::string(awaiting->at("proposalDiff").as_string()).find("+changed"), std::string::npos);
    EXPECT_EQ(readFile(project_ + "/file.txt").value_or(""), "original\n");

    run->resolveApproval(approve);
    run->resolveApproval(!approve);  // a second decision finds no wait
    ASSERT_TRUE(runUntil([&] { return ended_; }));
    EXPECT_FALSE(run->awaitingApproval());
    if (approve) {
      EXPECT_EQ(types(), (std::vector<std::string>{"task.progress", "task.commentary", "task.proposal_ready",
                                                   "task.awaiting_approval", "task.progress", "task.artifact",
                                                   "task.artifact", "task.finished"}));
      EXPECT_EQ(readFile(project_ + "/file.txt").value_or(""), "changed\n");
    } else {
      ASSERT_NE(last("task.failed"), nullptr);
      EXPECT_EQ(last("task.failed")->at("errorCode"), json::value("APPROVAL_REJECTED"));
      EXPECT_EQ(last("task.finished"), nullptr);
      EXPECT_EQ(readFile(project_ + "/file.txt").value_or(""), "original\n");
    }
    for (const auto& m : sent_) EXPECT_EQ(m.at("taskId"), json::value(run->taskId()));
    EXPECT_EQ(finished_, 1);
    EXPECT_TRUE(copiesGone());
  }
}

TEST_F(ProposalRunTest, ReleasedWhileWaitingSaysNothingMoreAndStillRemovesItsCopy) {
  auto run = makeRun(newUUID());
  start(run, true);
  ASSERT_TRUE(runUntil([&] { return run->awaitingApproval() || ended_; }));
  ASSERT_TRUE(run->awaitingApproval()) << dump();
  std::size_t before = sent_.size();
  run->release();
  EXPECT_FALSE(run->awaitingApproval());
  ASSERT_TRUE(runUntil([&] { return ended_; }));
  EXPECT_EQ(sent_.size(), before);
  EXPECT_EQ(finished_, 0);
  EXPECT_EQ(readFile(project_ + "/file.txt").value_or(""), "original\n");
  EXPECT_TRUE(copiesGone());
}

TEST_F(ProposalRunTest, WithoutApprovalTheDiffIsAppliedAtOnce) {
  auto run = makeRun(newUUID());
  start(run, false);
  ASSERT_TRUE(runUntil([&] { return ended_; }));
  EXPECT_EQ(last("task.awaiting_approval"), nullptr);
  ASSERT_NE(last("task.finished"), nullptr) << dump();
  EXPECT_EQ(readFile(project_ + "/file.txt").value_or(""), "changed\n");
  EXPECT_EQ(finished_, 1);
  EXPECT_TRUE(copiesGone());
}

}  // namespace
}  // namespace tarn::agent
