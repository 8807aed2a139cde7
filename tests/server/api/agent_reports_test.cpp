// What each agent report does to tasks, agents and workspaces, without sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/ids.h"
#include "server/api/agent_reports.h"
#include "server/api/client_ws.h"
#include "server/app.h"

using namespace tarn;
using namespace tarn::server;

namespace {

class AgentReports : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tarn-reports-" + newUUID());
    TaskStoreOptions opts;
    opts.logRoot = (dir_ / "logs").string();
    app = App::NewAppWithStoreSecretsAndRelay("", std::move(*TaskStore::NewPersistentTaskStore("", opts)), nullptr);
    conn = std::make_shared<AgentConn>("mac");
    app->agents.Put("mac", conn);
  }
  void TearDown() override {
    app->store->Close();
    std::filesystem::remove_all(dir_);
  }

  // An AI task handed to the agent, holding its workspace.
  std::string assignedTask(const std::string& agentId = "mac", const std::string& project = "/p") {
    Task t;
    t.ID = newUUID();
    t.AgentID = agentId;
    t.ProjectPath = project;
    t.Action = t.Kind = "ai_task";
    t.Status = "queued";
    t.ApprovalState = "not_required";
    t.CreatedAt = t.UpdatedAt = nowUTC();
    EXPECT_TRUE(app->store->Create(t));
    EXPECT_TRUE(app->acquireWorkspaceLock(t.ID, agentId, project));
    app->sched.Enqueue(t);
    return t.ID;
  }
  AgentReportDeps deps() {
    return {*app->store, app->agents, app->sched, app->locks, app->toolApprovals, app->terminals, app->counter};
  }
  void report(const std::string& text) { processAgentReport(deps(), conn, parseJSON(text)->as_object()); }
  std::vector<std::string> eventTypes(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : app->store->GetEventLog(id)) out.push_back(e.Type);
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<App> app;
  AgentConnPtr conn;
};

}  // namespace

TEST_F(AgentReports, FinalReportsSetStatusFreeAgentAndWorkspace) {
  struct Case {
    const char* report;
    const char* status;
    const char* error;
    std::optional<std::int64_t> exitCode;
  } cases[] = {
      {R"({"type":"task.finished","exitCode":0.0})", "succeeded", "", 0},
      {R"({"type":"task.finished","exitCode":"0"})", "failed", "build failed", 1},
      {R"({"type":"task.finished","exitCode":2})", "failed", "build failed", 2},
      {R"({"type":"task.failed","exitCode":15,"error":" boom ","errorCode":" AGENT_BUSY "})", "failed", " boom ", 15},
      {R"({"type":"task.cancelled","exitCode":130})", "cancelled", "cancelled", 130},
  };
  for (const auto& c : cases) {
    std::string id = assignedTask();
    ASSERT_EQ(conn->currentTask(), id);
    auto doc = parseJSON(c.report)->as_object();
    doc["taskId"] = id;
    processAgentReport(deps(), conn, doc);
    auto t = app->store->Get(id);
    EXPECT_EQ(t->Status, c.status) << c.report;
    EXPECT_EQ(t->Error, c.error) << c.report;
    EXPECT_EQ(t->ExitCode, c.exitCode) << c.report;
    EXPECT_EQ(app->locks.holder("mac", "/p"), "") << c.report;
    EXPECT_EQ(conn->currentTask(), "") << c.report;
  }
}

TEST_F(AgentReports, ProposalAndChatReports) {
  std::string id = assignedTask();
  report(R"({"type":"task.proposal_ready","taskId":")" + id +
         R"(","proposalId":" P1 ","proposalDiff":"diff --git a/x b/x\n","proposalFiles":["x",3," "],"proposalSummary":"S"})");
  auto t = app->store->Get(id);
  EXPECT_EQ(t->ProposalID, "P1");
  EXPECT_EQ(t->ProposalDiff, "diff --git a/x b/x");
  EXPECT_EQ(t->ProposalFiles, std::vector<std::string>{"x"});
  EXPECT_EQ(t->ApprovalState, "awaiting_client");
  auto log = app->store->GetEventLog(id);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].Type, "task.proposal_ready");
  EXPECT_EQ(log.back().Type, "task.awaiting_approval");
  EXPECT_EQ(log.back().Payload.at("approvalState"), "awaiting_client");
  EXPECT_EQ(log.back().Payload.at("proposalSummary"), "S");

  report(R"({"type":"task.chat.chunk","taskId":")" + id + R"(","chunk":" Hel ","conversationId":" c1 "})");
  report(R"({"type":"task.chat.chunk","taskId":")" + id + R"(","chunk":"lo"})");
  EXPECT_EQ(app->store->Get(id)->ChatText, "Hello");
  EXPECT_EQ(app->store->GetEventLog(id).back().Payload.at("conversationId"), "");
  report(R"({"type":"task.chat.final","taskId":")" + id + R"(","text":"Hello there\n"})");
  EXPECT_EQ(app->store->Get(id)->ChatText, "Hello there");
  report(R"({"type":"task.artifact","taskId":")" + id + R"(","kind":"result","summary":" all good "})");
  EXPECT_EQ(app->store->Get(id)->ResultCommentary, "all good");
  report(R"({"type":"task.progress","taskId":")" + id + R"(","phase":"p"})");
  EXPECT_EQ(app->store->GetEventLog(id).back().Payload.at("percent"), 1);
}

TEST_F(AgentReports, IgnoredReports) {
  std::string mine = assignedTask();
  std::string theirs = assignedTask("other");
  auto before = eventTypes(theirs);
  report(R"({"type":"task.finished","exitCode":0,"taskId":")" + theirs + "\"}");
  report(R"({"type":"task.log","line":"x","taskId":"unknown"})");
  report(R"({"type":5,"taskId":")" + mine + "\"}");
  report(R"({"type":"task.whatever","taskId":")" + mine + "\"}");
  EXPECT_EQ(eventTypes(theirs), before);
  EXPECT_TRUE(app->store->GetEventLog("unknown").empty());

  // Heartbeats reach subscribers but are never stored.
  auto sub = app->store->Subscribe(mine);
  auto storedBefore = app->store->GetEventLog(mine).size();
  report(R"({"type":"task.heartbeat","taskId":")" + mine + "\"}");
  auto beat = sub.queue->popWait(std::chrono::seconds(5));
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->event->Type, "task.heartbeat");
  EXPECT_EQ(beat->event->Seq, 1);  // from the process-wide counter
  EXPECT_EQ(app->store->GetEventLog(mine).size(), storedBefore);
  sub.cancel();
}

TEST_F(AgentReports, AgentReportsAndDisconnect) {
  report(R"({"type":"agent.register","actions":["shell"],"codexAvailable":false,
            "status":{"desiredMode":"off","powerSource":"ac","updatedAt":"t1"}})");
  EXPECT_EQ(conn->capabilitiesCopy().CodexAvailable, false);
  report(R"({"type":"agent.heartbeat"})");
  report(R"({"type":"agent.keep_awake.thermal_warning","status":{"desiredMode":"off","powerSource":"battery","updatedAt":"t2"}})");
  std::vector<std::string> types;
  for (const auto& e : app->agents.Events()) types.push_back(e.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"agent.online", "agent.power.changed", "agent.keep_awake.thermal_warning"}));

  std::string id = assignedTask();
  agentDisconnected(deps(), conn);
  auto t = app->store->Get(id);
  EXPECT_EQ(t->Status, "failed");
  EXPECT_EQ(t->Error, "agent disconnected");
  EXPECT_FALSE(t->ExitCode.has_value());
  EXPECT_EQ(app->locks.holder("mac", "/p"), "");
  EXPECT_EQ(app->agents.Get("mac"), nullptr);
  EXPECT_TRUE(conn->send.closed());
}

TEST(ClientStream, AfterSeqParsing) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {{"", 0},   {" 5 ", 5}, {"+7", 7}, {"-3", -3}, {"abc", 0}, {"5x", 0}, {"1.5", 0},
               {"99999999999999999999", INT64_MAX}, {"-99999999999999999999", INT64_MIN}, {"-", 0}};
  for (const auto& c : cases) EXPECT_EQ(parseAfterSeq(c.text), c.want) << c.text;
}

TEST_F(AgentReports, FirstEndStandsAndALaterExitGoesOnlyToTheLogFile) {
  struct Case {
    const char* first;
    const char* late;
    const char* status;
    std::int64_t exitCode;
    const char* logLine;
  } cases[] = {
      {R"({"type":"task.cancelled","exitCode":130})", R"({"type":"task.failed","exitCode":15,"error":"exit 15","errorCode":"COMMAND_EXIT_NONZERO"})",
       "cancelled", 130, "[after cancelled] [status] failed exitCode=15"},
      {R"({"type":"task.cancelled","exitCode":130})", R"({"type":"task.finished","exitCode":0})", "cancelled", 130,
       "[after cancelled] [status] succeeded exitCode=0"},
      {R"({"type":"task.finished","exitCode":0})", R"({"type":"task.cancelled","exitCode":130})", "succeeded", 0,
       "[after succeeded] [status] cancelled exitCode=130"},
  };
  for (const auto& c : cases) {
    std::string id = assignedTask();
    for (const char* text : {c.first, c.late}) {
      auto doc = parseJSON(text)->as_object();
      doc["taskId"] = id;
      processAgentReport(deps(), conn, doc);
    }
    auto t = app->store->Get(id);
    EXPECT_EQ(t->Status, c.status) << c.late;
    EXPECT_EQ(t->ExitCode, c.exitCode) << c.late;
    EXPECT_EQ(t->ErrorCode, "") << c.late;
    auto types = eventTypes(id);
    EXPECT_EQ(std::count(types.begin(), types.end(), "task.failed") +
                  std::count(types.begin(), types.end(), "task.finished") +
                  std::count(types.begin(), types.end(), "task.cancelled"),
              1)
        << c.late;
    // Log lines reach the file behind the events.
    std::string logPath = (dir_ / "logs" / "tasks" / (id + ".log")).string();
    ASSERT_TRUE(app->store->Flush());
    std::ifstream in(logPath);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(file.find(c.logLine), std::string::npos) << file;
    // Nothing moves a finished task back to work either.
    EXPECT_FALSE(app->store->UpdateStatusWithErrorCode(id, "running", "", "", std::nullopt));
  }
}

TEST_F(AgentReports, RegisterEndsTheTasksItsAgentNoLongerRuns) {
  auto started = [&](const std::string& agentId, const std::string& project) {
    std::string id = assignedTask(agentId, project);
    EXPECT_TRUE(app->store->UpdateStatusWithErrorCode(id, "running", "", "", std::nullopt));
    return id;
  };
  // Handed out on this connection: its assignment is still on its way to the agent.
  std::string handedOut = assignedTask();
  ASSERT_EQ(conn->currentTask(), handedOut);
  // Left over from an earlier connection of the same agent (the coordinator restarted).
  std::string lost = started("mac", "/lost");
  std::string reported = started("mac", "/reported");
  std::string awaitingPhone = started("mac", "/awaiting");
  ASSERT_TRUE(app->store->SetProposal(awaitingPhone, "P", "s", "c", "d", "diff --git a/x b/x", {"x"}));
  ASSERT_TRUE(app->store->SetApprovalState(awaitingPhone, "awaiting_client"));
  std::string otherAgents = started("other", "/other");

  report(R"({"type":"agent.register","actions":["shell"],"currentTaskId":")" + reported + "\"}");

  auto t = app->store->Get(lost);
  EXPECT_EQ(t->Status, "failed");
  EXPECT_EQ(t->Error, "agent disconnected");
  EXPECT_EQ(app->locks.holder("mac", "/lost"), "");
  EXPECT_EQ(app->locks.holder("mac", "/reported"), reported);
  for (const auto& id : {reported, awaitingPhone, otherAgents}) EXPECT_EQ(app->store->Get(id)->Status, "running") << id;
  EXPECT_EQ(app->store->Get(handedOut)->Status, "assigned");
  EXPECT_EQ(conn->currentTask(), handedOut);
}
