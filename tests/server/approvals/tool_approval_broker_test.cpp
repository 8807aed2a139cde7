// The broker's steps in their order, seen from the callers that wait on the entries.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/ids.h"
#include "server/approvals/tool_approval_broker.h"
#include "server/tasks/task_store.h"

using namespace tarn;
using namespace tarn::server;

namespace {

class ToolApprovalSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tarn-approvals-" + newUUID());
    TaskStoreOptions opts;
    opts.logRoot = (dir_ / "logs").string();
    store = std::move(*TaskStore::NewPersistentTaskStore("", opts));
    task.ID = newUUID();
    task.AgentID = "mac";
    task.Action = task.Kind = "chat";
    task.Status = "running";
    task.CreatedAt = task.UpdatedAt = nowUTC();
    ASSERT_TRUE(store->Create(task));
  }
  void TearDown() override {
    store->Close();
    std::filesystem::remove_all(dir_);
  }

  ToolApprovalBroker broker() { return {queue, *store}; }
  ToolApprovalEntryPtr request(const std::string& key) { return broker().registerRequest(task.ID, key).entry; }
  void show(const ToolApprovalEntryPtr& e) {
    broker().show(task, *e, json::object{{"toolName", "Bash"}}, nowUTC() + std::chrono::minutes(5));
  }
  // Runs `look` the first time the entry's caller is woken.
  static void onFirstWake(const ToolApprovalEntryPtr& e, std::function<void()> look) {
    auto seen = std::make_shared<bool>(false);
    e->addWaker([seen, look = std::move(look)] {
      if (*seen) return;
      *seen = true;
      look();
    });
  }
  Task current() { return *store->Get(task.ID); }
  TaskEvent lastEvent() { return store->GetEventLog(task.ID).back(); }
  std::string lastEventField(const char* key) { return std::string(lastEvent().Payload.at(key).as_string()); }

  std::filesystem::path dir_;
  std::unique_ptr<TaskStore> store;
  ToolApprovals queue;
  Task task;
};

}  // namespace

TEST_F(ToolApprovalSteps, AnswerRecordsThenDecidesThenPublishesThenShowsTheNext) {
  auto a = request("a"), b = request("b");
  ASSERT_TRUE(a->ready());
  ASSERT_FALSE(b->ready());
  show(a);
  EXPECT_EQ(current().ApprovalRequestID, a->requestID);
  EXPECT_EQ(current().ApprovalState, "awaiting_client");
  EXPECT_EQ(lastEvent().Type, "task.awaiting_approval");
  EXPECT_EQ(lastEventField("approvalRequestId"), a->requestID);

  std::string stateWhenDecided, eventWhenNextShown;
  onFirstWake(a, [&] { stateWhenDecided = current().ApprovalState; });
  onFirstWake(b, [&] { eventWhenNextShown = lastEvent().Type; });
  EXPECT_EQ(broker().answer(task, false, "reject", "not that"), a);
  EXPECT_EQ(a->decision(), false);
  EXPECT_EQ(stateWhenDecided, "rejected");
  EXPECT_TRUE(b->ready());
  EXPECT_EQ(eventWhenNextShown, "task.rejected");
  EXPECT_EQ(lastEventField("approvalRequestId"), a->requestID);
  EXPECT_EQ(lastEventField("comment"), "not that");

  // The answered caller leaves; the shown one stays shown.
  broker().settle(task.ID, a, false);
  EXPECT_TRUE(a->done());
  EXPECT_EQ(queue.shown(task.ID), b);
  EXPECT_EQ(broker().answer(task, true, "approve", ""), b);
  auto events = store->GetEventLog(task.ID).size();
  EXPECT_EQ(broker().answer(task, true, "approve", ""), nullptr);
  EXPECT_EQ(store->GetEventLog(task.ID).size(), events);
  EXPECT_EQ(current().ApprovalState, "approved");
}

TEST_F(ToolApprovalSteps, OnlyTheShownRequestsExpiryTouchesTheTasksRecord) {
  auto a = request("a"), b = request("b");
  show(a);
  broker().expire(task, b, false);
  EXPECT_TRUE(b->done());
  EXPECT_FALSE(b->approved());
  EXPECT_EQ(current().ApprovalState, "awaiting_client");
  EXPECT_EQ(current().ApprovalRequestID, a->requestID);
  EXPECT_EQ(lastEvent().Type, "task.approval_expired");
  EXPECT_EQ(lastEventField("approvalRequestId"), b->requestID);
  EXPECT_EQ(queue.shown(task.ID), a);

  auto c = request("c");
  std::string stateWhenNextShown;
  onFirstWake(c, [&] { stateWhenNextShown = current().ApprovalState; });
  broker().expire(task, a, true);
  EXPECT_EQ(current().ApprovalState, "expired");
  EXPECT_EQ(stateWhenNextShown, "expired");
  EXPECT_TRUE(c->ready());

  // A request settled by its caller (its task ended) makes room for the next.
  auto d = request("d");
  broker().settle(task.ID, c, false);
  EXPECT_TRUE(c->done());
  EXPECT_TRUE(d->ready());
  EXPECT_EQ(queue.pendingCount(task.ID), 1u);
}
