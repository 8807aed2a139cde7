// The long-poll broker with a real server in-process and a time limit of milliseconds.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "common/ids.h"
#include "common/log.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "server/app.h"

using namespace tarn;
using namespace tarn::server;
using namespace std::chrono_literals;

namespace {

// Polls a condition the broker offers no event for, with a time limit.
bool until(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Answer {
  bool approved = false;
  std::string requestId;
  unsigned status = 0;
  std::string body;
};

class ToolApprovalBroker : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds limit) {
    dir_ = std::filesystem::temp_directory_path() / ("tarn-broker-" + newUUID());
    TaskStoreOptions opts;
    opts.logRoot = (dir_ / "logs").string();
    app = App::NewAppWithStoreSecretsAndRelay("", std::move(*TaskStore::NewPersistentTaskStore("", opts)), nullptr,
                                              nullptr, AppOptions{limit});
    server = std::make_unique<net::HttpServer>(io, app->routes());
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });

    Task t;
    t.ID = taskId = newUUID();
    t.AgentID = "mac";
    t.ProjectPath = "/p";
    t.Action = "chat";
    t.Kind = "chat";
    t.Status = "running";
    t.CreatedAt = t.UpdatedAt = nowUTC();
    ASSERT_TRUE(app->store->Create(t));
    events = app->store->Subscribe(taskId);
  }
  void TearDown() override {
    events.cancel();
    io.stop();
    for (auto& t : threads) t.join();
    server.reset();
    app->store->Close();
    std::filesystem::remove_all(dir_);
  }

  std::string url(const std::string& tail) {
    return "http://127.0.0.1:" + std::to_string(server->port()) + "/v1/tasks/" + taskId + tail;
  }
  // Sends a tool request on its own thread; the future holds the answer.
  std::future<Answer> ask(std::string body) {
    return std::async(std::launch::async, [this, body = std::move(body)] {
      auto r = net::httpRequest("POST", url("/tool-approval-request"), {}, body, 30s);
      Answer a;
      if (!r) return a;
      a.status = r->status;
      a.body = r->body;
      if (auto doc = parseJSON(r->body); doc && doc->is_object()) {
        a.approved = doc->at("approved").as_bool();
        a.requestId = std::string(doc->at("approvalRequestId").as_string());
      }
      return a;
    });
  }
  unsigned decide(const std::string& decision, const std::string& requestId) {
    auto r = net::httpRequest("POST", url("/approval"), {},
                              R"({"decision":")" + decision + R"(","approvalRequestId":")" + requestId + "\"}", 10s);
    return r ? r->status : 0;
  }
  // The next stored event of this type, skipping others.
  TaskEvent nextEvent(const std::string& type) {
    for (;;) {
      auto e = events.queue->popWait(10s);
      if (!e) {
        ADD_FAILURE() << "no " << type << " event";
        return {};
      }
      if (e->event->Type == type) return *e->event;
    }
  }
  std::vector<std::string> remainingTypes() {
    std::vector<std::string> out;
    while (auto e = events.queue->tryPop()) out.push_back(e->event->Type);
    return out;
  }

  std::filesystem::path dir_;
  boost::asio::io_context io;
  std::unique_ptr<App> app;
  std::unique_ptr<net::HttpServer> server;
  std::vector<std::thread> threads;
  std::string taskId;
  TaskSubscription events;
};

}  // namespace

TEST_F(ToolApprovalBroker, IdenticalRequestsShareOneQuestion) {
  start(30s);
  auto first = ask(R"({"toolName":"Bash","toolInput":{"command":"ls","cwd":"/p"}})");
  auto shown = nextEvent("task.awaiting_approval");
  const auto& payload = shown.Payload;
  std::string id(payload.at("approvalRequestId").as_string());
  EXPECT_EQ(payload.at("toolDetails").at("toolName"), "Bash");
  EXPECT_EQ(app->store->Get(taskId)->ApprovalRequestID, id);

  auto second = ask(R"({"TOOLNAME":"  Bash ","toolInput":{"cwd":"/p","command":"ls"}})");
  ASSERT_TRUE(until([&] { return app->toolApprovals.shown(taskId) && app->toolApprovals.shown(taskId)->waiters() == 2; }));
  EXPECT_EQ(decide("approve", id), 202u);
  Answer a = first.get(), b = second.get();
  EXPECT_TRUE(a.approved);
  EXPECT_TRUE(b.approved);
  EXPECT_EQ(a.requestId, id);
  EXPECT_EQ(b.requestId, id);
  nextEvent("task.approved");
  for (const auto& type : remainingTypes()) EXPECT_NE(type, "task.awaiting_approval");
  EXPECT_EQ(app->store->Get(taskId)->ApprovalState, "approved");
}

TEST_F(ToolApprovalBroker, QueuedRequestsAreShownOneAtATimeInOrder) {
  start(30s);
  auto a = ask(R"({"toolName":"Bash","toolInput":{"command":"one"}})");
  std::string idA(nextEvent("task.awaiting_approval").Payload.at("approvalRequestId").as_string());
  auto b = ask(R"({"toolName":"Bash","toolInput":{"command":"two"}})");
  ASSERT_TRUE(until([&] { return app->toolApprovals.pendingCount(taskId) == 2; }));
  auto c = ask(R"({"toolName":"Edit"})");
  ASSERT_TRUE(until([&] { return app->toolApprovals.pendingCount(taskId) == 3; }));

  EXPECT_EQ(decide("approve", idA), 202u);
  auto shownB = nextEvent("task.awaiting_approval");
  EXPECT_EQ(shownB.Payload.at("toolDetails").at("toolInput").at("command"), "two");
  std::string idB(shownB.Payload.at("approvalRequestId").as_string());
  // The decision on A is recorded before B shows, so the task carries B's request.
  EXPECT_EQ(app->store->Get(taskId)->ApprovalRequestID, idB);
  EXPECT_EQ(app->store->Get(taskId)->ApprovalState, "awaiting_client");
  EXPECT_EQ(decide("reject", idA), 409u) << "a stale request id is refused";
  EXPECT_EQ(decide("reject", idB), 202u);
  auto shownC = nextEvent("task.awaiting_approval");
  EXPECT_TRUE(shownC.Payload.at("toolDetails").at("toolInput").is_null());
  EXPECT_EQ(decide("approve", std::string(shownC.Payload.at("approvalRequestId").as_string())), 202u);

  Answer ra = a.get(), rb = b.get(), rc = c.get();
  EXPECT_TRUE(ra.approved);
  EXPECT_FALSE(rb.approved);
  EXPECT_TRUE(rc.approved);
  EXPECT_EQ(ra.requestId, idA);
  EXPECT_EQ(rb.requestId, idB);
}

TEST_F(ToolApprovalBroker, UnansweredRequestsExpire) {
  start(300ms);
  auto shownReq = ask(R"({"toolName":"Bash","toolInput":{"command":"one"}})");
  nextEvent("task.awaiting_approval");
  auto queuedReq = ask(R"({"toolName":"Bash","toolInput":{"command":"two"}})");
  Answer shown = shownReq.get();
  EXPECT_EQ(shown.status, 200u);
  EXPECT_FALSE(shown.approved);
  EXPECT_EQ(nextEvent("task.approval_expired").Payload.at("approvalState"), "expired");
  // The second was shown once the first expired, then ran out of time as well.
  Answer queued = queuedReq.get();
  EXPECT_FALSE(queued.approved);
  auto t = app->store->Get(taskId);
  EXPECT_EQ(t->ApprovalState, "expired");
  EXPECT_TRUE(t->ApprovalRequestID.empty());
  EXPECT_FALSE(t->ToolDetails.has_value());
  EXPECT_EQ(app->toolApprovals.pendingCount(taskId), 0u);
}

TEST_F(ToolApprovalBroker, TaskEndSettlesEverythingPendingAsDenied) {
  start(30s);
  auto a = ask(R"({"toolName":"Bash","toolInput":{"command":"one"}})");
  nextEvent("task.awaiting_approval");
  auto b = ask(R"({"toolName":"Bash","toolInput":{"command":"two"}})");
  auto c = ask(R"({"toolName":"Write","toolInput":{"path":"x"}})");
  ASSERT_TRUE(until([&] { return app->toolApprovals.pendingCount(taskId) == 3; }));
  EXPECT_EQ(app->toolApprovals.resolvePendingToolApprovals(taskId), 3u);
  for (auto* f : {&a, &b, &c}) {
    Answer r = f->get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_FALSE(r.approved);
  }
  for (const auto& type : remainingTypes()) EXPECT_NE(type, "task.awaiting_approval");
}

TEST_F(ToolApprovalBroker, RefusesBadBodiesAndFinishedTasks) {
  start(30s);
  for (const char* body : {"", "[1]", R"({"toolName":5})", R"({"toolInput":"ls"})"}) {
    Answer r = ask(body).get();
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(r.body, "invalid request\n") << body;
  }
  ASSERT_TRUE(app->store->UpdateStatusWithErrorCode(taskId, "succeeded", "", "", 0));
  Answer r = ask(R"({"toolName":"Bash"})").get();
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, "task is no longer awaiting approval\n");
}

// A megabytes-long request is logged as two short lines that say its size.
TEST_F(ToolApprovalBroker, LongRequestsAreLoggedCutWithTheirSize) {
  std::mutex logMu;
  std::vector<std::string> logged;
  setLogSink([&](std::string_view line) {
    std::lock_guard lock(logMu);
    logged.emplace_back(line);
  });
  start(30s);
  ASSERT_TRUE(app->store->UpdateStatusWithErrorCode(taskId, "succeeded", "", "", 0));
  // Just below the 4 MiB limit of one body.
  std::string body =
      toJSON(json::object{{"toolName", "Bash"}, {"toolInput", {{"command", std::string(3 << 20, 'x')}}}});
  Answer r = ask(body).get();
  EXPECT_EQ(r.status, 409u);
  setLogSink(nullptr);
  std::lock_guard lock(logMu);
  std::size_t total = 0;
  int cut = 0;
  for (const auto& line : logged) {
    if (line.find("toolApprovalRequest") == std::string::npos) continue;
    total += line.size();
    if (line.find("\u2026 (") != std::string::npos) ++cut;
  }
  EXPECT_EQ(cut, 2) << "raw body and tool input";
  EXPECT_LT(total, 4096u);
}

TEST_F(ToolApprovalBroker, CallerHangingUpGivesUpItsPlace) {
  start(30s);
  // The client stops waiting long before the time limit and closes its connection.
  auto r = net::httpRequest("POST", url("/tool-approval-request"), {}, R"({"toolName":"Bash","toolInput":{}})", 300ms);
  EXPECT_FALSE(r);
  auto expired = nextEvent("task.approval_expired");
  EXPECT_EQ(expired.Payload.at("approvalState"), "expired");
  EXPECT_EQ(app->toolApprovals.pendingCount(taskId), 0u);
  EXPECT_EQ(app->store->Get(taskId)->ApprovalState, "expired");
}

TEST_F(ToolApprovalBroker, QueuedCallerHangingUpLeavesTheShownRequestAnswerable) {
  start(30s);
  auto a = ask(R"({"toolName":"Bash","toolInput":{"command":"one"}})");
  std::string idA(nextEvent("task.awaiting_approval").Payload.at("approvalRequestId").as_string());
  auto gaveUp = net::httpRequest("POST", url("/tool-approval-request"), {}, R"({"toolName":"Write"})", 300ms);
  EXPECT_FALSE(gaveUp);
  EXPECT_NE(nextEvent("task.approval_expired").Payload.at("approvalRequestId"), idA.c_str());
  auto t = app->store->Get(taskId);
  EXPECT_EQ(t->ApprovalState, "awaiting_client");
  EXPECT_EQ(t->ApprovalRequestID, idA);
  EXPECT_EQ(decide("approve", idA), 202u);
  EXPECT_TRUE(a.get().approved);
}
