// The coordinator killed with SIGKILL while agents and a phone are busy, then restarted on the
// same state file: no event number comes out twice and no task is sent to its agent twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "harness.h"

using namespace tarn;
using namespace tarn::e2e;

namespace {

std::string createTask(const ServerProcess& server, const std::string& body) {
  auto r = call("POST", server.base() + "/v1/tasks/build", body);
  EXPECT_EQ(r.status, 202u) << r.body;
  return std::string(parseObject(r.body)["taskId"].as_string());
}

std::string statusOf(const ServerProcess& server, const std::string& id) {
  return std::string(parseObject(call("GET", server.base() + "/v1/tasks/" + id).body)["status"].as_string());
}

// An agent connection that simply stops when the coordinator goes away.
struct RawAgent {
  std::unique_ptr<net::WsClient> ws;
  RawAgent(const ServerProcess& server, const std::string& id) {
    ws = ScriptedAgent::dial(server, id, "").client;
    EXPECT_TRUE(ws);
    if (ws) {
      EXPECT_EQ(read(10s).value_or(json::object{})["type"], "agent.hello");
    }
    send({{"type", "agent.register"}});
  }
  bool send(const json::object& report) { return ws && ws->sendText(toJSON(report)).has_value(); }
  bool report(const char* type, const std::string& taskId, json::object extra = {}) {
    extra["type"] = type;
    extra["taskId"] = taskId;
    return send(extra);
  }
  // nullopt on time-out; a closed connection ends `alive`.
  std::optional<json::object> read(std::chrono::milliseconds timeout) {
    auto r = ws->read(timeout);
    if (r.kind == net::WsRead::Kind::Closed) alive = false;
    if (r.kind != net::WsRead::Kind::Message) return std::nullopt;
    return parseObject(r.message.data);
  }
  bool alive = true;
};

// Stored events of one task as a phone saw them: number to line.
struct Seen {
  std::map<std::int64_t, std::string> lines;
  std::int64_t last = 0;
  bool repeated = false;
  void add(const json::object& frame) {
    std::string type(frame.at("type").as_string());
    if (type == "task.snapshot" || type == "task.heartbeat") return;  // not numbered by the task
    std::int64_t seq = frame.at("seq").as_int64();
    std::string line = type;
    if (const json::value* p = frame.if_contains("payload"); p && p->as_object().contains("line")) {
      line = std::string(p->as_object().at("line").as_string());
    }
    auto [it, fresh] = lines.emplace(seq, line);
    if (!fresh) repeated = true;
    last = std::max(last, seq);
  }
};

}  // namespace

TEST(Crash, AKillUnderLoadRepeatsNoEventNumberAndNoAssignment) {
  TempDir dir;
  std::map<std::string, std::string> env{{"TARNWICK_COORDINATOR_STATE_PATH", dir / "state.json"}};
  constexpr int kShortTasks = 100;
  std::string watched;
  std::vector<std::string> shortTasks;
  std::mutex mu;
  std::set<std::string> assignedBefore;
  Seen before;

  {
    ServerProcess server(dir.path(), env);
    // "logger" runs one long task and streams its output; "mac" works through short ones.
    RawAgent logger(server, "logger");
    watched = createTask(server, R"({"agentId":"logger","projectPath":"/l","command":"tail -f"})");
    auto assign = logger.read(10s);
    ASSERT_TRUE(assign);
    ASSERT_EQ((*assign)["type"], "task.assign");
    ASSERT_TRUE(logger.report("task.started", watched));
    TaskStream phone(server, watched);

    RawAgent mac(server, "mac");
    for (int i = 0; i < kShortTasks; ++i) {
      shortTasks.push_back(createTask(server, R"({"agentId":"mac","projectPath":"/p","command":"make"})"));
    }

    std::atomic<int> assigns{0};
    std::thread worker([&] {
      while (mac.alive) {
        auto cmd = mac.read(1s);
        if (!cmd || (*cmd)["type"] != "task.assign") continue;
        std::string id((*cmd)["taskId"].as_string());
        {
          std::lock_guard lock(mu);
          assignedBefore.insert(id);
        }
        ++assigns;
        if (!mac.report("task.started", id) || !mac.report("task.finished", id, {{"exitCode", 0}})) break;
      }
    });
    std::thread streamer([&] {
      for (int n = 0; logger.report("task.log", watched, {{"line", fmt::format("line {}", n)}}); ++n) {
      }
    });

    // Kill in the middle of it all.
    int logs = 0;
    while (logs < 400 || assigns < 5) {
      auto frame = phone.next(10s);
      ASSERT_TRUE(frame) << "the stream stalled after " << logs << " lines";
      before.add(*frame);
      if ((*frame)["type"] == "task.log") ++logs;
    }
    ASSERT_EQ(server.stop(SIGKILL), 128 + SIGKILL);
    worker.join();
    streamer.join();
    // Whatever was already on its way to the phone still counts as delivered.
    while (auto frame = phone.next(200ms)) before.add(*frame);
  }
  ASSERT_FALSE(before.repeated);

  ServerProcess server(dir.path(), env);
  // The phone resumes after the last number it saw; the logger goes on.
  TaskStream resumed(server, watched, std::to_string(before.last));
  ScriptedAgent logger(server, "logger");
  logger.report("task.log", watched, {{"line", "after the restart"}});
  Seen after;
  for (;;) {
    auto frame = resumed.next(10s);
    ASSERT_TRUE(frame) << "the line sent after the restart never reached the resumed phone";
    after.add(*frame);
    if (after.lines.size() && after.lines.rbegin()->second == "after the restart") break;
  }
  EXPECT_GT(after.last, before.last);

  // A phone that starts over sees every number with the line it had before the crash.
  TaskStream fresh(server, watched);
  Seen replay;
  for (;;) {
    auto frame = fresh.next(10s);
    ASSERT_TRUE(frame);
    if ((*frame)["type"] == "task.snapshot") break;  // the replay is complete
    replay.add(*frame);
  }
  ASSERT_FALSE(replay.lines.empty());
  for (const auto& [seq, line] : replay.lines) {
    auto it = before.lines.find(seq);
    if (it != before.lines.end()) {
      EXPECT_EQ(line, it->second) << "number " << seq << " was handed out twice";
    }
  }

  // "mac" reconnects and gets the rest; nothing it had before comes again.
  ScriptedAgent mac(server, "mac");
  std::set<std::string> assignedAfter;
  auto pending = [&] {
    for (const auto& id : shortTasks) {
      if (statusOf(server, id) == "queued") return true;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto cmd = mac.next(300ms);
    if (!cmd) {
      if (!pending()) break;
      continue;
    }
    if ((*cmd)["type"] != "task.assign") continue;
    std::string id((*cmd)["taskId"].as_string());
    EXPECT_EQ(assignedBefore.count(id), 0u) << id << " was sent to its agent twice";
    EXPECT_TRUE(assignedAfter.insert(id).second) << id << " was sent twice after the restart";
    mac.report("task.started", id);
    mac.report("task.finished", id, {{"exitCode", 0}});
  }
  EXPECT_FALSE(pending()) << "queued tasks were never assigned";
  EXPECT_FALSE(assignedAfter.empty()) << "the kill came after all the work: nothing was tested";
}
