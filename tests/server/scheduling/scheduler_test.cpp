#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/files.h"
#include "common/ids.h"
#include "common/json.h"
#include "server/scheduling/scheduler.h"
#include "server/scheduling/workspace_locks.h"
#include "server/tasks/task_store.h"

using namespace tarn;
using namespace tarn::server;

namespace {

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tarn-sched-" + newUUID());
    TaskStoreOptions opts;
    opts.logRoot = (dir_ / "logs").string();
    store = std::move(*TaskStore::NewPersistentTaskStore("", opts));
    sched = std::make_unique<Scheduler>(*store, agents);
    sched->setOnDone([this](const std::string& id) { done.push_back(id); });
  }
  void TearDown() override {
    store->Close();
    std::filesystem::remove_all(dir_);
  }

  Task addTask(const std::string& agentId) {
    Task t;
    t.ID = newUUID();
    t.AgentID = agentId;
    t.ProjectPath = "/p";
    t.Action = "build_ios";
    t.TimeoutSec = 1200;
    t.Status = "queued";
    t.CreatedAt = t.UpdatedAt = nowUTC();
    EXPECT_TRUE(store->Create(t));
    return t;
  }
  AgentConnPtr connect(const std::string& agentId) {
    auto conn = std::make_shared<AgentConn>(agentId);
    agents.Put(agentId, conn);
    sched->tryAssign(agentId);
    return conn;
  }
  std::string status(const std::string& id) { return store->Get(id)->Status; }

  std::filesystem::path dir_;
  std::unique_ptr<TaskStore> store;
  AgentRegistry agents;
  std::unique_ptr<Scheduler> sched;
  std::vector<std::string> done;
};

}  // namespace

TEST_F(SchedulerTest, AssignsOneAtATimeInOrder) {
  Task a = addTask("mac"), b = addTask("mac");
  sched->Enqueue(a);
  sched->Enqueue(b);
  EXPECT_EQ(status(a.ID), "queued");  // agent not connected yet
  auto conn = connect("mac");
  auto cmd = conn->send.tryPop();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Type, "task.assign");
  EXPECT_EQ(cmd->TaskID, a.ID);
  EXPECT_EQ(cmd->Payload.size(), 10u);
  EXPECT_EQ(cmd->Payload.at("timeoutSec").as_int64(), 1200);
  EXPECT_EQ(status(a.ID), "assigned");
  EXPECT_EQ(status(b.ID), "queued");
  EXPECT_FALSE(conn->send.tryPop());

  sched->Complete("mac", "not-the-current-task");
  EXPECT_FALSE(conn->send.tryPop());
  sched->Complete("mac", a.ID);
  cmd = conn->send.tryPop();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->TaskID, b.ID);
}

TEST_F(SchedulerTest, FullSendQueueFailsEachTaskInTurn) {
  auto conn = connect("mac");
  for (std::size_t i = 0; i < AgentConn::kSendQueueSize; ++i) ASSERT_TRUE(conn->send.tryPush({"filler", "", {}}));
  std::vector<Task> tasks{addTask("mac"), addTask("mac"), addTask("mac")};
  for (const auto& t : tasks) sched->Enqueue(t);
  for (const auto& t : tasks) {
    EXPECT_EQ(status(t.ID), "failed");
    EXPECT_EQ(store->Get(t.ID)->Error, "agent send buffer full");
  }
  EXPECT_EQ(done.size(), 3u);
  EXPECT_TRUE(sched->queued("mac").empty());
  EXPECT_EQ(conn->currentTask(), "");
}

TEST_F(SchedulerTest, CancelErrors) {
  EXPECT_EQ(sched->Cancel("nope").error().message, "task not found");
  Task t = addTask("mac");
  EXPECT_EQ(sched->Cancel(t.ID).error().message, "agent not connected");
  auto conn = connect("mac");
  EXPECT_TRUE(sched->Cancel(t.ID));
  auto cmd = conn->send.tryPop();
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Type, "task.cancel");
  EXPECT_TRUE(cmd->Payload.empty());
  for (std::size_t i = 0; i < AgentConn::kSendQueueSize; ++i) ASSERT_TRUE(conn->send.tryPush({"filler", "", {}}));
  EXPECT_EQ(sched->Cancel(t.ID).error().message, "failed to send cancel command to agent");
}

// Enqueues, completions and connects race; the agent must never hold two tasks.
TEST_F(SchedulerTest, ConcurrentEnqueueCompleteAndConnectNeverDoubleAssign) {
  constexpr int kProducers = 4, kPerProducer = 150;
  std::vector<Task> tasks;
  for (int i = 0; i < kProducers * kPerProducer; ++i) tasks.push_back(addTask("mac"));
  auto conn = std::make_shared<AgentConn>("mac");
  agents.Put("mac", conn);

  std::atomic<int> violations{0}, completed{0};
  std::atomic<bool> stop{false};
  std::thread agent([&] {
    while (completed < kProducers * kPerProducer) {
      auto cmd = conn->send.popWait(std::chrono::seconds(10));
      if (!cmd) break;
      // A second claim while busy would have overwritten the busy marker.
      if (conn->currentTask() != cmd->TaskID) ++violations;
      sched->Complete("mac", cmd->TaskID);
      ++completed;
    }
  });
  std::thread connector([&] {
    while (!stop) sched->tryAssign("mac");
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) sched->Enqueue(tasks[p * kPerProducer + i]);
    });
  }
  for (auto& t : producers) t.join();
  agent.join();
  stop = true;
  connector.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(completed.load(), kProducers * kPerProducer);
}

// The agent acts on "task.assign", so it must not leave before "assigned" is on disk: a
// restart would otherwise find the task queued and send it again.
TEST(SchedulerOnDisk, AssignLeavesOnlyOnceTheStatusIsOnDisk) {
  auto dir = std::filesystem::temp_directory_path() / ("tarn-sched-" + newUUID());
  std::string statePath = (dir / "state" / "tasks.json").string();
  TaskStoreOptions opts;
  opts.logRoot = (dir / "logs").string();
  opts.retryInterval = std::chrono::hours(1);  // only new changes make it try again
  auto store = std::move(*TaskStore::NewPersistentTaskStore(statePath, opts));
  AgentRegistry agents;
  Scheduler sched(*store, agents);

  Task t;
  t.ID = newUUID();
  t.AgentID = "mac";
  t.ProjectPath = "/p";
  t.Action = "build_ios";
  t.Status = "queued";
  ASSERT_TRUE(store->Create(t));
  // The disk goes away: a plain file where the state directory should be.
  std::filesystem::remove_all(dir / "state");
  { std::ofstream(dir / "state") << "x"; }

  auto conn = std::make_shared<AgentConn>("mac");
  agents.Put("mac", conn);
  sched.Enqueue(t);
  EXPECT_EQ(store->Get(t.ID)->Status, "assigned");
  EXPECT_FALSE(store->Flush());  // the write carrying "assigned" has failed
  EXPECT_FALSE(conn->send.tryPop());

  std::filesystem::remove(dir / "state");
  store->PublishLog(t.ID, "mac", "the disk is back");
  auto cmd = conn->send.popWait(std::chrono::seconds(10));
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Type, "task.assign");
  auto onDisk = parseJSON(*readFile(statePath));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->at("tasks").at(t.ID).at("status"), "assigned");

  store->Close();
  std::filesystem::remove_all(dir);
}

TEST(Capabilities, CanAgentRunRules) {
  struct Case {
    const char* name;
    AgentCapabilities caps;
    const char* action;
    const char* project;
    bool want;
  } cases[] = {
      {"no limits", {}, "chat", "/anything", true},
      {"task kinds refuse chat", {.TaskKinds = {"build"}}, "chat", "/p", false},
      {"task kinds allow ai", {.TaskKinds = {" AI_TASK "}}, "ai_task", "/p", true},
      {"actions refuse", {.Actions = {"build_ios"}}, "deploy", "/p", false},
      {"actions allow", {.Actions = {"build_ios"}}, "BUILD_IOS", "/p", true},
      {"projects refuse", {.Projects = {"/a"}}, "build_ios", "/b", false},
      {"projects allow", {.Projects = {"/a"}}, "build_ios", " /A ", true},
      {"shell at create root", {.Projects = {"/a"}, .CreateProjectRoot = "/Code"}, "shell", "/code", true},
      {"inside create root", {.Projects = {"/a"}, .CreateProjectRoot = "/Code"}, "build_ios", "/Code/new", true},
  };
  for (const auto& c : cases) {
    AgentConn conn("mac");
    conn.setCapabilities(c.caps);
    EXPECT_EQ(canAgentRun(conn, c.action, c.project), c.want) << c.name;
  }
}

TEST(Capabilities, PathWithinCreateProjectRoot) {
  struct Case {
    const char* path;
    const char* root;
    bool want;
  } cases[] = {
      {"/Users/me/Code/new-app", "/Users/me/Code", true},
      {"/Users/me/Code", "/Users/me/Code/", true},
      {"/Users/me/Codex", "/Users/me/Code", false},
      {"/Users/me", "/Users/me/Code", false},
      {"/Users/me/Code/a/../../x", "/Users/me/Code", false},
      {"/Users/me//Code/./b/", "/Users/me/Code", true},
      {"rel/a", "rel", false},
      {"rel", "rel/", true},
      {"", "/x", false},
      {"/x", " ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathWithinCreateProjectRoot(c.path, c.root), c.want) << c.path << " in " << c.root;
  }
}

TEST(WorkspaceLocks, OneTaskPerAgentAndProject) {
  WorkspaceLocks locks;
  EXPECT_TRUE(locks.acquireWorkspaceLock("t1", " mac ", " /p "));
  EXPECT_FALSE(locks.acquireWorkspaceLock("t2", "mac", "/p"));
  EXPECT_FALSE(locks.acquireWorkspaceLock("t1", "mac", "/p"));
  EXPECT_TRUE(locks.acquireWorkspaceLock("t3", "mac", "/P"));  // case matters
  EXPECT_TRUE(locks.acquireWorkspaceLock("t4", "other", "/p"));
  locks.releaseWorkspaceLock("t2");  // holds nothing: no effect
  EXPECT_EQ(locks.holder("mac", "/p"), "t1");
  locks.releaseWorkspaceLock("t1");
  EXPECT_EQ(locks.holder("mac", "/p"), "");
  EXPECT_TRUE(locks.acquireWorkspaceLock("t2", "mac", "/p"));
}
