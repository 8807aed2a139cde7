#include "server/tasks/task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::server {
namespace {

using namespace std::chrono_literals;

TimePoint at(std::int64_t nanosSinceEpoch) { return TimePoint(std::chrono::nanoseconds(nanosSinceEpoch)); }

std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

Task fullTask() {
  Task t;
  t.ID = "t1";
  t.HostID = "h";
  t.AgentID = "a";
  t.ProjectPath = "/p";
  t.Action = "ai_task";
  t.Command = "make";
  t.TimeoutSec = 30;
  t.Status = "running";
  t.Kind = "ai_task";
  t.System = "codex";
  t.Mode = "plan";
  t.ApprovalMode = "on_request";
  t.Prompt = "fix it";
  t.Conversation = "c1";
  t.ApprovalState = "awaiting_client";
  t.ApprovalRequestID = "r1";
  t.ApprovalExpiresAt = at(1'784'497'229'120'000'000);
  t.ToolDetails = json::object{{"zeta", 1}, {"alpha", json::object{{"y", 2}, {"b", 3}}}};
  t.ProposalID = "P1";
  t.ProposalSummary = "s";
  t.ProposalCommentary = "c";
  t.ProposalCompletion = "done";
  t.Commentary = "thinking";
  t.ProposalDiff = "diff --git a b\n";
  t.ProposalFiles = {"a.txt", "b.txt"};
  t.ResultCommentary = "result";
  t.ChatText = "hello";
  t.CreatedAt = at(1'784'497'229'000'000'000);
  t.UpdatedAt = at(1'784'497'229'500'000'000);
  t.ExitCode = 0;
  t.Error = "boom";
  t.ErrorCode = "E";
  return t;
}

TEST(TaskJSON, FieldsInDeclaredOrderAndEmptyOnesLeftOut) {
  EXPECT_EQ(keysOf(toJSON(fullTask())),
            (std::vector<std::string>{
                "taskId", "hostId", "agentId", "projectPath", "action", "command", "timeoutSec",
                "status", "kind", "system", "mode", "approvalMode", "prompt", "conversationId",
                "approvalState", "approvalRequestId", "approvalExpiresAt", "toolDetails",
                "proposalId", "proposalSummary", "proposalCommentary", "proposalCompletion",
                "commentary", "proposalDiff", "proposalFiles", "resultCommentary", "chatText",
                "createdAt", "updatedAt", "exitCode", "error", "errorCode"}));

  Task bare;
  bare.ID = "t2";
  EXPECT_EQ(keysOf(toJSON(bare)),
            (std::vector<std::string>{"taskId", "hostId", "agentId", "projectPath", "action",
                                      "timeoutSec", "status", "createdAt", "updatedAt"}));

  // An exit code of zero is still a value; an empty but present map is still written.
  bare.ExitCode = 0;
  bare.ToolDetails = json::object{};
  json::object o = toJSON(bare);
  EXPECT_EQ(o.at("exitCode"), json::value(0));
  EXPECT_TRUE(o.at("toolDetails").as_object().empty());
}

TEST(TaskJSON, TimesAndNestedMapsAreWrittenAsStored) {
  std::string text = tarn::toJSON(toJSON(fullTask()));
  EXPECT_NE(text.find(R"("approvalExpiresAt":"2026-07-19T21:40:29.12Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("createdAt":"2026-07-19T21:40:29Z")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("toolDetails":{"alpha":{"b":3,"y":2},"zeta":1})"), std::string::npos)
      << text;
}

TEST(TaskJSON, RoundTripKeepsEveryField) {
  Task t = fullTask();
  auto back = taskFromJSON(json::value(toJSON(t)));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(tarn::toJSON(toJSON(*back)), tarn::toJSON(toJSON(t)));
  EXPECT_EQ(back->ApprovalExpiresAt, t.ApprovalExpiresAt);
  EXPECT_EQ(back->UpdatedAt, t.UpdatedAt);
  EXPECT_EQ(back->ProposalFiles, t.ProposalFiles);
}

TEST(TaskEventJSON, PayloadSortedAndOmittedWhenEmpty) {
  TaskEvent e;
  e.Type = "task.log";
  e.TaskID = "t1";
  e.Timestamp = at(1'784'497'229'000'000'001);
  e.Seq = 7;
  EXPECT_EQ(tarn::toJSON(toJSON(e)),
            R"({"type":"task.log","taskId":"t1","timestamp":"2026-07-19T21:40:29.000000001Z","seq":7})");

  e.AgentID = "a";
  e.Payload = json::object{{"projectPath", "/p"}, {"line", "x"}, {"a", json::array{json::object{{"z", 1}, {"b", 2}}}}};
  EXPECT_EQ(tarn::toJSON(toJSON(e)),
            R"({"type":"task.log","taskId":"t1","agentId":"a","timestamp":"2026-07-19T21:40:29.000000001Z","seq":7,)"
            R"("payload":{"a":[{"b":2,"z":1}],"line":"x","projectPath":"/p"}})");

  auto back = taskEventFromJSON(json::value(toJSON(e)));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(tarn::toJSON(toJSON(*back)), tarn::toJSON(toJSON(e)));
}

TEST(TaskJSON, DecodingRefusesWrongKinds) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"taskId":"x","unknown":[1,2]})", true},
      {R"({"taskId":null,"toolDetails":null,"exitCode":null})", true},
      {R"({"taskId":5})", false},
      {R"({"timeoutSec":"60"})", false},
      {R"({"timeoutSec":1.5})", false},
      {R"({"createdAt":"yesterday"})", false},
      {R"({"toolDetails":[1]})", false},
      {R"({"proposalFiles":["a",2]})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    auto v = parseJSON(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(taskFromJSON(*v).has_value(), c.ok) << c.text;
  }
  auto badEvent = parseJSON(R"({"type":"task.log","seq":"1"})");
  ASSERT_TRUE(badEvent);
  EXPECT_FALSE(taskEventFromJSON(*badEvent));
  auto badPayload = parseJSON(R"({"type":"task.log","payload":"x"})");
  ASSERT_TRUE(badPayload);
  EXPECT_FALSE(taskEventFromJSON(*badPayload));
}

TEST(TaskStatusRules, EventTypesAndTerminalStatuses) {
  struct Case {
    const char* status;
    const char* eventType;
    bool terminal;
  };
  const Case cases[] = {
      {"queued", "task.queued", false},     {"assigned", "task.assigned", false},
      {"running", "task.started", false},   {"succeeded", "task.finished", true},
      {"failed", "task.failed", true},      {"cancelled", "task.cancelled", true},
      {"paused", "task.status", false},     {"", "task.status", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusEventType(c.status), c.eventType) << c.status;
    EXPECT_EQ(isTerminalStatus(c.status), c.terminal) << c.status;
  }
}

TEST(TaskStatusRules, TerminalApprovalState) {
  struct Case {
    const char* current;
    const char* status;
    const char* want;
  };
  const Case cases[] = {
      {"", "failed", ""},
      {"  ", "succeeded", "  "},
      {"not_required", "succeeded", "not_required"},
      {"awaiting_client", "succeeded", "completed"},
      {"approved", "failed", "failed"},
      {"rejected", "cancelled", "cancelled"},
      {"awaiting_client", "running", "awaiting_client"},
      {"expired", "paused", "expired"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminalApprovalState(c.current, c.status), c.want)
        << "'" << c.current << "' + " << c.status;
  }
}

}  // namespace
}  // namespace tarn::server
