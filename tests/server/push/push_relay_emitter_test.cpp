// Which task and agent events reach the relay, and how, through a whole App wired to a
// stand-in relay on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "common/ids.h"
#include "server/app.h"
#include "server/push/relay_stand_in.h"

using namespace tarn;
using namespace tarn::server;
using namespace std::chrono_literals;
using tarn::testing::LogCapture;
using tarn::testing::RelayRequest;
using tarn::testing::RelayStandIn;

namespace {

const std::string kInstall = "install-0001";
const std::string kToken(43, 'k');

class PushNotices : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds offlineDebounce = 20s) {
    dir_ = std::filesystem::temp_directory_path() / ("tarn-push-" + newUUID());
    TaskStoreOptions opts;
    opts.logRoot = (dir_ / "logs").string();
    auto client = std::make_shared<PushRelayClient>(relay.url(), PushRelayInstallState{kInstall, kToken});
    app = App::NewAppWithStoreSecretsAndRelay("", std::move(*TaskStore::NewPersistentTaskStore("", opts)), nullptr,
                                              client, AppOptions{5min, offlineDebounce});
  }
  void TearDown() override {
    relay.release();
    if (app) app->store->Close();
    app.reset();
    std::filesystem::remove_all(dir_);
  }

  Task newTask() {
    Task t;
    t.ID = newUUID();
    t.HostID = "host-1";
    t.AgentID = "mac";
    t.ProjectPath = "/p";
    t.Action = t.Kind = "ai_task";
    t.Conversation = "conv-1";
    t.Status = "running";
    t.CreatedAt = t.UpdatedAt = nowUTC();
    EXPECT_TRUE(app->store->Create(t));
    return t;
  }
  TaskEvent lastEvent(const std::string& taskId) { return app->store->GetEventLog(taskId).back(); }
  AgentEvent lastAgentEvent() { return app->agents.Events().back(); }

  // The body the relay must receive for a task event.
  static std::string taskBody(const std::string& eventId, const Task& t, const TaskEvent& e,
                              const std::string& approvalRequestId = "") {
    json::object o{{"eventId", eventId},     {"type", e.Type},          {"installId", kInstall},
                   {"hostId", t.HostID},     {"agentId", t.AgentID},    {"projectPath", t.ProjectPath},
                   {"taskId", t.ID},         {"taskKind", t.Kind},      {"action", t.Action}};
    if (!approvalRequestId.empty()) o["approvalRequestId"] = approvalRequestId;
    o["conversationId"] = t.Conversation;
    o["occurredAt"] = formatRFC3339Nano(e.Timestamp);
    return toJSON(o);
  }
  static std::string agentId(const AgentEvent& e) {
    return "agent:" + e.AgentID + ":" + std::to_string(e.Timestamp.time_since_epoch().count()) + ":" + e.Type;
  }
  std::vector<std::string> sentIds() {
    std::vector<std::string> out;
    for (const auto& r : relay.requestsTo("/v1/events")) out.emplace_back(r.json.at("eventId").as_string());
    return out;
  }
  std::string bodyOf(const std::string& eventId) {
    for (const auto& r : relay.requestsTo("/v1/events")) {
      if (r.json.at("eventId") == eventId.c_str()) return r.body;
    }
    return "";
  }
  // A notice sent after everything before it: once it arrives, the single sender has
  // delivered whatever was queued earlier.
  void flush() {
    Task marker = newTask();
    ASSERT_TRUE(app->store->UpdateStatusWithErrorCode(marker.ID, "failed", "x", "", std::nullopt));
    std::string id = "task:" + marker.ID + ":" + std::to_string(lastEvent(marker.ID).Seq) + ":task.failed";
    ASSERT_TRUE(relay.waitForEvent(id));
  }

  RelayStandIn relay;
  LogCapture log;
  std::filesystem::path dir_;
  std::unique_ptr<App> app;
};

TaskEvent approvalEvent(const Task& t, TimePoint at, json::object payload) {
  TaskEvent e;
  e.Type = "task.awaiting_approval";
  e.TaskID = t.ID;
  e.AgentID = t.AgentID;
  e.Timestamp = at;
  e.Seq = 7;
  e.Payload = std::move(payload);
  return e;
}

}  // namespace

TEST_F(PushNotices, NotableTaskEventsAreSentOnceWithTheirPayload) {
  start();
  struct Case {
    const char* status;  // empty: a published approval event
    const char* type;
  } cases[] = {{"succeeded", "task.finished"},
               {"failed", "task.failed"},
               {"cancelled", "task.cancelled"},
               {"", "task.awaiting_approval"}};
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    Task t = newTask();
    // Ordinary progress is not pushed.
    ASSERT_TRUE(app->store->PublishEvent(t.ID, "mac", "task.started", {}));
    app->store->PublishLog(t.ID, "mac", "line");
    std::string requestId;
    if (*c.status) {
      ASSERT_TRUE(app->store->UpdateStatusWithErrorCode(t.ID, c.status, "boom", "", 1));
    } else {
      requestId = "req-9";
      ASSERT_TRUE(app->store->PublishEvent(t.ID, "mac", c.type, {{"approvalRequestId", " req-9 "}}));
    }
    TaskEvent e = lastEvent(t.ID);
    ASSERT_EQ(e.Type, c.type);
    std::string id = *c.status ? "task:" + t.ID + ":" + std::to_string(e.Seq) + ":" + c.type
                               : "task:" + t.ID + ":approval_request:req-9";
    ASSERT_TRUE(relay.waitForEvent(id)) << c.type;
    EXPECT_EQ(bodyOf(id), taskBody(id, t, e, requestId));
    expected.push_back(id);
  }
  EXPECT_EQ(sentIds(), expected);
  EXPECT_EQ(relay.requestsTo("/v1/installs/register").size(), 1u);
}

TEST_F(PushNotices, RepeatedApprovalNoticesWithinAMinuteAreSentOnce) {
  start();
  Task t = newTask();
  TimePoint t0 = nowUTC();
  auto& push = *app->pushEmitter;
  std::string proposal = "task:" + t.ID + ":proposal_approval:P-1";
  push.NotifyTaskEvent(approvalEvent(t, t0, {{"proposalId", "P-1"}}), t);
  push.NotifyTaskEvent(approvalEvent(t, t0 + 30s, {{"proposalId", " P-1 "}}), t);
  push.NotifyTaskEvent(approvalEvent(t, t0 + 61s, {{"proposalId", "P-1"}}), t);

  // The task's own request id serves when the payload has none; it wins over a proposal id.
  Task withRequest = t;
  withRequest.ApprovalRequestID = "R-1";
  withRequest.ProposalID = "P-2";
  std::string request = "task:" + t.ID + ":approval_request:R-1";
  push.NotifyTaskEvent(approvalEvent(withRequest, t0, {}), withRequest);
  push.NotifyTaskEvent(approvalEvent(withRequest, t0 + 1s, {}), withRequest);

  // Without any id the notice is numbered by its sequence and never suppressed.
  std::string plain = "task:" + t.ID + ":7:task.awaiting_approval";
  push.NotifyTaskEvent(approvalEvent(t, t0, {}), t);
  push.NotifyTaskEvent(approvalEvent(t, t0, {}), t);
  // No task copy, nothing to send.
  push.NotifyTaskEvent(approvalEvent(t, t0, {{"proposalId", "P-3"}}), std::nullopt);

  flush();
  auto ids = sentIds();
  ids.pop_back();  // the flush marker
  EXPECT_EQ(ids, (std::vector<std::string>{proposal, proposal, request, plain, plain}));
  EXPECT_EQ(log.linesWith("push relay duplicate skipped eventId=" + proposal + " type=task.awaiting_approval "
                          "agentId=mac taskId=" + t.ID)
                .size(),
            1u);
  EXPECT_EQ(log.linesWith("push relay duplicate skipped eventId=" + request).size(), 1u);
}

TEST_F(PushNotices, FailedSendIsLoggedAndTheSameApprovalCanGoAgain) {
  start();
  Task t = newTask();
  TimePoint t0 = nowUTC();
  std::string id = "task:" + t.ID + ":proposal_approval:P-1";
  relay.answer(500);
  app->pushEmitter->NotifyTaskEvent(approvalEvent(t, t0, {{"proposalId", "P-1"}}), t);
  ASSERT_TRUE(log.waitFor("push relay event failed eventId=" + id + " type=task.awaiting_approval agentId=mac taskId=" +
                          t.ID + ": push relay returned HTTP 500"));
  relay.answer(200);
  app->pushEmitter->NotifyTaskEvent(approvalEvent(t, t0 + 5s, {{"proposalId", "P-1"}}), t);
  EXPECT_TRUE(relay.waitForEvent(id));
}

TEST_F(PushNotices, OfflineNoticeWaitsForTheDebounce) {
  start(300ms);
  auto& agents = app->agents;
  AgentPowerStatus status;
  status.UpdatedAt = "now";

  // A comes back at once: its return is sent, its absence is not.
  auto a1 = std::make_shared<AgentConn>("A");
  agents.Put("A", a1);
  agents.DeleteIfSame("A", a1);
  std::string aOffline = agentId(lastAgentEvent());
  auto a2 = std::make_shared<AgentConn>("A");
  agents.Put("A", a2);
  agents.UpdateStatus("A", status);
  AgentEvent aOnline = lastAgentEvent();
  ASSERT_EQ(aOnline.Type, "agent.online");
  ASSERT_TRUE(relay.waitForEvent(agentId(aOnline)));
  EXPECT_EQ(bodyOf(agentId(aOnline)), toJSON(json::object{{"eventId", agentId(aOnline)},
                                                          {"type", "agent.online"},
                                                          {"installId", kInstall},
                                                          {"agentId", "A"},
                                                          {"occurredAt", formatRFC3339Nano(aOnline.Timestamp)}}));

  // B drops twice and stays away: one notice, for the later drop.
  auto b1 = std::make_shared<AgentConn>("B");
  agents.Put("B", b1);
  agents.DeleteIfSame("B", b1);
  std::string bFirst = agentId(lastAgentEvent());
  auto b2 = std::make_shared<AgentConn>("B");
  agents.Put("B", b2);
  agents.DeleteIfSame("B", b2);
  AgentEvent bOffline = lastAgentEvent();
  ASSERT_EQ(bOffline.Type, "agent.offline");
  ASSERT_TRUE(relay.waitForEvent(agentId(bOffline)));
  EXPECT_EQ(bodyOf(agentId(bOffline)),
            toJSON(json::object{{"eventId", agentId(bOffline)},
                                {"type", "agent.offline"},
                                {"installId", kInstall},
                                {"agentId", "B"},
                                {"occurredAt", formatRFC3339Nano(bOffline.Timestamp)}}));

  // A's timer started before B's: had it survived, its notice would have come first.
  flush();
  auto ids = sentIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), aOffline), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), bFirst), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), agentId(bOffline)), 1);
}

TEST_F(PushNotices, KeepAwakeLostOnBatteryIsSentWithItsReason) {
  start();
  auto conn = std::make_shared<AgentConn>("D");
  app->agents.Put("D", conn);
  AgentPowerStatus s;
  s.UpdatedAt = "1";
  s.DesiredMode = s.EffectiveMode = "always_ready";
  s.PowerSource = "ac";
  app->agents.UpdateStatus("D", s);
  std::string online = agentId(lastAgentEvent());
  s.UpdatedAt = "2";
  s.EffectiveMode = "while_working";
  s.EffectiveReason = "on_battery";
  s.PowerSource = "battery";
  app->agents.UpdateStatus("D", s);
  AgentEvent lost = lastAgentEvent();
  ASSERT_EQ(lost.Type, "agent.keep_awake.disabled_on_battery");
  ASSERT_TRUE(relay.waitForEvent(agentId(lost)));
  EXPECT_EQ(bodyOf(agentId(lost)), toJSON(json::object{{"eventId", agentId(lost)},
                                                       {"type", "agent.keep_awake.disabled_on_battery"},
                                                       {"installId", kInstall},
                                                       {"agentId", "D"},
                                                       {"effectiveReason", "on_battery"},
                                                       {"occurredAt", formatRFC3339Nano(lost.Timestamp)}}));
  // The power-source change between them is not a notice.
  EXPECT_EQ(sentIds(), (std::vector<std::string>{online, agentId(lost)}));
}

TEST_F(PushNotices, HangingRelayCostsTaskEventsNothing) {
  start();
  relay.hang();
  constexpr int kTasks = 100, kPerTask = 100;  // a subscriber queue holds 128
  std::vector<Task> tasks;
  std::vector<TaskSubscription> subs;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(newTask());
    subs.push_back(app->store->Subscribe(tasks.back().ID));
  }
  for (int n = 0; n < kPerTask; ++n) {
    for (const auto& t : tasks) {
      ASSERT_TRUE(app->store->PublishEvent(t.ID, "mac", "task.finished", {{"n", n}}));
    }
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(app->store->GetEventLog(tasks[i].ID).size(), std::size_t(kPerTask));
    for (int n = 0; n < kPerTask; ++n) {
      auto e = subs[i].queue->tryPop();
      ASSERT_TRUE(e) << "task " << i << " event " << n;
      EXPECT_EQ(e->event->Payload.at("n"), n);
    }
    subs[i].cancel();
  }
  // The notices the queue could not hold were dropped, each with a line. While the relay
  // hangs every notice taken off the queue makes exactly one request (the install).
  std::size_t taken = relay.requests().size() + 1;
  auto dropped = log.linesWith("push relay queue full, notification dropped eventId=task:");
  EXPECT_GE(dropped.size() + PushRelayEmitter::kQueueSize + taken, std::size_t(kTasks * kPerTask));
  EXPECT_FALSE(dropped.empty());
}

TEST(PushRelayEmitter, StopsWithOfflineNoticesPendingAndSendsNone) {
  RelayStandIn relay;
  {
    PushRelayEmitter push(std::make_shared<PushRelayClient>(relay.url(), PushRelayInstallState{kInstall, kToken}),
                          1h);
    AgentEvent offline{"agent.offline", "X", nowUTC(), {}};
    push.NotifyAgentEvent(offline);
    offline.Timestamp += 1s;
    push.NotifyAgentEvent(offline);
    // Runs after both events on the emitter's loop: both timers have been set by then.
    std::promise<void> handled;
    push.spawner()([&] { handled.set_value(); });
    ASSERT_EQ(handled.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_TRUE(relay.requests().empty());
}
