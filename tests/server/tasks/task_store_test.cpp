#include "server/tasks/task_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/files.h"

namespace tarn::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-07-19T21:40:29.5Z
const TimePoint kT0 = TimePoint(std::chrono::nanoseconds(1'784'497'229'500'000'000));

class TaskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/task-store-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    statePath_ = dir_ + "/state/tasks.json";
    logRoot_ = dir_ + "/logs";
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  TaskStoreOptions options() {
    TaskStoreOptions o;
    o.logRoot = logRoot_;
    o.now = [this] { return kT0 + std::chrono::seconds(tick_.load()); };
    return o;
  }
  Result<std::unique_ptr<TaskStore>> open(std::string path) {
    return TaskStore::NewPersistentTaskStore(path, options());
  }
  TaskStore& openStore() {
    auto s = open(statePath_);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    store_ = std::move(*s);
    return *store_;
  }

  static Task makeTask(std::string id, std::string approval = "") {
    Task t;
    t.ID = std::move(id);
    t.HostID = "host";
    t.AgentID = "agent-1";
    t.ProjectPath = "/p";
    t.Action = "build_ios";
    t.Command = "make";
    t.TimeoutSec = 60;
    t.Status = "queued";
    t.ApprovalState = std::move(approval);
    t.CreatedAt = kT0;
    t.UpdatedAt = kT0;
    return t;
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  json::object stateDoc() {
    auto v = parseJSON(slurp(statePath_));
    EXPECT_TRUE(v) << "state file does not parse";
    return v && v->is_object() ? v->get_object() : json::object{};
  }
  // What a restart would load: the state file with its journal replayed, as a document.
  static json::object durableDoc(const std::string& path) {
    TaskStateFile file(path);
    auto stored = file.read();
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().message);
    json::object tasks, seqs, reserved, logs;
    for (const auto& [id, s] : stored ? *stored : std::map<std::string, StoredTaskState>{}) {
      if (s.task) tasks[id] = toJSON(*s.task);
      if (s.seq) seqs[id] = *s.seq;
      if (s.reserved > s.seq.value_or(0)) reserved[id] = s.reserved;
      if (s.history) {
        json::array events;
        for (const auto& e : *s.history) events.push_back(toJSON(*e));
        logs[id] = std::move(events);
      }
    }
    json::object doc{{"tasks", tasks}, {"eventSeq", seqs}, {"eventLog", logs}};
    if (!reserved.empty()) doc["eventSeqReserved"] = reserved;
    return doc;
  }
  std::string logPath(const std::string& id) { return logRoot_ + "/tasks/" + id + ".log"; }

  std::string dir_, statePath_, logRoot_;
  std::atomic<int> tick_{0};
  std::unique_ptr<TaskStore> store_;
};

std::vector<std::int64_t> seqsOf(const std::vector<TaskEvent>& events) {
  std::vector<std::int64_t> out;
  for (const auto& e : events) out.push_back(e.Seq);
  return out;
}

TEST_F(TaskStoreTest, NumbersEventsAndKeepsTheNewest200) {
  TaskStore& store = openStore();
  ASSERT_TRUE(store.Create(makeTask("t1")));
  ASSERT_TRUE(store.UpdateStatusWithErrorCode("t1", "queued", "", "", std::nullopt));
  EXPECT_EQ(store.GetEventLog("t1").front().Seq, 1);
  for (int i = 2; i <= 250; ++i) store.PublishLog("t1", "agent-1", "line " + std::to_string(i));

  auto events = store.GetEventLog("t1");
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().Seq, 51);
  EXPECT_EQ(events.back().Seq, 250);
  EXPECT_EQ(events.back().Payload.at("line"), json::value("line 250"));

  ASSERT_TRUE(store.Flush());
  json::object doc = stateDoc();
  EXPECT_EQ(doc.at("eventSeq").at("t1"), json::value(250));
  const json::array& stored = doc.at("eventLog").at("t1").as_array();
  ASSERT_EQ(stored.size(), 200u);
  EXPECT_EQ(stored.front().at("seq"), json::value(51));
  EXPECT_EQ(stored.back().at("seq"), json::value(250));

  ASSERT_TRUE(store.PublishEvent("t1", "agent-1", "task.progress", {{"percent", 5}}));
  EXPECT_EQ(store.GetEventLog("t1").back().Seq, 251);
  EXPECT_EQ(store.GetEventLog("t1").front().Seq, 52);

  // A restarted store continues the numbering where the file left it.
  store_.reset();
  TaskStore& reopened = openStore();
  EXPECT_EQ(seqsOf(reopened.GetEventLog("t1")).front(), 52);
  reopened.PublishLog("t1", "agent-1", "after restart");
  EXPECT_EQ(reopened.GetEventLog("t1").back().Seq, 252);
}

TEST_F(TaskStoreTest, EventsCarryTheTaskProjectPathUnlessTheProducerSetIt) {
  TaskStore& store = openStore();
  ASSERT_TRUE(store.Create(makeTask("t1")));
  ASSERT_TRUE(store.PublishEvent("t1", "agent-1", "task.activity", {{"text", "x"}}));
  ASSERT_TRUE(store.PublishEvent("t1", "agent-1", "task.activity", {{"projectPath", "/other"}}));
  ASSERT_TRUE(store.PublishEvent("t1", "", "task.activity", {}));
  store.PublishLog("ghost", "agent-1", "orphan");

  auto events = store.GetEventLog("t1");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Payload.at("projectPath"), json::value("/p"));
  EXPECT_EQ(events[1].Payload.at("projectPath"), json::value("/other"));
  EXPECT_EQ(events[2].Payload, (json::object{{"projectPath", "/p"}}));
  EXPECT_EQ(events[0].AgentID, "agent-1");
  EXPECT_EQ(events[0].Timestamp, kT0);

  // An unknown task still gets its own numbered history, without a project path.
  auto ghost = store.GetEventLog("ghost");
  ASSERT_EQ(ghost.size(), 1u);
  EXPECT_EQ(ghost[0].Seq, 1);
  EXPECT_EQ(ghost[0].Payload, (json::object{{"line", "orphan"}}));
  EXPECT_FALSE(store.Get("ghost"));
  EXPECT_EQ(store.PublishEvent("ghost", "a", "task.activity", {}).error().message, "task not found");
  EXPECT_EQ(store.GetEventLog("ghost").size(), 1u);
  EXPECT_TRUE(store.GetEventLog("nobody").empty());
}

TEST_F(TaskStoreTest, StatusUpdateReplacesErrorAndExitCodeAndTheFirstEndIsFinal) {
  TaskStore& store = openStore();
  ASSERT_TRUE(store.Create(makeTask("t1")));
  tick_ = 5;
  ASSERT_TRUE(store.UpdateStatusWithErrorCode("t1", "running", "disk full", "E_DISK", 3));
  Task t = *store.Get("t1");
  EXPECT_EQ(t.Status, "running");
  EXPECT_EQ(t.Error, "disk full");
  EXPECT_EQ(t.ErrorCode, "E_DISK");
  EXPECT_EQ(t.ExitCode, 3);
  EXPECT_EQ(t.UpdatedAt, kT0 + 5s);

  tick_ = 6;
  ASSERT_TRUE(store.UpdateStatusWithErrorCode("t1", "failed", "", "", std::nullopt));
  t = *store.Get("t1");
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.Error, "");
  EXPECT_EQ(t.ErrorCode, "");
  EXPECT_FALSE(t.ExitCode);
  EXPECT_EQ(t.UpdatedAt, kT0 + 6s);

  // A finished task stays as it ended: neither a second end nor a return to work changes it.
  tick_ = 7;
  for (const char* later : {"cancelled", "running", "succeeded"}) {
    EXPECT_EQ(store.UpdateStatusWithErrorCode("t1", later, "x", "X", 9).error().message, "task is already finished")
        << later;
  }
  EXPECT_EQ(store.Get("t1")->Status, "failed");
  EXPECT_EQ(store.Get("t1")->UpdatedAt, kT0 + 6s);

  auto events = store.GetEventLog("t1");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "task.started");
  EXPECT_EQ(events[0].Payload, (json::object{{"status", "running"},
                                             {"error", "disk full"},
                                             {"errorCode", "E_DISK"},
                                             {"exitCode", 3},
                                             {"projectPath", "/p"}}));
  EXPECT_EQ(events[1].Type, "task.failed");
  EXPECT_EQ(events[1].AgentID, "agent-1");
  EXPECT_TRUE(events[1].Payload.at("exitCode").is_null());
  EXPECT_EQ(events[1].Payload.at("error"), json::value(""));

  EXPECT_EQ(store.UpdateStatusWithErrorCode("nope", "running", "", "", std::nullopt).error().message,
            "task not found");
}

TEST_F(TaskStoreTest, EndingATaskSettlesItsApprovalState) {
  struct Case {
    const char* approval;
    const char* status;
    const char* want;
    bool toolFieldsKept;
  };
  const Case cases[] = {
      {"awaiting_client", "succeeded", "completed", false},
      {"awaiting_client", "failed", "failed", false},
      {"approved", "cancelled", "cancelled", false},
      {"not_required", "succeeded", "not_required", false},
      {"", "failed", "", false},
      {"awaiting_client", "running", "awaiting_client", true},
  };
  TaskStore& store = openStore();
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "t" + std::to_string(n++);
    Task t = makeTask(id, c.approval);
    t.ApprovalRequestID = "req-1";
    t.ToolDetails = json::object{{"toolName", "Bash"}};
    t.ApprovalExpiresAt = kT0 + 300s;
    ASSERT_TRUE(store.Create(t));
    ASSERT_TRUE(store.UpdateStatusWithErrorCode(id, c.status, "", "", 0));
    t = *store.Get(id);
    EXPECT_EQ(t.ApprovalState, c.want) << c.approval << " + " << c.status;
    EXPECT_EQ(t.ApprovalRequestID.empty(), !c.toolFieldsKept) << c.approval << " + " << c.status;
    EXPECT_EQ(t.ToolDetails.has_value(), c.toolFieldsKept) << c.approval << " + " << c.status;
    EXPECT_EQ(t.ApprovalExpiresAt.has_value(), c.toolFieldsKept) << c.approval << " + " << c.status;
  }
}

TEST_F(TaskStoreTest, SetApprovalStateTrimsAndClearsThePendingToolRequest) {
  TaskStore& store = openStore();
  ASSERT_TRUE(store.Create(makeTask("t1", "not_required")));
  tick_ = 1;
  ASSERT_TRUE(store.SetToolApproval("t1", "  req-9\n", json::object{{"toolName", "Edit"}}, kT0 + 300s));
  Task t = *store.Get("t1");
  EXPECT_EQ(t.ApprovalState, "awaiting_client");
  EXPECT_EQ(t.ApprovalRequestID, "req-9");
  EXPECT_EQ(t.ApprovalExpiresAt, kT0 + 300s);
  EXPECT_EQ(*t.ToolDetails, (json::object{{"toolName", "Edit"}}));
  EXPECT_EQ(t.UpdatedAt, kT0 + 1s);

  tick_ = 2;
  ASSERT_TRUE(store.SetApprovalState("t1", "  awaiting_client \t"));
  t = *store.Get("t1");
  EXPECT_EQ(t.ApprovalState, "awaiting_client");
  EXPECT_EQ(t.ApprovalRequestID, "req-9");
  EXPECT_TRUE(t.ToolDetails);
  EXPECT_EQ(t.UpdatedAt, kT0 + 2s);

  ASSERT_TRUE(store.SetApprovalState("t1", "approved"));
  t = *store.Get("t1");
  EXPECT_EQ(t.ApprovalState, "approved");
  EXPECT_EQ(t.ApprovalRequestID, "");
  EXPECT_FALSE(t.ToolDetails);
  EXPECT_FALSE(t.ApprovalExpiresAt);

  // Setters make no events.
  EXPECT_TRUE(store.GetEventLog("t1").empty());
}

TEST_F(TaskStoreTest, SettersStoreTheirFields) {
  TaskStore& store = openStore();
  ASSERT_TRUE(store.Create(makeTask("t1")));
  ASSERT_TRUE(store.SetProposal("t1", " P-1 ", " sum ", " why ", " done ", "  diff\n", {"a", "b"}));
  ASSERT_TRUE(store.SetCommentary("t1", "  thinking \n"));
  ASSERT_TRUE(store.SetResultCommentary("t1", " all good "));
  ASSERT_TRUE(store.AppendChatChunk("t1", "Hel"));
  ASSERT_TRUE(store.AppendChatChunk("t1", "lo \n"));
  Task t = *store.Get("t1");
  EXPECT_EQ(t.ProposalID, "P-1");
  EXPECT_EQ(t.ProposalSummary, "sum");
  EXPECT_EQ(t.ProposalCommentary, "why");
  EXPECT_EQ(t.ProposalCompletion, "done");
  EXPECT_EQ(t.ProposalDiff, "  diff\n");
  EXPECT_EQ(t.ProposalFiles, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.Commentary, "thinking");
  EXPECT_EQ(t.ResultCommentary, "all good");
  EXPECT_EQ(t.ChatText, "Hello \n");

  ASSERT_TRUE(store.SetChatFinal("t1", "Final answer"));
  ASSERT_TRUE(store.SetProposal("t1", "P-2", "", "", "", "", {}));
  t = *store.Get("t1");
  EXPECT_EQ(t.ChatText, "Final answer");
  EXPECT_TRUE(t.ProposalFiles.empty());
  EXPECT_FALSE(toJSON(t).contains("proposalFiles"));
  EXPECT_TRUE(store.GetEventLog("t1").empty());

  ASSERT_TRUE(store.Flush());
  EXPECT_EQ(stateDoc().at("tasks").at("t1").at("chatText"), json::value("Final answer"));

  const std::vector<std::function<Result<>()>> onUnknown = {
      [&] { return store.SetApprovalState("x", "approved"); },
      [&] { return store.SetToolApproval("x", "r", std::nullopt, kT0); },
      [&] { return store.SetProposal("x", "p", "", "", "", "", {}); },
      [&] { return store.SetCommentary("x", "c"); },
      [&] { return store.SetResultCommentary("x", "c"); },
      [&] { return store.AppendChatChunk("x", "c"); },
      [&] { return store.SetChatFinal("x", "c"); },
      [&] { return store.PublishAgentEvent("x", "a", "task.chat.chunk", {{"chunk", "c"}}); },
  };
  for (const auto& call : onUnknown) {
    auto r = call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "task not found");
  }
  EXPECT_FALSE(store.Get("x"));
}

TEST_F(TaskStoreTest, CreateRefusesAKnownIdAndIsOnDiskWhenItReturns) {
  TaskStore& store = openStore();
  ASSERT_TRUE(store.Create(makeTask("t1")));
  // No Flush: Create itself waits for the write.
  EXPECT_EQ(stateDoc().at("tasks").at("t1").at("command"), json::value("make"));

  Task again = makeTask("t1");
  again.Command = "other";
  auto r = store.Create(again);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "task already exists: t1");
  EXPECT_EQ(store.Get("t1")->Command, "make");
  EXPECT_EQ(store.List().size(), 1u);
}

TEST_F(TaskStoreTest, StateFileText) {
  TaskStore& store = openStore();
  ASSERT_TRUE(store.Create(makeTask("t-1")));
  ASSERT_TRUE(store.UpdateStatusWithErrorCode("t-1", "queued", "", "", std::nullopt));
  store.PublishLog("ghost", "agent-2", "hi <b>");
  ASSERT_TRUE(store.Flush());

  EXPECT_EQ(slurp(statePath_), R"({
  "tasks": {
    "t-1": {
      "taskId": "t-1",
      "hostId": "host",
      "agentId": "agent-1",
      "projectPath": "/p",
      "action": "build_ios",
      "command": "make",
      "timeoutSec": 60,
      "status": "queued",
      "createdAt": "2026-07-19T21:40:29.5Z",
      "updatedAt": "2026-07-19T21:40:29.5Z"
    }
  },
  "eventSeq": {
    "ghost": 1,
    "t-1": 1
  },
  "eventLog": {
    "ghost": [
      {
        "type": "task.log",
        "taskId": "ghost",
        "agentId": "agent-2",
        "timestamp": "2026-07-19T21:40:29.5Z",
        "seq": 1,
        "payload": {
          "line": "hi \u003cb\u003e"
        }
      }
    ],
    "t-1": [
      {
        "type": "task.queued",
        "taskId": "t-1",
        "agentId": "agent-1",
        "timestamp": "2026-07-19T21:40:29.5Z",
        "seq": 1,
        "payload": {
          "error": "",
          "errorCode": "",
          "exitCode": null,
          "projectPath": "/p",
          "status": "queued"
        }
      }
    ]
  }
})");
  struct stat st {};
  ASSERT_EQ(::stat(statePath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(statePath_ + ".tmp"));
}

TEST_F(TaskStoreTest, StateFileIsTheWholeDocumentAfterManyPiecewiseChanges) {
  TaskStore& store = openStore();
  // Spread changes over several writes; the file must always equal a fresh encoding of the
  // store's whole state, whatever was cached in between.
  for (int i = 0; i < 12; ++i) {
    std::string id = "t" + std::to_string(i % 5);
    if (!store.Get(id)) {
      ASSERT_TRUE(store.Create(makeTask(id)));
    }
    for (int k = 0; k < 90; ++k) store.PublishLog(id, "a", "l" + std::to_string(k));
    ASSERT_TRUE(store.SetCommentary(id, "round " + std::to_string(i)));
    if (i % 3 == 0) {
      ASSERT_TRUE(store.Flush());
    }
  }
  store.PublishLog("zz-orphan", "a", "x");
  // Text that needs escaping, nested maps and other kinds of values.
  ASSERT_TRUE(store.PublishEvent(
      "t1", "agent <1>", "task.activity",
      {{"quote", "say \"hi\""},
       {"backslash", "C:\\dir"},
       {"control", "tab\there\x01"},
       {"utf8", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
       {"separator", "a\xe2\x80\xa8" "b"},
       {"html", "x<y && y>z"},
       {"invalid", "bad \xff byte"},
       {"k\"ey", 1},
       {"plain", "nothing to escape here"},
       {"nested", json::object{{"z", 1}, {"a", json::array{json::object{{"y", 1}, {"b", 2}}, 3}}}},
       {"n", 1.5},
       {"b", true},
       {"nul", nullptr},
       {"empty", json::object{}}}));
  ASSERT_TRUE(store.Flush());

  json::object tasks, seqs, logs;
  for (const Task& t : store.List()) tasks[t.ID] = toJSON(t);
  for (std::string id : {"t0", "t1", "t2", "t3", "t4", "zz-orphan"}) {
    auto events = store.GetEventLog(id);
    seqs[id] = events.back().Seq;
    json::array arr;
    for (const auto& e : events) arr.push_back(toJSON(e));
    logs[id] = std::move(arr);
  }
  json::object doc;
  doc["tasks"] = sortedObject(tasks);
  doc["eventSeq"] = sortedObject(seqs);
  doc["eventLog"] = sortedObject(logs);
  EXPECT_EQ(slurp(statePath_), toIndentedJSON(doc));
}

TEST_F(TaskStoreTest, ReloadGivesBackTheSameState) {
  {
    TaskStore& store = openStore();
    Task t = makeTask("t1", "not_required");
    t.Kind = "ai_task";
    t.Prompt = "make it <fast> & \"safe\"";
    ASSERT_TRUE(store.Create(t));
    ASSERT_TRUE(store.Create(makeTask("t2")));
    ASSERT_TRUE(store.SetToolApproval(
        "t1", "r1", json::object{{"toolInput", json::object{{"cmd", "ls"}, {"a", 1}}}}, kT0 + 300s));
    ASSERT_TRUE(store.SetProposal("t1", "P", "s", "c", "d", "diff", {"x.txt"}));
    ASSERT_TRUE(store.UpdateStatusWithErrorCode("t2", "failed", "boom", "E", 2));
    ASSERT_TRUE(store.PublishAgentEvent("t1", "agent-1", "task.chat.chunk", {{"chunk", "hi"}, {"conversationId", "c"}}));
    ASSERT_TRUE(store.Flush());
  }
  std::string before = slurp(statePath_);
  std::vector<Task> tasks = store_->List();
  std::vector<TaskEvent> events = store_->GetEventLog("t1");
  store_.reset();

  TaskStore& reopened = openStore();
  ASSERT_EQ(reopened.List().size(), 2u);
  for (const Task& t : tasks) {
    auto loaded = reopened.Get(t.ID);
    ASSERT_TRUE(loaded) << t.ID;
    EXPECT_EQ(toJSON(*loaded), toJSON(t));
  }
  auto loadedEvents = reopened.GetEventLog("t1");
  ASSERT_EQ(loadedEvents.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(toJSON(loadedEvents[i]), toJSON(events[i]));

  // Re-encoding a loaded task after a change that is undone gives the same text.
  ASSERT_TRUE(reopened.SetCommentary("t2", "tmp"));
  ASSERT_TRUE(reopened.SetCommentary("t2", ""));
  ASSERT_TRUE(reopened.Flush());
  EXPECT_EQ(slurp(statePath_), before);
}

TEST_F(TaskStoreTest, LoadingAFileWithoutEventLogStartsWithEmptyHistories) {
  fs::create_directories(fs::path(statePath_).parent_path());
  json::object task = toJSON(makeTask("t1"));
  json::object doc{{"tasks", json::object{{"t1", task}}}, {"eventSeq", json::object{{"t1", 7}}}};
  ASSERT_TRUE(writeFileAtomic(statePath_, toIndentedJSON(doc)));

  TaskStore& store = openStore();
  ASSERT_TRUE(store.Get("t1"));
  EXPECT_TRUE(store.GetEventLog("t1").empty());
  store.PublishLog("t1", "agent-1", "next");
  EXPECT_EQ(store.GetEventLog("t1").front().Seq, 8);
  ASSERT_TRUE(store.Flush());
  EXPECT_EQ(stateDoc().at("eventLog").at("t1").as_array().size(), 1u);
}

TEST_F(TaskStoreTest, MissingFileIsAnEmptyStoreAndBadFilesFailConstruction) {
  {
    auto s = open(statePath_);
    ASSERT_TRUE(s);
    EXPECT_TRUE((*s)->List().empty());
    EXPECT_TRUE((*s)->Flush());
  }
  EXPECT_FALSE(fs::exists(statePath_));  // nothing to write yet

  const char* bad[] = {
      "{\"tasks\": {",
      "[]",
      "{\"tasks\": []}",
      "{\"tasks\": {\"t1\": {\"timeoutSec\": \"soon\"}}}",
      "{\"eventSeq\": {\"t1\": \"one\"}}",
      "{\"eventLog\": {\"t1\": [{\"timestamp\": \"not a time\"}]}}",
  };
  fs::create_directories(fs::path(statePath_).parent_path());
  for (const char* text : bad) {
    { std::ofstream(statePath_, std::ios::trunc) << text; }
    auto s = open(statePath_);
    EXPECT_FALSE(s) << text;
    EXPECT_EQ(slurp(statePath_), text);  // left untouched
  }
  // A directory where the file should be cannot be read.
  fs::remove(statePath_);
  fs::create_directories(statePath_);
  EXPECT_FALSE(open(statePath_));

  // The path is trimmed; blank means memory only.
  auto memory = open("   ");
  ASSERT_TRUE(memory);
  EXPECT_EQ((*memory)->statePath(), "");
  ASSERT_TRUE((*memory)->Create(makeTask("m1")));
  EXPECT_TRUE((*memory)->Flush());
}

TEST_F(TaskStoreTest, LoadFailsWhenALoadedTaskCannotOpenItsLog) {
  fs::create_directories(fs::path(statePath_).parent_path());
  json::object doc{{"tasks", json::object{{"t1", toJSON(makeTask("t1"))}}}};
  ASSERT_TRUE(writeFileAtomic(statePath_, toIndentedJSON(doc)));
  { std::ofstream(logRoot_) << "a file where the log directory should be"; }
  EXPECT_FALSE(open(statePath_));

  fs::remove(logRoot_);
  ASSERT_TRUE(open(statePath_));
  EXPECT_TRUE(fs::exists(logPath("t1")));
}

TEST_F(TaskStoreTest, ASlowSubscriberLosesOnlyItsOwnEvents) {
  TaskStore& store = openStore();
  ASSERT_TRUE(store.Create(makeTask("t1")));
  TaskSubscription slow = store.Subscribe("t1");
  TaskSubscription fast = store.Subscribe("t1");

  std::vector<std::int64_t> fastSeqs;
  for (int i = 0; i < 200; ++i) {
    store.PublishLog("t1", "agent-1", "line");
    while (auto e = fast.queue->tryPop()) fastSeqs.push_back(e->event->Seq);
  }
  EXPECT_EQ(slow.queue->size(), TaskStore::kSubscriberQueueSize);
  EXPECT_EQ(slow.queue->tryPop()->event->Seq, 1);
  ASSERT_EQ(fastSeqs.size(), 200u);
  EXPECT_EQ(fastSeqs.back(), 200);

  ASSERT_TRUE(store.Flush());
  json::object doc = stateDoc();
  EXPECT_EQ(doc.at("eventLog").at("t1").as_array().size(), 200u);
  EXPECT_EQ(doc.at("eventSeq").at("t1"), json::value(200));

  // Cancelling closes the queue and stops delivery; the other subscriber goes on.
  slow.cancel();
  EXPECT_TRUE(slow.queue->closed());
  std::size_t held = slow.queue->size();
  store.PublishLog("t1", "agent-1", "more");
  EXPECT_EQ(slow.queue->size(), held);
  auto next = fast.queue->popWait(1s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->event->Seq, 201);

  // Live frames reach subscribers without entering the history.
  TaskEvent beat{"task.heartbeat", "t1", "agent-1", kT0, 9999, {}};
  store.OfferLive(beat);
  auto got = fast.queue->popWait(1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->event->Type, "task.heartbeat");
  EXPECT_EQ(store.GetEventLog("t1").back().Seq, 201);
  fast.cancel();
}

TEST_F(TaskStoreTest, OnEventSeesEachStoredEventWithItsTask) {
  TaskStore& store = openStore();
  std::vector<std::pair<TaskEvent, std::optional<Task>>> seen;
  store.SetOnEvent([&](const TaskEvent& e, const std::optional<Task>& t) { seen.emplace_back(e, t); });
  ASSERT_TRUE(store.Create(makeTask("t1")));
  ASSERT_TRUE(store.UpdateStatusWithErrorCode("t1", "running", "", "", std::nullopt));
  store.PublishLog("ghost", "a", "x");
  TaskEvent beat{"task.heartbeat", "t1", "agent-1", kT0, 1, {}};
  store.OfferLive(beat);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first.Type, "task.started");
  ASSERT_TRUE(seen[0].second);
  EXPECT_EQ(seen[0].second->Status, "running");
  EXPECT_EQ(seen[1].first.TaskID, "ghost");
  EXPECT_FALSE(seen[1].second);

  // With a filter, only the wanted types are heard (and only they copy the task).
  seen.clear();
  store.SetOnEvent([&](const TaskEvent& e, const std::optional<Task>& t) { seen.emplace_back(e, t); },
                   [](std::string_view type) { return type == "task.finished"; });
  store.PublishLog("t1", "agent-1", "a line");
  ASSERT_TRUE(store.UpdateStatusWithErrorCode("t1", "succeeded", "", "", 0));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first.Type, "task.finished");
  ASSERT_TRUE(seen[0].second);
  EXPECT_EQ(seen[0].second->Status, "succeeded");
}

TEST_F(TaskStoreTest, LogFileLines) {
  TaskStore& store = openStore();
  ASSERT_TRUE(store.Create(makeTask("t1")));
  ASSERT_TRUE(store.UpdateStatusWithErrorCode("t1", "running", "", "", std::nullopt));
  store.PublishLog("t1", "agent-1", "compiling main.c");
  tick_ = 1;
  ASSERT_TRUE(store.UpdateStatusWithErrorCode("t1", "paused", "   ", "", std::nullopt));
  ASSERT_TRUE(store.UpdateStatusWithErrorCode("t1", "failed", "  exit status 2 \n", "E", 2));
  // A late end (a stopped process's exit) is written down but ends nothing again.
  EXPECT_FALSE(store.UpdateStatusWithErrorCode("t1", "cancelled", "cancelled", "", 130));
  ASSERT_TRUE(store.PublishAgentEvent("t1", "agent-1", "task.chat.chunk", {{"chunk", "Hello\n"}}));
  ASSERT_TRUE(store.PublishAgentEvent("t1", "agent-1", "task.chat.chunk", {{"chunk", "  \n"}}));
  ASSERT_TRUE(store.PublishAgentEvent("t1", "agent-1", "task.chat.chunk", {{"chunk", "two\n\n"}}));
  ASSERT_TRUE(store.PublishAgentEvent("t1", "agent-1", "task.chat.error", {{"message", "rate limited"}}));
  ASSERT_TRUE(store.PublishAgentEvent("t1", "agent-1", "task.chat.error", {{"message", ""}}));
  ASSERT_TRUE(store.PublishAgentEvent("t1", "agent-1", "task.chat.final", {{"text", "The answer\n"}}));
  ASSERT_TRUE(store.PublishAgentEvent("t1", "agent-1", "task.chat.final", {{"text", 42}}));
  // Chat lines come only from agent events.
  ASSERT_TRUE(store.PublishEvent("t1", "agent-1", "task.chat.chunk", {{"chunk", "not logged"}}));
  store.PublishLog("ghost", "agent-1", "nobody's");
  ASSERT_TRUE(store.Flush());

  EXPECT_EQ(slurp(logPath("t1")),
            "2026-07-19T21:40:29Z [status] running\n"
            "2026-07-19T21:40:29Z compiling main.c\n"
            "2026-07-19T21:40:30Z [status] paused\n"
            "2026-07-19T21:40:30Z [status] failed exitCode=2\n"
            "2026-07-19T21:40:30Z [error] exit status 2\n"
            "2026-07-19T21:40:30Z [after failed] [status] cancelled exitCode=130\n"
            "2026-07-19T21:40:30Z [after failed] [error] cancelled\n"
            "2026-07-19T21:40:30Z Hello\n"
            // A line break inside a chunk stays inside its line.
            "2026-07-19T21:40:30Z two\\n\n"
            "2026-07-19T21:40:30Z [error] rate limited\n"
            "2026-07-19T21:40:30Z [final] The answer\n");
  EXPECT_FALSE(fs::exists(logPath("ghost")));
  EXPECT_EQ(store.GetEventLog("ghost").size(), 1u);
}

// The agent sends each chat delta as a chunk and again as a log line; phones get both
// events, the log file holds the text once. A log line that merely matches an older chunk is
// still written.
TEST_F(TaskStoreTest, AChatChunkAndItsLogEchoAreWrittenOnce) {
  TaskStore& store = openStore();
  ASSERT_TRUE(store.Create(makeTask("t1")));
  for (const char* delta : {"Hello\n", "world"}) {
    ASSERT_TRUE(store.PublishAgentEvent("t1", "agent-1", "task.chat.chunk", {{"chunk", delta}}));
    store.PublishLog("t1", "agent-1", delta);
  }
  store.PublishLog("t1", "agent-1", "stderr: warning");
  store.PublishLog("t1", "agent-1", "world");
  ASSERT_TRUE(store.Flush());

  EXPECT_EQ(slurp(logPath("t1")),
            "2026-07-19T21:40:29Z Hello\n"
            "2026-07-19T21:40:29Z world\n"
            "2026-07-19T21:40:29Z stderr: warning\n"
            "2026-07-19T21:40:29Z world\n");
  std::vector<std::string> types;
  for (const auto& e : store.GetEventLog("t1")) types.push_back(e.Type);
  EXPECT_EQ(types, (std::vector<std::string>{"task.chat.chunk", "task.log", "task.chat.chunk", "task.log",
                                             "task.log", "task.log"}));
}

TEST_F(TaskStoreTest, CreateThatCannotOpenItsLogLeavesNothing) {
  // Both forms: the one that waits, and the one that answers a callback once durable.
  for (bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "waiting Create" : "Create with a callback");
    logRoot_ = dir_ + (waits ? "/logs-a" : "/logs-b");
    statePath_ = dir_ + (waits ? "/state-a/tasks.json" : "/state-b/tasks.json");
    auto create = [waits](TaskStore& s, Task t) -> Result<> {
      if (waits) return s.Create(std::move(t));
      auto answer = std::make_shared<std::promise<Result<>>>();
      auto future = answer->get_future();
      s.Create(std::move(t), [answer](const Result<>& r) { answer->set_value(r); });
      if (future.wait_for(10s) != std::future_status::ready) return fail("no answer");
      return future.get();
    };
    { std::ofstream(logRoot_) << "a file where the log directory should be"; }
    TaskStore& store = openStore();
    auto r = create(store, makeTask("t1"));
    ASSERT_FALSE(r);
    EXPECT_FALSE(store.Get("t1"));
    EXPECT_TRUE(store.List().empty());
    EXPECT_TRUE(store.GetEventLog("t1").empty());
    EXPECT_EQ(store.SetCommentary("t1", "x").error().message, "task not found");
    ASSERT_TRUE(store.Flush());
    if (fs::exists(statePath_)) {
      EXPECT_TRUE(stateDoc().at("tasks").as_object().empty());
    }

    // Once the directory can be made the same id is accepted, and is on disk when answered.
    fs::remove(logRoot_);
    ASSERT_TRUE(create(store, makeTask("t1")));
    EXPECT_TRUE(fs::exists(logPath("t1")));
    EXPECT_TRUE(durableDoc(statePath_).at("tasks").as_object().contains("t1"));
    EXPECT_EQ(create(store, makeTask("t1")).error().message, "task already exists: t1");
    store_.reset();
  }
}

TEST_F(TaskStoreTest, ManyMoreTasksThanOpenLogFiles) {
  TaskStoreOptions o = options();
  o.maxOpenLogFiles = 3;
  auto s = TaskStore::NewPersistentTaskStore(statePath_, o);
  ASSERT_TRUE(s);
  TaskStore& store = **s;
  const int tasks = 10;
  for (int i = 0; i < tasks; ++i) ASSERT_TRUE(store.Create(makeTask("t" + std::to_string(i))));
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < tasks; ++i) {
      store.PublishLog("t" + std::to_string(i), "a", "line " + std::to_string(round));
    }
    ASSERT_TRUE(store.Flush());
    EXPECT_LE(store.openLogFiles(), 3u);
  }
  for (int i = 0; i < tasks; ++i) {
    EXPECT_EQ(slurp(logPath("t" + std::to_string(i))),
              "2026-07-19T21:40:29Z line 0\n2026-07-19T21:40:29Z line 1\n"
              "2026-07-19T21:40:29Z line 2\n2026-07-19T21:40:29Z line 3\n"
              "2026-07-19T21:40:29Z line 4\n")
        << i;
  }
  store.Close();
  EXPECT_EQ(store.openLogFiles(), 0u);
}

// Every subscriber gets the same encoded text of an event, and it is the event's JSON.
TEST_F(TaskStoreTest, SubscribersShareOneEncodingOfEachEvent) {
  TaskStore& store = openStore();
  ASSERT_TRUE(store.Create(makeTask("t1")));
  TaskSubscription a = store.Subscribe("t1");
  TaskSubscription b = store.Subscribe("t1");
  store.PublishLog("t1", "agent-1", "say \"hi\" <b>");
  ASSERT_TRUE(store.PublishEvent("t1", "agent-1", "task.progress", {{"phase", "build"}, {"percent", 50}}));
  store.OfferLive(TaskEvent{"task.heartbeat", "t1", "agent-1", kT0, 9999, {}});
  for (const char* type : {"task.log", "task.progress", "task.heartbeat"}) {
    auto x = a.queue->popWait(1s);
    auto y = b.queue->popWait(1s);
    ASSERT_TRUE(x && y) << type;
    EXPECT_EQ(x->event->Type, type);
    EXPECT_EQ(x->frame, y->frame) << type;
    EXPECT_EQ(*x->frame, tarn::toJSON(json::value(toJSON(*x->event)))) << type;
  }
  a.cancel();
  b.cancel();
}

TEST_F(TaskStoreTest, ConcurrentPublishersKeepLogAndHistoryInTheSameOrder) {
  TaskStore& store = openStore();
  ASSERT_TRUE(store.Create(makeTask("t1")));
  TaskSubscription sub = store.Subscribe("t1");
  const int threads = 4, perThread = 50;  // 200: the whole history is retained
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < perThread; ++i) {
        store.PublishLog("t1", "a", fmt::format("w{}-{}", w, i));
      }
    });
  }
  for (auto& t : workers) t.join();
  ASSERT_TRUE(store.Flush());

  auto events = store.GetEventLog("t1");
  ASSERT_EQ(events.size(), 200u);
  std::string expected;
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Seq, static_cast<std::int64_t>(i + 1));
    expected += "2026-07-19T21:40:29Z " + std::string(events[i].Payload.at("line").as_string()) + "\n";
  }
  EXPECT_EQ(slurp(logPath("t1")), expected);
  EXPECT_EQ(stateDoc().at("eventSeq").at("t1"), json::value(200));
  // Each publisher's own events are in its order.
  for (int w = 0; w < threads; ++w) {
    int last = -1;
    for (const auto& e : events) {
      std::string line(e.Payload.at("line").as_string());
      if (line.rfind(fmt::format("w{}-", w), 0) != 0) continue;
      int i = std::stoi(line.substr(line.find('-') + 1));
      EXPECT_EQ(i, last + 1);
      last = i;
    }
  }
  sub.cancel();
}

TEST_F(TaskStoreTest, ChangesReachTheFileWithoutAFlush) {
  TaskStore& store = openStore();
  ASSERT_TRUE(store.Create(makeTask("t1")));
  store.PublishLog("t1", "a", "eventually");
  ASSERT_TRUE(store.SetCommentary("t1", "written by the writer"));
  // Wait for the writer on its own, bounded.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool seen = false;
  json::object doc;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    doc = durableDoc(statePath_);
    const json::value* c = doc.at("tasks").as_object().contains("t1")
                               ? doc.at("tasks").at("t1").as_object().if_contains("commentary")
                               : nullptr;
    seen = c != nullptr && *c == json::value("written by the writer");
    if (!seen) std::this_thread::yield();
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(doc.at("eventSeq").at("t1"), json::value(1));
}

TEST_F(TaskStoreTest, PersistFailuresAreReturnedAndHealedOnceTheDiskIsBack) {
  TaskStore& store = openStore();
  // Block the state file's directory with a plain file.
  std::string blocked = fs::path(statePath_).parent_path();
  { std::ofstream(blocked) << "x"; }

  auto created = store.Create(makeTask("t1"));
  ASSERT_FALSE(created);
  EXPECT_TRUE(store.Get("t1"));  // kept in memory
  EXPECT_FALSE(store.SetCommentary("t1", "still failing"));
  EXPECT_EQ(store.Get("t1")->Commentary, "still failing");
  EXPECT_TRUE(store.UpdateStatusWithErrorCode("t1", "running", "", "", std::nullopt));  // publishing ignores it
  EXPECT_FALSE(store.Flush());

  fs::remove(blocked);
  // The next change writes everything, including what failed before.
  store.PublishLog("t1", "a", "disk is back");
  ASSERT_TRUE(store.Flush());
  EXPECT_TRUE(store.SetCommentary("t1", "fine again"));
  ASSERT_TRUE(store.Flush());
  auto doc = parseJSON(slurp(statePath_));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->at("tasks").at("t1").at("commentary"), json::value("fine again"));
  EXPECT_EQ(doc->at("eventSeq").at("t1"), json::value(2));
}

TEST_F(TaskStoreTest, CloseFlushesAndRefusesNewTasks) {
  TaskStore& store = openStore();
  ASSERT_TRUE(store.Create(makeTask("t1")));
  for (int i = 0; i < 50; ++i) store.PublishLog("t1", "a", "l" + std::to_string(i));
  store.Close();
  EXPECT_EQ(stateDoc().at("eventSeq").at("t1"), json::value(50));
  std::string log = slurp(logPath("t1"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 50);
  EXPECT_FALSE(store.Create(makeTask("t2")));
  // Still usable in memory after shutdown.
  store.PublishLog("t1", "a", "late");
  EXPECT_EQ(store.GetEventLog("t1").back().Seq, 51);
  store.Close();
}

TEST_F(TaskStoreTest, CloseReturnsWhilePublishersKeepPublishing) {
  TaskStore& store = openStore();
  ASSERT_TRUE(store.Create(makeTask("t1")));
  std::atomic<bool> stop{false};
  std::atomic<int> published{0};
  std::thread publisher([&] {
    while (!stop) {
      store.PublishLog("t1", "a", "busy");
      ++published;
    }
  });
  while (published < 1000) std::this_thread::yield();
  auto closing = std::async(std::launch::async, [&] { store.Close(); });
  EXPECT_EQ(closing.wait_for(30s), std::future_status::ready);
  stop = true;
  publisher.join();
  closing.wait();
  // What the file holds is a consistent snapshot: its sequence matches its history.
  json::object doc = stateDoc();
  const json::array& events = doc.at("eventLog").at("t1").as_array();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("seq"), doc.at("eventSeq").at("t1"));
}

}  // namespace
}  // namespace tarn::server

namespace tarn::server {
namespace {

std::int64_t coveredIn(const json::object& doc, const std::string& id) {
  std::int64_t covered = 0;
  for (const char* key : {"eventSeq", "eventSeqReserved"}) {
    const json::value* map = doc.if_contains(key);
    if (map == nullptr || !map->is_object()) continue;
    const json::value* v = map->as_object().if_contains(id);
    if (v != nullptr) covered = std::max(covered, v->as_int64());
  }
  return covered;
}

TEST_F(TaskStoreTest, NumbersThatWentOutAreOnDiskBeforeACrash) {
  TaskStore& store = openStore();
  ASSERT_TRUE(store.Create(makeTask("t1")));
  TaskSubscription sub = store.Subscribe("t1");
  std::int64_t delivered = 0;
  std::string onDisk, journal;
  for (int i = 0; i < 2000; ++i) {
    store.PublishLog("t1", "a", "line");
    while (auto e = sub.queue->tryPop()) delivered = e->event->Seq;
    if (i % 40 == 0 || i == 1999) {
      // What a crash right now would leave covers every number that went out.
      onDisk = slurp(statePath_);
      journal = slurp(statePath_ + ".journal");
      ASSERT_GE(coveredIn(durableDoc(statePath_), "t1"), delivered) << "after event " << delivered;
    }
  }
  sub.cancel();

  // A coordinator restarted on those files goes on above all of them.
  std::string crashed = dir_ + "/crashed/tasks.json";
  ASSERT_TRUE(writeFileAtomic(crashed, onDisk));
  ASSERT_TRUE(writeFileAtomic(crashed + ".journal", journal));
  auto restarted = open(crashed);
  ASSERT_TRUE(restarted);
  (*restarted)->PublishLog("t1", "a", "after the crash");
  EXPECT_GT((*restarted)->GetEventLog("t1").back().Seq, delivered);
}

TEST_F(TaskStoreTest, LoadingContinuesAboveReservedNumbers) {
  fs::create_directories(fs::path(statePath_).parent_path());
  json::object doc{{"tasks", json::object{{"t1", toJSON(makeTask("t1"))}}},
                   {"eventSeq", json::object{{"t1", 7}}},
                   {"eventSeqReserved", json::object{{"t1", 300}, {"ghost", 5}}}};
  ASSERT_TRUE(writeFileAtomic(statePath_, toIndentedJSON(doc)));
  {
    TaskStore& store = openStore();
    store.PublishLog("t1", "a", "next");
    store.PublishLog("ghost", "a", "next");
    EXPECT_EQ(store.GetEventLog("t1").back().Seq, 301);
    EXPECT_EQ(store.GetEventLog("ghost").back().Seq, 6);
    // At rest the file records exactly what was handed out.
    ASSERT_TRUE(store.Flush());
    json::object flushed = stateDoc();
    EXPECT_EQ(flushed.at("eventSeq").at("t1"), json::value(301));
    EXPECT_FALSE(flushed.contains("eventSeqReserved"));
  }
  store_.reset();

  json::object bad{{"eventSeqReserved", json::object{{"t1", "many"}}}};
  ASSERT_TRUE(writeFileAtomic(statePath_, toIndentedJSON(bad)));
  EXPECT_FALSE(open(statePath_));
}

}  // namespace
}  // namespace tarn::server
