// "GET /v1/tasks": an agent's newest tasks for the browser client's list.
#include "server/api/task_list.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "server/api/served_app.h"

using namespace tarn;
using namespace tarn::server;
using namespace tarn::testing;
using namespace std::chrono_literals;

namespace {

json::array tasksOf(const net::HttpResult& r) {
  auto v = json::parse(r.body);
  return v.as_object().at("tasks").as_array();
}

std::vector<std::string> idsOf(const net::HttpResult& r) {
  std::vector<std::string> ids;
  for (const auto& t : tasksOf(r)) ids.emplace_back(t.as_object().at("taskId").as_string());
  return ids;
}

}  // namespace

TEST(TaskListLimit, AbsentIsFiftyAndOnlyOneToTwoHundredPass) {
  struct {
    const char* text;
    std::optional<std::size_t> limit;
  } cases[] = {{"", 50},    {" ", 50},         {"1", 1},          {" 200 ", 200},    {"0", std::nullopt},
               {"201", std::nullopt}, {"-1", std::nullopt}, {"1e2", std::nullopt}, {"abc", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parseTaskListLimit(c.text), c.limit) << "'" << c.text << "'";
}

TEST(TaskListRoute, NewestFirstThenByIdOnlyTheAgentsOwnUpToTheLimit) {
  ServedApp s;
  TimePoint t0 = nowUTC() - 1h;
  s.addTask("mac-a", t0, "00000000-0000-4000-8000-000000000001");
  s.addTask("mac-a", t0 + 2s, "00000000-0000-4000-8000-000000000002");
  // Same creation time: the larger id comes first.
  s.addTask("mac-a", t0 + 1s, "00000000-0000-4000-8000-00000000000a");
  s.addTask("mac-a", t0 + 1s, "00000000-0000-4000-8000-00000000000b");
  s.addTask("mac-b", t0 + 5s, "00000000-0000-4000-8000-0000000000ff");

  auto all = s.get("/v1/tasks?agentId=mac-a", kSharedToken);
  ASSERT_EQ(all.status, 200u) << all.body;
  EXPECT_EQ(all.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(idsOf(all), (std::vector<std::string>{"00000000-0000-4000-8000-000000000002",
                                                   "00000000-0000-4000-8000-00000000000b",
                                                   "00000000-0000-4000-8000-00000000000a",
                                                   "00000000-0000-4000-8000-000000000001"}));
  auto two = s.get("/v1/tasks?agentId=mac-a&limit=2", kSharedToken);
  EXPECT_EQ(idsOf(two), (std::vector<std::string>{"00000000-0000-4000-8000-000000000002",
                                                   "00000000-0000-4000-8000-00000000000b"}));
  auto none = s.get("/v1/tasks?agentId=mac-c", kSharedToken);
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.body, "{\"tasks\":[]}\n");
}

TEST(TaskListRoute, LimitDefaultsToFiftyAndBadLimitsAreRefused) {
  ServedApp s;
  TimePoint t0 = nowUTC() - 1h;
  for (int i = 0; i < 60; ++i) s.addTask("mac-a", t0 + std::chrono::seconds(i));
  EXPECT_EQ(tasksOf(s.get("/v1/tasks?agentId=mac-a", kSharedToken)).size(), 50u);
  EXPECT_EQ(tasksOf(s.get("/v1/tasks?agentId=mac-a&limit=200", kSharedToken)).size(), 60u);
  for (const char* bad : {"0", "201", "-5", "ten"}) {
    auto r = s.get(std::string("/v1/tasks?agentId=mac-a&limit=") + bad, kSharedToken);
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_EQ(r.body, "limit must be a number from 1 to 200\n") << bad;
  }
}

// Entries are the task as GET /v1/tasks/<id> shows it, less everything that can grow.
TEST(TaskListRoute, EntriesLeaveOutLargeFieldsAndCutLongTexts) {
  ServedApp s;
  Task t = s.addTask("mac-a", nowUTC());
  // A prompt whose 512-byte cut would fall inside a two-byte character.
  std::string prompt = std::string(511, 'p') + "\xc3\xa9" + std::string(1000, 'q');
  Task big = t;
  big.ID = newUUID();
  big.Action = "ai_task";
  big.Kind = "ai_task";
  big.Prompt = prompt;
  ASSERT_TRUE(s.app->store->Create(big));
  ASSERT_TRUE(s.app->store->SetProposal(big.ID, "prop-1", "summary", "commentary", "completion",
                                        std::string(100000, 'd'), {"a.txt", "b.txt"}));
  ASSERT_TRUE(s.app->store->SetCommentary(big.ID, "thinking"));
  ASSERT_TRUE(s.app->store->SetResultCommentary(big.ID, "result"));
  ASSERT_TRUE(s.app->store->AppendChatChunk(big.ID, std::string(50000, 'c')));
  ASSERT_TRUE(s.app->store->SetToolApproval(big.ID, "req-1", json::object{{"tool", "Bash"}}, nowUTC() + 1h));

  auto list = s.get("/v1/tasks?agentId=mac-a", kSharedToken);
  ASSERT_EQ(list.status, 200u);
  json::object entry;
  for (const auto& e : tasksOf(list)) {
    if (e.as_object().at("taskId").as_string() == big.ID) entry = e.as_object();
  }
  ASSERT_FALSE(entry.empty());
  for (const char* gone : {"chatText", "proposalDiff", "proposalSummary", "proposalCommentary", "proposalCompletion",
                           "proposalFiles", "commentary", "resultCommentary", "toolDetails"}) {
    EXPECT_FALSE(entry.contains(gone)) << gone;
  }
  EXPECT_EQ(entry.at("prompt").as_string(), std::string(511, 'p'));

  auto one = s.get("/v1/tasks/" + big.ID, kSharedToken);
  ASSERT_EQ(one.status, 200u);
  json::object full = json::parse(one.body).as_object();
  EXPECT_TRUE(full.contains("proposalDiff"));
  // Everything the entry keeps reads as in the task itself.
  for (const auto& [key, value] : entry) {
    if (key == "prompt") continue;
    EXPECT_EQ(full.at(key), value) << key;
  }
  EXPECT_EQ(entry.at("proposalId"), full.at("proposalId"));
  EXPECT_EQ(entry.at("approvalRequestId").as_string(), "req-1");
}

TEST(TaskListRoute, TheTokenIsCheckedAgainstTheAgent) {
  ServedApp s;
  s.addTask("mac-a", nowUTC());
  struct {
    const char* target;
    std::string token;
    unsigned status;
    const char* body;  // empty: a list
  } cases[] = {
      {"/v1/tasks?agentId=mac-a", "", 401, "unauthorized\n"},
      {"/v1/tasks?agentId=mac-a", "not-a-known-token", 401, "unauthorized\n"},
      {"/v1/tasks?agentId=mac-a", kAgentBToken, 401, "unauthorized for agent\n"},
      {"/v1/tasks?agentId=mac-a", kAgentAToken, 200, ""},
      {"/v1/tasks?agentId=mac-a", kSharedToken, 200, ""},
      {"/v1/tasks?agentId=%20", kSharedToken, 400, "agentId is required\n"},
      {"/v1/tasks", kSharedToken, 400, "agentId is required\n"},
  };
  for (const auto& c : cases) {
    auto r = s.get(c.target, c.token);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.token;
    if (*c.body) {
      EXPECT_EQ(r.body, c.body) << c.target << " " << c.token;
    } else {
      EXPECT_EQ(tasksOf(r).size(), 1u) << c.token;
    }
  }
  EXPECT_EQ(s.call("POST", "/v1/tasks?agentId=mac-a", {}, kSharedToken).status, 405u);
}
