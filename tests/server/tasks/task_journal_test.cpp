// The task state journal: a crash may cut it at any byte, folding replaces it, and a journal
// left behind by an interrupted fold is recognised as already folded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/files.h"
#include "server/tasks/task_journal.h"
#include "server/tasks/task_state_file.h"
#include "server/tasks/task_store.h"

namespace tarn::server {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Task makeTask(std::string id) {
  Task t;
  t.ID = std::move(id);
  t.AgentID = "agent-1";
  t.ProjectPath = "/p";
  t.Action = "build_ios";
  t.Status = "queued";
  t.CreatedAt = nowUTC();
  t.UpdatedAt = t.CreatedAt;
  return t;
}

class TaskJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/task-journal-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    statePath_ = dir_ + "/live/tasks.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  Result<std::unique_ptr<TaskStore>> open(const std::string& path, std::uint64_t foldBytes = 1 << 30) {
    TaskStoreOptions o;
    o.logRoot = dir_ + "/logs";
    o.journalFoldBytes = foldBytes;
    return TaskStore::NewPersistentTaskStore(path, o);
  }
  // The two files as a crash would leave them, in a folder of their own.
  std::string place(const std::string& name, std::string_view state, std::string_view journal) {
    std::string path = dir_ + "/" + name + "/tasks.json";
    EXPECT_TRUE(writeFileAtomic(path, state));
    EXPECT_TRUE(writeFileAtomic(path + ".journal", journal));
    return path;
  }

  std::string dir_, statePath_;
};

// What one round of work leaves: a task with three log lines, a commentary and a status.
constexpr int kLinesPerTask = 3;

TEST_F(TaskJournalTest, AJournalCutAtAnyByteLoadsEveryAcknowledgedChange) {
  constexpr int kTasks = 5;
  std::vector<std::uint64_t> acked;  // journal size once task i's Create returned
  std::string state, journal;
  {
    auto store = open(statePath_);
    ASSERT_TRUE(store);
    TaskStore& s = **store;
    for (int i = 0; i < kTasks; ++i) {
      const std::string id = fmt::format("t{}", i);
      // Create returns once the task, and every change made before it, is durable.
      ASSERT_TRUE(s.Create(makeTask(id)));
      acked.push_back(fs::file_size(statePath_ + ".journal"));
      for (int j = 0; j < kLinesPerTask; ++j) s.PublishLog(id, "agent-1", fmt::format("{} line {}", id, j));
      ASSERT_TRUE(s.SetCommentary(id, "commentary of " + id));
      ASSERT_TRUE(s.UpdateStatusWithErrorCode(id, "succeeded", "", "", 0));
    }
    ASSERT_TRUE(s.Create(makeTask("last")));
    acked.push_back(fs::file_size(statePath_ + ".journal"));
    // The process dies here: what is on disk is all there is.
    state = slurp(statePath_);
    journal = slurp(statePath_ + ".journal");
  }
  ASSERT_EQ(journal.size(), acked.back());
  ASSERT_GT(journal.size(), acked.front());

  const std::string cut = place("cut", state, "");
  for (std::size_t at = 0; at <= journal.size(); ++at) {
    SCOPED_TRACE(fmt::format("journal cut after {} of {} bytes", at, journal.size()));
    ASSERT_TRUE(writeFileAtomic(cut + ".journal", std::string_view(journal).substr(0, at)));
    TaskStateFile file(cut);
    auto loaded = file.read();
    ASSERT_TRUE(loaded) << loaded.error().message;
    // Task k's Create was acknowledged at acked[k]: it and all work on earlier tasks is there.
    int k = -1;
    while (k + 1 < static_cast<int>(acked.size()) && acked[k + 1] <= at) ++k;
    for (int i = 0; i < kTasks; ++i) {
      const std::string id = fmt::format("t{}", i);
      auto it = loaded->find(id);
      if (i > k) {
        // Not acknowledged; never present in part (a record is whole or absent).
        if (it == loaded->end()) continue;
      }
      ASSERT_NE(it, loaded->end()) << id;
      const StoredTaskState& t = it->second;
      ASSERT_TRUE(t.task);
      const bool finished = i < k;
      if (finished) {
        EXPECT_EQ(t.task->Status, "succeeded") << id;
        EXPECT_EQ(t.task->Commentary, "commentary of " + id) << id;
      }
      // Whatever part of the work is there is a prefix of it, numbered without gaps.
      const std::size_t events = t.history ? t.history->size() : 0;
      if (finished) {
        EXPECT_EQ(events, static_cast<std::size_t>(kLinesPerTask + 1)) << id;
      }
      for (std::size_t e = 0; e < events; ++e) {
        EXPECT_EQ((*t.history)[e]->Seq, static_cast<std::int64_t>(e + 1)) << id;
        if (e < kLinesPerTask) {
          EXPECT_EQ((*t.history)[e]->Payload.at("line"), json::value(fmt::format("{} line {}", id, e))) << id;
        }
      }
      EXPECT_GE(t.seq.value_or(0), static_cast<std::int64_t>(events)) << id;
    }
    EXPECT_EQ(loaded->contains("last"), at == journal.size());
  }

  // A store opened on a torn journal cuts the tail off and goes on after the last whole record.
  const std::size_t torn = acked[2] + (acked[3] - acked[2]) / 2;
  ASSERT_TRUE(writeFileAtomic(cut + ".journal", std::string_view(journal).substr(0, torn)));
  {
    auto store = open(cut);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Create(makeTask("after")));
    (*store)->PublishLog("t1", "agent-1", "after the crash");
    ASSERT_TRUE((*store)->Create(makeTask("after-2")));
    state = slurp(cut);
    journal = slurp(cut + ".journal");
  }
  auto reloaded = TaskStateFile(place("again", state, journal)).read();
  ASSERT_TRUE(reloaded) << reloaded.error().message;
  EXPECT_TRUE(reloaded->contains("after"));
  EXPECT_TRUE(reloaded->contains("after-2"));
  EXPECT_EQ(reloaded->at("t1").history->back()->Payload.at("line"), json::value("after the crash"));
}

TEST_F(TaskJournalTest, FoldingKeepsTheFileWholeAndAStaleJournalIsIgnored) {
  auto store = open(statePath_, 4096);  // fold often
  ASSERT_TRUE(store);
  TaskStore& s = **store;
  ASSERT_TRUE(s.Create(makeTask("t1")));
  std::string olderState, olderJournal;
  for (int i = 0; i < 400; ++i) {
    s.PublishLog("t1", "agent-1", fmt::format("line {}", i));
    if (i % 20 == 19) {
      ASSERT_TRUE(s.Create(makeTask(fmt::format("c{}", i))));
      std::string journal = slurp(statePath_ + ".journal");
      if (olderJournal.empty() && journal.size() > 2048) {
        olderState = slurp(statePath_);
        olderJournal = std::move(journal);
      }
    }
  }
  ASSERT_TRUE(s.Create(makeTask("end")));
  const std::string state = slurp(statePath_);
  const std::string journal = slurp(statePath_ + ".journal");
  ASSERT_FALSE(olderJournal.empty());
  ASSERT_NE(state, olderState) << "the journal was never folded";

  // The state file alone is a whole document, older than the journal at most.
  auto doc = parseJSON(state);
  ASSERT_TRUE(doc && doc->is_object());
  EXPECT_TRUE(doc->as_object().at("tasks").as_object().contains("t1"));

  // Together they hold everything.
  auto all = TaskStateFile(place("all", state, journal)).read();
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_TRUE(all->contains("end"));
  EXPECT_EQ(all->at("t1").history->size(), TaskStore::kEventLimit);
  EXPECT_EQ(all->at("t1").history->back()->Payload.at("line"), json::value("line 399"));

  // A fold that crashed after renaming the new file leaves the journal of the old one beside
  // it: replaying that over the newer file would rewind it, so it is ignored.
  auto stale = TaskStateFile(place("stale", state, olderJournal)).read();
  ASSERT_TRUE(stale) << stale.error().message;
  auto plain = TaskStateFile(place("plain", state, "")).read();
  ASSERT_TRUE(plain);
  ASSERT_EQ(stale->size(), plain->size());
  EXPECT_EQ(stale->at("t1").history->back()->Seq, plain->at("t1").history->back()->Seq);
  EXPECT_EQ(stale->at("t1").seq, plain->at("t1").seq);

  // A rewrite that stopped after renaming the new file has its journal still under
  // ".journal.next": that one continues the file, and becomes the journal when opened.
  const std::string interrupted = place("interrupted", state, olderJournal);
  ASSERT_TRUE(writeFileAtomic(interrupted + ".journal.next", journal));
  TaskStateFile resumed(interrupted);
  auto back = resumed.read();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(back->contains("end"));
  EXPECT_EQ(back->at("t1").history->back()->Payload.at("line"), json::value("line 399"));
  resumed.openJournal();
  EXPECT_FALSE(fs::exists(interrupted + ".journal.next"));
  EXPECT_EQ(slurp(interrupted + ".journal"), journal);
}

TEST_F(TaskJournalTest, ARecordThatFailsItsChecksumEndsTheReplay) {
  TaskJournal journal(dir_ + "/j");
  StateFileHasher hasher;
  hasher.update("{}");
  const StateFileIdentity base = hasher.identity();
  ASSERT_TRUE(journal.restart(base));
  std::string batch;
  TaskJournal::frame(batch, "first");
  TaskJournal::frame(batch, "second");
  TaskJournal::frame(batch, "third");
  ASSERT_TRUE(journal.append(batch));
  journal.close();

  std::string bytes = slurp(dir_ + "/j");
  const std::size_t second = bytes.find("second");
  bytes[second] = 'S';  // a flipped byte in the middle record
  ASSERT_TRUE(writeFileAtomic(dir_ + "/j", bytes));
  auto read = journal.read(base);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->continuesBase);
  EXPECT_EQ(read->records, std::vector<std::string>{"first"});
  EXPECT_EQ(read->validBytes, second - 8);

  // Another file's journal has nothing for this one.
  StateFileHasher other;
  other.update("{ }");
  auto foreign = journal.read(other.identity());
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(foreign->continuesBase);
  EXPECT_TRUE(foreign->records.empty());
}

// Large files are read on two threads: the result is the same as the plain reading, also
// for files laid out in ways the quick scan does not expect.
TEST_F(TaskJournalTest, ReadingOnTwoThreadsGivesWhatThePlainReadingGives) {
  {
    auto store = open(statePath_);
    ASSERT_TRUE(store);
    for (int i = 0; i < 80; ++i) {
      const std::string id = fmt::format("t{}", i);
      ASSERT_TRUE((*store)->Create(makeTask(id)));
      for (int j = 0; j < 5; ++j) {
        (*store)->PublishLog(id, "agent-1", fmt::format("line {} \\\" \\ \"quoted\" {{[", j));
      }
    }
    (*store)->PublishLog("no-task", "agent-1", "a log without a task");
    ASSERT_TRUE((*store)->SetCommentary("t3", "with \"quotes\" and \\"));
  }
  const std::string written = slurp(statePath_);
  auto shuffled = parseJSON(written);
  ASSERT_TRUE(shuffled);
  json::object& log = shuffled->as_object()["eventLog"].as_object();
  log["t\\escaped"] = json::array{};  // a key the scan leaves to the plain reading
  const std::string variants[] = {
      written,
      tarn::toJSON(*shuffled),  // compact, keys in another order
      written.substr(0, written.size() - 1) + ", \"eventLog\": {}}",  // a repeated key
      "{\"tasks\": {}, \"eventLog\": {\"a\": [1]}}",  // an event that does not decode
  };
  for (const std::string& text : variants) {
    SCOPED_TRACE(text.substr(0, 80));
    const std::string path = place("variant", text, "");
    auto twoThreads = TaskStateFile(path, TaskStateFile::kMinFoldBytes, 0).read();
    auto plain = TaskStateFile(path, TaskStateFile::kMinFoldBytes, UINT64_MAX).read();
    ASSERT_EQ(twoThreads.has_value(), plain.has_value());
    if (!plain) {
      EXPECT_EQ(twoThreads.error().message, plain.error().message);
      continue;
    }
    ASSERT_EQ(twoThreads->size(), plain->size());
    for (const auto& [id, want] : *plain) {
      ASSERT_TRUE(twoThreads->contains(id)) << id;
      const StoredTaskState& got = twoThreads->at(id);
      EXPECT_EQ(got.task.has_value(), want.task.has_value()) << id;
      if (want.task) {
        EXPECT_EQ(toJSON(*got.task), toJSON(*want.task)) << id;
      }
      EXPECT_EQ(got.seq, want.seq) << id;
      ASSERT_EQ(got.history.has_value(), want.history.has_value()) << id;
      if (!want.history) continue;
      ASSERT_EQ(got.history->size(), want.history->size()) << id;
      for (std::size_t i = 0; i < want.history->size(); ++i) {
        EXPECT_EQ(toJSON(*(*got.history)[i]), toJSON(*(*want.history)[i])) << id;
      }
    }
  }
}

}  // namespace
}  // namespace tarn::server

namespace tarn::server {
namespace {

// A crash while appending may leave the file longer than what was written, the rest zeros
// (the size reached the disk, the data did not). Zeros are no record: the replay ends there,
// and a store opened on such a journal goes on after the last whole record.
TEST_F(TaskJournalTest, AZeroFilledTailEndsTheReplay) {
  std::string state, journal;
  {
    auto store = open(statePath_);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Create(makeTask("t1")));
    (*store)->PublishLog("t1", "agent-1", "before the crash");
    ASSERT_TRUE((*store)->Create(makeTask("t2")));
    state = slurp(statePath_);
    journal = slurp(statePath_ + ".journal");
  }
  for (std::size_t zeros : {std::size_t{8}, std::size_t{13}, std::size_t{4096}}) {
    SCOPED_TRACE(fmt::format("{} zero bytes after the last record", zeros));
    const std::string path = place(fmt::format("zeros{}", zeros), state, journal + std::string(zeros, '\0'));
    auto loaded = TaskStateFile(path).read();
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(loaded->contains("t2"));
    ASSERT_TRUE(loaded->contains("t1") && loaded->at("t1").history);
    EXPECT_EQ(loaded->at("t1").history->back()->Payload.at("line"), json::value("before the crash"));

    auto store = open(path);
    ASSERT_TRUE(store) << store.error().message;
    (*store)->PublishLog("t1", "agent-1", "after the crash");
    ASSERT_TRUE((*store)->Create(makeTask("t3")));
    auto again = TaskStateFile(place(fmt::format("again{}", zeros), slurp(path), slurp(path + ".journal"))).read();
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(again->contains("t3"));
    EXPECT_EQ(again->at("t1").history->back()->Payload.at("line"), json::value("after the crash"));
  }
}

}  // namespace
}  // namespace tarn::server

namespace tarn::server {
namespace {

// A rewrite in the background that fails (its new file, or its new journal, cannot be
// written) leaves the old pair in charge: every acknowledged change still loads, the
// journal goes on, and the rewrite is tried again and succeeds once the disk lets it.
TEST_F(TaskJournalTest, ARewriteThatFailsLosesNothingAndIsTriedAgain) {
  for (const char* blocked : {".next.tmp", ".journal.next.tmp"}) {
    SCOPED_TRACE(fmt::format("cannot write tasks.json{}", blocked));
    const std::string path = fmt::format("{}/blocked{}/tasks.json", dir_, blocked);
    const std::string blocker = path + blocked;
    ASSERT_TRUE(fs::create_directories(blocker));  // a directory where the file would go
    auto store = open(path, 4096);
    ASSERT_TRUE(store);
    TaskStore& s = **store;
    ASSERT_TRUE(s.Create(makeTask("t1")));
    const std::string first = slurp(path);
    int line = 0;
    auto work = [&](int rounds) {
      for (int i = 0; i < rounds; ++i, ++line) {
        s.PublishLog("t1", "agent-1", fmt::format("line {}", line));
        if (line % 25 == 24) {
          ASSERT_TRUE(s.Create(makeTask(fmt::format("c{}", line))));
          auto loaded = TaskStateFile(place("crash", slurp(path), slurp(path + ".journal"))).read();
          ASSERT_TRUE(loaded) << loaded.error().message;
          ASSERT_TRUE(loaded->contains(fmt::format("c{}", line)));
          EXPECT_EQ(loaded->at("t1").seq, line + 1);
          EXPECT_EQ(loaded->at("t1").history->back()->Payload.at("line"),
                    json::value(fmt::format("line {}", line)));
        }
      }
    };
    work(300);
    EXPECT_EQ(slurp(path), first) << "a rewrite got through the blocked path";

    fs::remove(blocker);
    work(300);
    EXPECT_NE(slurp(path), first) << "the rewrite was never tried again";
  }
}

}  // namespace
}  // namespace tarn::server

namespace tarn::server {
namespace {

// A message nested `depth` levels deep in all, its payload the innermost objects.
std::string nestedMessage(int depth) {
  std::string text = "{\"type\":\"task.event\",\"payload\":";
  for (int i = 2; i < depth; ++i) text += "{\"a\":";
  text += "{\"leaf\":1}";
  for (int i = 2; i < depth; ++i) text += '}';
  return text + '}';
}

// A payload as deep as the default parse accepts is stored inside a few more levels of the
// file and the journal; a restart reads it back rather than failing to load.
TEST_F(TaskJournalTest, APayloadAsDeepAsTheDefaultParseAllowsLoadsAgain) {
  auto message = parseJSON(nestedMessage(1000));
  ASSERT_TRUE(message) << message.error().message;
  ASSERT_FALSE(parseJSON(nestedMessage(1001)));  // the bound this case sits at
  const json::object payload = message->as_object().at("payload").as_object();
  {
    auto store = open(statePath_);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Create(makeTask("t1")));
    ASSERT_TRUE((*store)->PublishEvent("t1", "agent-1", "task.event", payload));
    ASSERT_TRUE((*store)->Create(makeTask("t2")));
    // As a crash leaves it: the event in the journal.
    place("journal", slurp(statePath_), slurp(statePath_ + ".journal"));
  }
  // Closed: the event folded into the file itself.
  for (const std::string& path : {dir_ + "/journal/tasks.json", statePath_}) {
    SCOPED_TRACE(path);
    auto store = open(path);
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_TRUE((*store)->Get("t2"));
    const std::vector<TaskEvent> log = (*store)->GetEventLog("t1");
    ASSERT_EQ(log.size(), 1u);
    // (The store adds the task's project path beside it.)
    EXPECT_TRUE(log[0].Payload.contains("a") && log[0].Payload.at("a") == payload.at("a"));
  }
}

}  // namespace
}  // namespace tarn::server

namespace tarn::server {
namespace {

// What a restart would load, as text two loads can be compared by.
std::string loadedSummary(const std::string& path) {
  json::object out;
  auto loaded = TaskStateFile(path).read();
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message);
  if (!loaded) return "";
  for (const auto& [id, s] : *loaded) {
    json::array events;
    if (s.history) {
      for (const auto& e : *s.history) events.push_back(toJSON(*e));
    }
    out[id] = json::object{{"task", s.task ? json::value(toJSON(*s.task)) : json::value(nullptr)},
                           {"seq", s.seq ? json::value(*s.seq) : json::value(nullptr)},
                           {"reserved", s.reserved},
                           {"events", std::move(events)}};
  }
  return toIndentedJSON(sortedObjectDeep(out));
}

// A crash before the new file of a rewrite is renamed into place leaves the old pair with the
// rewrite's files beside it (the new file under ".next", maybe its journal under
// ".journal.next"): the old pair alone says what is loaded, and opening it drops the leftovers.
TEST_F(TaskJournalTest, ACrashBeforeTheNewFileIsInPlaceLoadsTheOldPair) {
  auto store = open(statePath_, 4096);  // fold often
  ASSERT_TRUE(store);
  TaskStore& s = **store;
  ASSERT_TRUE(s.Create(makeTask("t1")));
  std::string oldState, oldJournal;
  for (int i = 0; i < 400; ++i) {
    s.PublishLog("t1", "agent-1", fmt::format("line {}", i));
    if (i % 20 == 19) {
      ASSERT_TRUE(s.Create(makeTask(fmt::format("c{}", i))));
      if (oldJournal.empty() && fs::file_size(statePath_ + ".journal") > 2048) {
        oldState = slurp(statePath_);
        oldJournal = slurp(statePath_ + ".journal");
      }
    }
  }
  ASSERT_TRUE(s.Create(makeTask("end")));
  const std::string newState = slurp(statePath_);
  const std::string newJournal = slurp(statePath_ + ".journal");
  ASSERT_FALSE(oldJournal.empty());
  ASSERT_NE(newState, oldState) << "the journal was never folded";

  const std::string want = loadedSummary(place("plain", oldState, oldJournal));
  ASSERT_NE(want.find("\"t1\""), std::string::npos);
  struct Leftover {
    const char* name;
    bool newFile, newJournal;
  };
  for (const Leftover& c : {Leftover{"next", true, false}, Leftover{"both", true, true},
                            Leftover{"journal-next", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string path = place(c.name, oldState, oldJournal);
    if (c.newFile) {
      ASSERT_TRUE(writeFileAtomic(path + ".next", newState));
    }
    if (c.newJournal) {
      ASSERT_TRUE(writeFileAtomic(path + ".journal.next", newJournal));
    }
    EXPECT_EQ(loadedSummary(path), want);
    {
      auto reopened = open(path);
      ASSERT_TRUE(reopened) << reopened.error().message;
      EXPECT_FALSE(fs::exists(path + ".journal.next"));
      ASSERT_TRUE((*reopened)->Create(makeTask("after")));
    }
    // The store went on from the old pair: all of it is still there, numbering above it.
    auto after = parseJSON(loadedSummary(path));
    auto before = parseJSON(want);
    ASSERT_TRUE(after && before);
    EXPECT_TRUE(after->as_object().contains("after"));
    EXPECT_EQ(after->as_object().size(), before->as_object().size() + 1);
    for (const auto& kv : before->as_object()) {
      SCOPED_TRACE(std::string(kv.key()));
      ASSERT_TRUE(after->as_object().contains(kv.key()));
      const json::object& was = kv.value().as_object();
      const json::object& is = after->as_object().at(kv.key()).as_object();
      EXPECT_EQ(is.at("task"), was.at("task"));
      EXPECT_EQ(is.at("events"), was.at("events"));
      const std::int64_t seq = was.at("seq").is_null() ? 0 : was.at("seq").as_int64();
      EXPECT_GE(is.at("seq").as_int64(), std::max(seq, was.at("reserved").as_int64()));
    }
  }
}

}  // namespace
}  // namespace tarn::server
