// Phones follow tasks live, steer them, and nothing pending is lost over a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include "../net/raw_client.h"
#include "harness.h"

using namespace tarn;
using namespace tarn::e2e;
using tarn::testing::RawClient;

namespace {

std::string createTask(const ServerProcess& server, const std::string& path, const std::string& body) {
  auto r = call("POST", server.base() + path, body);
  EXPECT_EQ(r.status, 202u) << r.body;
  return std::string(parseObject(r.body)["taskId"].as_string());
}

json::object getTask(const ServerProcess& server, const std::string& id) {
  return parseObject(call("GET", server.base() + "/v1/tasks/" + id).body);
}

net::HttpResult approve(const ServerProcess& server, const std::string& id, const std::string& body) {
  return call("POST", server.base() + "/v1/tasks/" + id + "/approval", body);
}

// A build task the agent has registered for, been handed and reported started.
std::string runningBuild(const ServerProcess& server, ScriptedAgent& agent) {
  agent.registerWith();
  std::string id = createTask(server, "/v1/tasks/build", R"({"agentId":"mac","projectPath":"/p","command":"make"})");
  agent.expect("task.assign");
  agent.report("task.started", id);
  if (!eventually([&] { return getTask(server, id)["status"] == "running"; })) return {};
  return id;
}

}  // namespace

TEST(ClientStream, HistorySnapshotLiveAndReplayAfterReconnect) {
  TempDir dir;
  ServerProcess server(dir.path(), {});
  ScriptedAgent agent(server, "mac");
  agent.registerWith();
  std::string id = createTask(server, "/v1/tasks/build", R"({"agentId":"mac","projectPath":"/p","command":"make"})");
  agent.expect("task.assign");
  // Reports are handled in order, so once "running" shows, the log line is stored too.
  agent.report("task.log", id, {{"line", "one"}});
  agent.report("task.started", id);
  ASSERT_TRUE(eventually([&] { return getTask(server, id)["status"] == "running"; }));

  std::int64_t lastSeq = 0;
  {
    TaskStream stream(server, id, "0");
    std::vector<std::int64_t> seqs;
    for (int i = 0; i < 4; ++i) {
      auto e = stream.next();
      ASSERT_TRUE(e);
      seqs.push_back(e->at("seq").as_int64());
    }
    EXPECT_EQ(seqs, (std::vector<std::int64_t>{1, 2, 3, 4}));
    auto snapshot = stream.next();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->at("type"), "task.snapshot");
    EXPECT_EQ(snapshot->at("payload").as_object().size(), 22u);
    EXPECT_EQ(snapshot->at("payload").at("status"), "running");
    EXPECT_TRUE(snapshot->at("payload").at("toolDetails").is_null());

    agent.report("task.heartbeat", id);
    agent.report("task.log", id, {{"line", "two"}});
    auto beat = stream.expect("task.heartbeat");
    EXPECT_FALSE(beat.contains("payload"));
    auto live = stream.expect("task.log");
    EXPECT_EQ(live["seq"], 5);
    EXPECT_EQ(live["payload"].at("line"), "two");
    lastSeq = live["seq"].as_int64();
    stream.close();
  }
  agent.report("task.log", id, {{"line", "three"}});
  agent.report("task.finished", id, {{"exitCode", 0}});
  ASSERT_TRUE(eventually([&] { return getTask(server, id)["status"] == "succeeded"; }));

  TaskStream again(server, id, std::to_string(lastSeq));
  auto missed1 = again.next();
  auto missed2 = again.next();
  ASSERT_TRUE(missed1 && missed2);
  EXPECT_EQ(missed1->at("seq"), 6);
  EXPECT_EQ(missed1->at("payload").at("line"), "three");
  EXPECT_EQ(missed2->at("type"), "task.finished");
  EXPECT_EQ(again.next()->at("type"), "task.snapshot");
  // A finished task's stream stays open.
  EXPECT_FALSE(again.next(300ms));

  TaskStream beyond(server, id, "99999999999999999999999");
  EXPECT_EQ(beyond.next()->at("type"), "task.snapshot");
  TaskStream junk(server, id, "abc");
  EXPECT_EQ(junk.next()->at("seq"), 1);

  auto refused = net::WsClient::connect(server.wsBase() + "/v1/ws/client?taskId=nope");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404u);
  EXPECT_EQ(refused->body, "task not found\n");
}

// A reader that stops reading fills its socket and then its queue; what its queue had no
// room for comes from the retained history, so the task's end is never lost.
TEST(ClientStream, AReaderThatFellBehindStillGetsTheEnd) {
  TempDir dir;
  ServerProcess server(dir.path(), {});
  ScriptedAgent agent(server, "mac");
  std::string id = runningBuild(server, agent);
  ASSERT_FALSE(id.empty());

  // A phone that opens its stream and then does not read: the coordinator's writes stall on
  // its small receive buffer and its queue fills.
  RawClient reader(server.port(), 4096);
  ASSERT_TRUE(reader.upgrade("/v1/ws/client?taskId=" + id + "&afterSeq=0"));
  const std::string line(16 * 1024, 'x');
  const int lines = 600;
  for (int i = 0; i < lines; ++i) agent.report("task.log", id, {{"line", std::to_string(i) + line}});
  agent.report("task.finished", id, {{"exitCode", 0}});
  ASSERT_TRUE(eventually([&] { return getTask(server, id)["status"] == "succeeded"; }, 60s));

  std::int64_t last = 0;
  std::size_t events = 0;
  std::string lastType;
  while (auto frame = reader.readText()) {
    json::object e = parseObject(*frame);
    if (e.at("type") == "task.snapshot" || e.at("type") == "task.heartbeat") continue;
    std::int64_t seq = e.at("seq").as_int64();
    EXPECT_GT(seq, last) << "events out of order or repeated";
    last = seq;
    lastType = std::string(e.at("type").as_string());
    ++events;
  }
  EXPECT_EQ(lastType, "task.finished");
  // Some events were lost to this reader: its queue did overflow.
  EXPECT_LT(events, static_cast<std::size_t>(lines) + 4);
}

// The lines of one report reach a phone that reads along, every one in order, however many
// more the report holds than a phone's queue has slots.
TEST(ClientStream, APhoneGetsEveryLineOfALargeReport) {
  TempDir dir;
  ServerProcess server(dir.path(), {});
  ScriptedAgent agent(server, "mac");
  std::string id = runningBuild(server, agent);
  ASSERT_FALSE(id.empty());

  RawClient reader(server.port());
  ASSERT_TRUE(reader.upgrade("/v1/ws/client?taskId=" + id + "&afterSeq=0"));
  ASSERT_TRUE(reader.readText());  // the first event of the history: the phone is subscribed by then
  const int lines = 1000;
  json::array batch;
  for (int i = 0; i < lines; ++i) batch.emplace_back(std::to_string(i));
  agent.report("task.log", id, {{"lines", batch}});

  std::vector<std::string> got;
  std::int64_t last = 0;
  while (got.size() < static_cast<std::size_t>(lines)) {
    auto frame = reader.readText();
    ASSERT_TRUE(frame) << "stream ended after " << got.size() << " lines";
    json::object e = parseObject(*frame);
    if (e.at("type") != "task.log") continue;
    std::int64_t seq = e.at("seq").as_int64();
    if (last != 0) {
      EXPECT_EQ(seq, last + 1) << "a gap before line " << got.size();
    }
    last = seq;
    got.emplace_back(e.at("payload").at("line").as_string());
  }
  for (int i = 0; i < lines; ++i) ASSERT_EQ(got[i], std::to_string(i));
}

TEST(TaskActions, CancelReadAndRefusals) {
  TempDir dir;
  ServerProcess server(dir.path(), {});
  ScriptedAgent agent(server, "mac");
  agent.registerWith();
  std::string id = createTask(server, "/v1/tasks/build", R"({"agentId":"mac","projectPath":"/p"})");
  agent.expect("task.assign");
  EXPECT_EQ(call("GET", server.base() + "/v1/tasks/" + id + "/cancel").status, 404u);
  auto cancel = call("POST", server.base() + "/v1/tasks/" + id + "/cancel");
  EXPECT_EQ(cancel.status, 202u);
  EXPECT_EQ(parseObject(cancel.body)["status"], "cancel_requested");
  EXPECT_EQ(agent.expect("task.cancel")["taskId"], id.c_str());
  EXPECT_EQ(approve(server, id, R"({"decision":"APPROVE"})").body, "approval is supported only for ai_task\n");
  EXPECT_EQ(approve(server, id, R"({"decision":"maybe"})").body, "decision must be approve or reject\n");
  agent.report("task.cancelled", id, {{"exitCode", 130}});
  ASSERT_TRUE(eventually([&] { return getTask(server, id)["status"] == "cancelled"; }));
  EXPECT_EQ(approve(server, id, R"({"decision":"approve"})").body, "task is already finished\n");
  EXPECT_EQ(call("GET", server.base() + "/v1/tasks/unknown").body, "task not found\n");
  EXPECT_EQ(call("GET", server.base() + "/v1/tasks/").body, "404 page not found\n");
}

TEST(TaskActions, ProposalApprovalAndRecoveryAfterRestart) {
  TempDir dir;
  std::string statePath = dir / "state.json";
  std::map<std::string, std::string> env{{"TARNWICK_COORDINATOR_STATE_PATH", statePath}};
  json::object proposal{{"proposalId", "P-1"},
                        {"proposalSummary", "Fix"},
                        {"proposalCommentary", "why"},
                        {"proposalCompletion", "done"},
                        {"proposalDiff", "--- a/x\n+++ b/x\n"},
                        {"proposalFiles", json::array{"x"}}};
  std::string live, recovered, rejected;
  {
    ServerProcess server(dir.path(), env);
    ScriptedAgent agent(server, "mac");
    agent.registerWith();
    live = createTask(server, "/v1/tasks/ai", R"({"agentId":"mac","projectPath":"/a","prompt":"fix"})");
    recovered = createTask(server, "/v1/tasks/ai", R"({"agentId":"mac","projectPath":"/b","prompt":"fix"})");
    ScriptedAgent mini(server, "mini");
    mini.registerWith();
    rejected = createTask(server, "/v1/tasks/ai", R"({"agentId":"mini","projectPath":"/c","prompt":"fix"})");

    // A live proposal goes to the waiting agent.
    agent.expect("task.assign");
    agent.report("task.proposal_ready", live, proposal);
    ASSERT_TRUE(eventually([&] { return getTask(server, live)["approvalState"] == "awaiting_client"; }));
    EXPECT_EQ(approve(server, live, R"({"decision":"approve"})").body, "proposalId is required for proposal approval\n");
    EXPECT_EQ(approve(server, live, R"({"decision":"approve","proposalId":"P-2"})").body,
              "proposalId does not match current proposal\n");
    auto sent = approve(server, live, R"({"decision":"approve","proposalId":" P-1 ","comment":" ok "})");
    EXPECT_EQ(sent.status, 202u);
    EXPECT_EQ(parseObject(sent.body)["status"], "approval_sent");
    auto approval = agent.expect("task.approval");
    EXPECT_EQ(approval["payload"].at("decision"), "approve");
    EXPECT_EQ(approval["payload"].at("proposalId"), "P-1");
    EXPECT_EQ(approval["payload"].at("comment"), "ok");
    agent.report("task.finished", live, {{"exitCode", 0}});

    // Two more proposals are still waiting for the phone when the coordinator stops.
    std::pair<ScriptedAgent*, std::string> waiting[] = {{&agent, recovered}, {&mini, rejected}};
    for (auto& [who, id] : waiting) {
      EXPECT_EQ(who->expect("task.assign")["taskId"], id.c_str());
      who->report("task.started", id);
      who->report("task.proposal_ready", id, proposal);
      ASSERT_TRUE(eventually([&, id = id] { return getTask(server, id)["approvalState"] == "awaiting_client"; }));
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
  }

  ServerProcess server(dir.path(), env);
  // Both workspaces are locked again.
  auto busy = call("POST", server.base() + "/v1/tasks/ai", R"({"agentId":"mac","projectPath":"/b","prompt":"x"})");
  EXPECT_EQ(busy.body, "agent not connected\n");
  ScriptedAgent agent(server, "mac");
  agent.registerWith();
  EXPECT_EQ(call("POST", server.base() + "/v1/tasks/ai", R"({"agentId":"mac","projectPath":"/b","prompt":"x"})").body,
            "workspace is busy for this agent/project\n");

  auto sent = approve(server, recovered, R"({"decision":"approve","proposalId":"P-1","approvalRequestId":" r-1 "})");
  EXPECT_EQ(parseObject(sent.body)["status"], "approval_sent");
  auto apply = agent.expect("task.apply_proposal");
  EXPECT_EQ(apply["taskId"], recovered.c_str());
  EXPECT_EQ(apply["payload"].at("recoveredAfterRestart"), true);
  EXPECT_EQ(apply["payload"].at("proposalDiff"), "--- a/x\n+++ b/x");  // stored trimmed
  EXPECT_EQ(apply["payload"].at("approvalRequestId"), "r-1");
  EXPECT_EQ(getTask(server, recovered)["approvalState"], "approved");

  auto no = approve(server, rejected, R"({"decision":"reject","proposalId":"P-1"})");
  EXPECT_EQ(parseObject(no.body)["status"], "approval_rejected");
  auto t = getTask(server, rejected);
  EXPECT_EQ(t["status"], "failed");
  EXPECT_EQ(t["exitCode"], 1);
  EXPECT_EQ(t["error"], "changes rejected by client approval");
  EXPECT_EQ(t["approvalState"], "failed");
  EXPECT_EQ(call("POST", server.base() + "/v1/tasks/ai", R"({"agentId":"mac","projectPath":"/c","prompt":"x"})").status,
            202u);
}
