#include "server/tasks/task_state_file.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>
#include <cerrno>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"

namespace tarn::server {

namespace {

constexpr std::string_view kIndent1 = "\n  ";
constexpr std::string_view kIndent2 = "\n    ";
constexpr std::string_view kIndent3 = "\n      ";

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

bool holdsObject(const json::value& v) {
  if (v.is_object()) return true;
  if (v.is_array()) {
    for (const auto& item : v.get_array()) {
      if (holdsObject(item)) return true;
    }
  }
  return false;
}

// The same text as appendIndentedJSON(out, toJSON(e), depth), without building the
// intermediate object: events are most of the file and every one is encoded once.
class EventEncoder {
 public:
  // The event's text in a string of its own size: it is kept for as long as the event is.
  std::string encode(const TaskEvent& e, int depth) {
    scratch_.clear();
    append(scratch_, e, depth);
    return scratch_;
  }

  void append(std::string& out, const TaskEvent& e, int depth) {
    out += '{';
    field(out, "type", depth);
    string(out, e.Type, depth + 1);
    out += ',';
    field(out, "taskId", depth);
    string(out, e.TaskID, depth + 1);
    if (!e.AgentID.empty()) {
      out += ',';
      field(out, "agentId", depth);
      string(out, e.AgentID, depth + 1);
    }
    out += ',';
    field(out, "timestamp", depth);
    string(out, formatRFC3339Nano(e.Timestamp), depth + 1);
    out += ',';
    field(out, "seq", depth);
    fmt::format_int seq(e.Seq);
    out.append(seq.data(), seq.size());
    if (!e.Payload.empty()) {
      out += ',';
      field(out, "payload", depth);
      payload(out, e.Payload, depth + 1);
    }
    newline(out, depth);
    out += '}';
  }

 private:
  void field(std::string& out, std::string_view key, int depth) {
    newline(out, depth + 1);
    out += '"';
    out.append(key);  // fixed keys need no escaping
    out += "\": ";
  }
  void string(std::string& out, std::string_view s, int /*depth*/) { appendJSONString(out, s); }
  void payload(std::string& out, const json::object& o, int depth) {
    members_.clear();
    for (const auto& kv : o) members_.push_back(&kv);
    std::sort(members_.begin(), members_.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    out += '{';
    bool first = true;
    for (const auto* kv : members_) {
      if (!first) out += ',';
      first = false;
      newline(out, depth + 1);
      string(out, kv->key(), depth + 1);
      out += ": ";
      if (kv->value().is_string()) {
        string(out, kv->value().get_string(), depth + 1);
      } else if (holdsObject(kv->value())) {
        appendIndentedJSON(out, sortedDeep(kv->value()), depth + 1);
      } else {
        appendIndentedJSON(out, kv->value(), depth + 1);
      }
    }
    newline(out, depth);
    out += '}';
  }

  std::vector<const json::key_value_pair*> members_;
  std::string scratch_;
};

std::optional<std::int64_t> integerOf(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

using EventList = std::vector<std::shared_ptr<const TaskEvent>>;

// One id's retained events as the file holds them.
Result<EventList> decodeHistory(const json::value& v) {
  EventList history;
  if (v.is_null()) return history;
  if (!v.is_array()) return fail("want an array");
  history.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    auto event = taskEventFromJSON(item);
    if (!event) return std::unexpected(event.error());
    history.push_back(std::make_shared<const TaskEvent>(std::move(*event)));
  }
  return history;
}

// The state file's document into `loaded`; errors say which entry is wrong.
Result<> decodeDocument(const json::value& doc, std::map<std::string, StoredTaskState>& loaded) {
  if (doc.is_null()) return {};
  if (!doc.is_object()) return fail("want an object");
  const json::object& root = doc.get_object();

  auto section = [&](std::string_view key) -> Result<const json::object*> {
    const json::value* v = root.if_contains(key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object()) return fail(fmt::format("{}: want an object", key));
    return &v->get_object();
  };
  auto tasks = section("tasks");
  if (!tasks) return std::unexpected(tasks.error());
  auto seqs = section("eventSeq");
  if (!seqs) return std::unexpected(seqs.error());
  auto logs = section("eventLog");
  if (!logs) return std::unexpected(logs.error());
  auto reserved = section("eventSeqReserved");
  if (!reserved) return std::unexpected(reserved.error());

  if (*tasks) {
    for (const auto& kv : **tasks) {
      auto task = taskFromJSON(kv.value());
      if (!task) return fail(fmt::format("tasks[{}]: {}", std::string_view(kv.key()), task.error().message));
      loaded[std::string(kv.key())].task = std::move(*task);
    }
  }
  if (*seqs) {
    for (const auto& kv : **seqs) {
      std::optional<std::int64_t> seq = integerOf(kv.value());
      if (!seq && !kv.value().is_null()) {
        return fail(fmt::format("eventSeq[{}]: want an integer", std::string_view(kv.key())));
      }
      loaded[std::string(kv.key())].seq = seq.value_or(0);
    }
  }
  if (*reserved) {
    for (const auto& kv : **reserved) {
      std::optional<std::int64_t> ceiling = integerOf(kv.value());
      if (!ceiling) return fail(fmt::format("eventSeqReserved[{}]: want an integer", std::string_view(kv.key())));
      loaded[std::string(kv.key())].reserved = *ceiling;
    }
  }
  if (*logs) {
    for (const auto& kv : **logs) {
      auto history = decodeHistory(kv.value());
      if (!history) return fail(fmt::format("eventLog[{}]: {}", std::string_view(kv.key()), history.error().message));
      loaded[std::string(kv.key())].history = std::move(*history);
    }
  }
  return {};
}


// --- Reading a large file on two threads ---
//
// Most of a large state file is "eventLog": one array of events per task. A quick scan
// finds where each array starts and ends; the arrays are then parsed and decoded on two
// threads, and the rest of the document (with an empty "eventLog") on the calling one.
// Anything the scan does not expect sends the whole file down the plain path, which also
// gives the usual error texts.

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
  return i;
}

// Past the closing quote of the string starting at t[i]; npos when it does not end.
std::size_t skipString(std::string_view t, std::size_t i) {
  for (std::size_t at = i + 1;;) {
    const void* q = std::memchr(t.data() + at, '"', t.size() - at);
    if (q == nullptr) return std::string_view::npos;
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(q) - t.data());
    std::size_t slashes = 0;
    while (end - slashes > i && t[end - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return end + 1;
    at = end + 1;
  }
}

// Bytes the scan of a value stops at: quotes and brackets.
constexpr auto kStops = [] {
  std::array<bool, 256> stops{};
  for (unsigned char c : {'"', '{', '}', '[', ']'}) stops[c] = true;
  return stops;
}();

// Past the value starting at t[i]; npos when it does not end.
std::size_t skipValue(std::string_view t, std::size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\n' &&
           t[i] != '\r' && t[i] != '\t') {
      ++i;
    }
    return i;
  }
  int depth = 0;
  while (i < t.size()) {
    while (i < t.size() && !kStops[static_cast<unsigned char>(t[i])]) ++i;
    if (i >= t.size()) break;
    const char c = t[i];
    if (c == '"') {
      i = skipString(t, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return std::string_view::npos;
}

struct Member {
  std::string key;
  std::size_t begin = 0, end = 0;  // the value's bytes
};

struct Members {
  std::vector<Member> list;
  std::size_t end = 0;  // past the closing brace
};

// The members of the object starting at t[i], with plain keys only. `valueEnd` finds where
// a member's value ends.
template <class ValueEnd>
std::optional<Members> members(std::string_view t, std::size_t i, ValueEnd valueEnd) {
  Members out;
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = skipSpace(t, i + 1);
  if (i < t.size() && t[i] == '}') {
    out.end = i + 1;
    return out;
  }
  for (;;) {
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    const std::size_t keyEnd = skipString(t, i);
    if (keyEnd == std::string_view::npos) return std::nullopt;
    const std::string_view key = t.substr(i + 1, keyEnd - i - 2);
    if (key.find('\\') != std::string_view::npos) return std::nullopt;
    i = skipSpace(t, keyEnd);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = skipSpace(t, i + 1);
    const std::size_t end = valueEnd(key, i);
    if (end == std::string_view::npos || end == i) return std::nullopt;
    out.list.push_back(Member{std::string(key), i, end});
    i = skipSpace(t, end);
    if (i < t.size() && t[i] == ',') {
      i = skipSpace(t, i + 1);
      continue;
    }
    if (i < t.size() && t[i] == '}') {
      out.end = i + 1;
      return out;
    }
    return std::nullopt;
  }
}

// Values come in nested as deep as parseJSON allows, and the file and the journal hold them a
// few levels further in: what was written must read back.
json::parse_options storedOptions() {
  json::parse_options options;
  options.max_depth = 1100;
  return options;
}

json::value parseIn(std::string_view text, json::monotonic_resource& arena, boost::system::error_code& ec) {
  return json::parse(text, ec, &arena, storedOptions());
}

// The whole file the plain way: one document, decoded on this thread but for its events.
Result<> decodeWhole(std::string_view text, std::map<std::string, StoredTaskState>& loaded) {
  json::monotonic_resource arena;
  boost::system::error_code ec;
  const json::value doc = parseIn(text, arena, ec);
  if (ec) return fail(ec.message());
  return decodeDocument(doc, loaded);
}

// The two-thread way; nullopt when the file is not laid out as expected.
std::optional<Result<>> decodeSplit(std::string_view text, std::map<std::string, StoredTaskState>& loaded) {
  auto plain = [&](std::string_view, std::size_t at) { return skipValue(text, at); };
  // The event log's entries are found while the top level is scanned: one pass in all.
  std::optional<Members> entries;
  bool twice = false;
  auto top = members(text, skipSpace(text, 0), [&](std::string_view key, std::size_t at) {
    if (key != "eventLog") return skipValue(text, at);
    if (entries) twice = true;
    entries = members(text, at, plain);
    return entries ? entries->end : std::string_view::npos;
  });
  if (!top || !entries || twice) return std::nullopt;
  const Member* log = nullptr;
  std::set<std::string_view> keys;
  for (const Member& m : top->list) {
    if (!keys.insert(m.key).second) return std::nullopt;
    if (m.key == "eventLog") log = &m;
  }
  std::set<std::string_view> ids;
  for (const Member& m : entries->list) {
    if (!ids.insert(m.key).second) return std::nullopt;
  }

  std::vector<Result<EventList>> decoded(entries->list.size());
  std::atomic<bool> failed{false};
  auto decodeRange = [&](std::size_t from, std::size_t to) {
    // One buffer per thread for every entry's document: no memory mapped and unmapped per
    // entry, which would have the two threads wait on each other.
    std::vector<unsigned char> buffer(std::size_t{4} << 20);
    for (std::size_t i = from; i < to && !failed; ++i) {
      const Member& m = entries->list[i];
      json::monotonic_resource arena(buffer.data(), buffer.size());
      boost::system::error_code ec;
      const json::value v = parseIn(text.substr(m.begin, m.end - m.begin), arena, ec);
      decoded[i] = ec ? Result<EventList>(fail(ec.message())) : decodeHistory(v);
      if (!decoded[i]) failed = true;
    }
  };
  // Halves by bytes, so both threads get about the same work.
  std::size_t split = 0;
  if (!entries->list.empty()) {
    const std::size_t middle = (entries->list.front().begin + entries->list.back().end) / 2;
    while (split < entries->list.size() && entries->list[split].end <= middle) ++split;
  }
  std::jthread helper;  // joins on every way out
  try {
    helper = std::jthread(decodeRange, split, entries->list.size());
  } catch (const std::system_error&) {
    decodeRange(split, entries->list.size());
  }
  // Meanwhile the rest of the document, its event log left empty.
  std::string rest;
  rest.reserve(text.size() - (log->end - log->begin) + 2);
  rest.append(text.substr(0, log->begin)).append("{}").append(text.substr(log->end));
  Result<> head = decodeWhole(rest, loaded);
  decodeRange(0, split);
  if (helper.joinable()) helper.join();
  if (!head || failed) return std::nullopt;  // the plain path says what is wrong
  for (std::size_t i = 0; i < entries->list.size(); ++i) {
    loaded[entries->list[i].key].history = std::move(*decoded[i]);
  }
  return Result<>{};
}

// One journal record: the id's task (when it changed), numbers and new events, exactly as
// TaskStateFile::update took them.
Result<> replayRecord(const json::value& doc, std::map<std::string, StoredTaskState>& loaded) {
  const json::object* r = doc.if_object();
  const json::value* id = r != nullptr ? r->if_contains("id") : nullptr;
  if (id == nullptr || !id->is_string()) return fail("want an object with an id");
  const std::string key(id->get_string());
  StoredTaskState& s = loaded[key];
  if (const json::value* t = r->if_contains("task")) {
    if (t->is_null()) {
      s.task.reset();
    } else {
      auto task = taskFromJSON(*t);
      if (!task) return fail(fmt::format("task {}: {}", key, task.error().message));
      s.task = std::move(*task);
    }
  }
  const json::value* seq = r->if_contains("seq");
  s.seq = seq != nullptr ? integerOf(*seq) : std::nullopt;
  const json::value* reserved = r->if_contains("reserved");
  s.reserved = reserved != nullptr ? integerOf(*reserved).value_or(0) : 0;
  const json::value* history = r->if_contains("history");
  if (history == nullptr || history->is_null()) {
    s.history.reset();
  } else {
    const json::object* h = history->if_object();
    const json::value* events = h != nullptr ? h->if_contains("events") : nullptr;
    const json::value* retained = h != nullptr ? h->if_contains("retained") : nullptr;
    if (events == nullptr || !events->is_array() || retained == nullptr || !integerOf(*retained)) {
      return fail(fmt::format("history {}: want events and retained", key));
    }
    const json::value* reset = h->if_contains("reset");
    if (!s.history || (reset != nullptr && reset->is_bool() && reset->get_bool())) s.history.emplace();
    for (const auto& item : events->get_array()) {
      auto event = taskEventFromJSON(item);
      if (!event) return fail(fmt::format("history {}: {}", key, event.error().message));
      s.history->push_back(std::make_shared<const TaskEvent>(std::move(*event)));
    }
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(0, *integerOf(*retained)));
    if (s.history->size() > keep) {
      s.history->erase(s.history->begin(), s.history->end() - static_cast<std::ptrdiff_t>(keep));
    }
  }
  if (!s.task && !s.seq && !s.history) loaded.erase(key);
  return {};
}

}  // namespace

TaskStateFile::TaskStateFile(std::string path, std::uint64_t minFoldBytes, std::uint64_t splitBytes)
    : path_(std::move(path)), journal_(path_ + ".journal"), minFoldBytes_(minFoldBytes), splitBytes_(splitBytes) {}

TaskStateFile::~TaskStateFile() {
  if (folder_.joinable()) folder_.join();
}

Result<std::map<std::string, StoredTaskState>> TaskStateFile::read() {
  std::map<std::string, StoredTaskState> loaded;
  readIdentity_ = {};
  journalContinues_ = false;
  journalValidBytes_ = 0;
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0 || errno != ENOENT) {
    auto file = MappedFile::open(path_);
    if (!file) return std::unexpected(file.error());
    const std::string_view text = file->bytes();
    StateFileHasher hasher;
    hasher.update(text);
    readIdentity_ = hasher.identity();
    fileBytes_ = text.size();
    std::optional<Result<>> decoded;
    if (text.size() >= splitBytes_ && std::thread::hardware_concurrency() > 1) {
      decoded = decodeSplit(text, loaded);
      if (!decoded) loaded.clear();
    }
    if (!decoded) decoded = decodeWhole(text, loaded);
    if (!*decoded) return fail(fmt::format("decode {}: {}", path_, decoded->error().message));
  }
  auto journal = journal_.read(readIdentity_);
  if (!journal) return std::unexpected(journal.error());
  adoptNext_ = false;
  if (!journal->continuesBase) {
    // A rewrite that stopped after renaming the new file leaves its journal under ".next".
    auto next = TaskJournal(journal_.path() + ".next").read(readIdentity_);
    if (!next) return std::unexpected(next.error());
    if (next->continuesBase) {
      journal = std::move(next);
      adoptNext_ = true;
    }
  }
  journalContinues_ = journal->continuesBase;
  journalValidBytes_ = journal->validBytes;
  inFile_ = journal->records.empty();
  for (std::size_t i = 0; i < journal->records.size(); ++i) {
    boost::system::error_code ec;
    const json::value doc = json::parse(journal->records[i], ec, {}, storedOptions());
    Result<> replayed = ec ? Result<>(fail(ec.message())) : replayRecord(doc, loaded);
    if (!replayed) {
      return fail(fmt::format("decode {}: record {}: {}", journal_.path(), i + 1, replayed.error().message));
    }
  }
  return loaded;
}

void TaskStateFile::openJournal() {
  Result<> opened;
  if (adoptNext_) {
    opened = journal_.replaceWith(journal_.path() + ".next");
    if (opened && journal_.size() != journalValidBytes_) opened = journal_.openAt(journalValidBytes_);
  } else if (journalContinues_) {
    opened = journal_.openAt(journalValidBytes_);
  } else if (readIdentity_.size == 0) {
    return;  // no file yet: the first commit writes it and starts the journal
  } else {
    opened = journal_.restart(readIdentity_);
  }
  if (!opened) journalBroken(opened.error());
  if (!adoptNext_) ::unlink((journal_.path() + ".next").c_str());
}

void TaskStateFile::journalBroken(const Error& why) {
  if (journalBroken_) return;
  logf("task state {}: journal unavailable, the whole file is rewritten instead: {}", path_, why.message);
  journalBroken_ = true;
}

std::uint64_t TaskStateFile::appendedSeen(const std::string& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.hasHistory) return 0;
  return it->second.appended;
}

void TaskStateFile::seed(TaskStateDelta delta) { update(std::move(delta), false); }

void TaskStateFile::apply(TaskStateDelta delta) { update(std::move(delta), true); }

void TaskStateFile::update(TaskStateDelta delta, bool journal) {
  auto it = entries_.find(delta.id);
  if (it == entries_.end()) {
    it = entries_.emplace(delta.id, Entry{}).first;
    it->second.key = tarn::toJSON(json::value(json::string_view(delta.id)));
  }
  Entry& e = it->second;
  if (delta.taskChanged) {
    if (delta.task) {
      std::string text;
      appendIndentedJSON(text, toJSON(*delta.task), 2);
      e.task = std::move(text);
    } else {
      e.task.reset();
    }
  }
  e.seq = delta.seq;
  e.reserved = delta.reserved;
  bool reset = false;
  if (!delta.hasHistory) {
    e.hasHistory = false;
    e.appended = 0;
    e.events.clear();
  } else {
    reset = !e.hasHistory || delta.appended < e.appended;
    if (reset) e.events.clear();
    e.hasHistory = true;
    e.appended = delta.appended;
    for (auto& event : delta.newEvents) e.events.push_back(Entry::Event{std::move(event), {}});
    while (e.events.size() > delta.retained) e.events.pop_front();
  }
  if (journal) {
    record(e, delta, reset);
    inFile_ = false;
  }
  if (!e.task && !e.seq && !e.hasHistory) entries_.erase(it);
}

void TaskStateFile::record(const Entry& e, const TaskStateDelta& delta, bool reset) {
  std::string r;
  r.reserve(256);
  r += "{\"id\":";
  r += e.key;
  if (delta.taskChanged) {
    r += ",\"task\":";
    r += e.task ? std::string_view(*e.task) : std::string_view("null");
  }
  r += ",\"seq\":";
  r += e.seq ? fmt::format_int(*e.seq).str() : std::string("null");
  r += ",\"reserved\":";
  r += fmt::format_int(e.reserved).str();
  r += ",\"history\":";
  if (!e.hasHistory) {
    r += "null";
  } else {
    r += reset ? "{\"reset\":true" : "{\"reset\":false";
    r += ",\"retained\":";
    r += fmt::format_int(delta.retained).str();
    r += ",\"events\":[";
    // The newest events, encoded as the file will hold them.
    EventEncoder encoder;
    const std::size_t fresh = std::min(delta.newEvents.size(), e.events.size());
    bool first = true;
    for (auto it = e.events.end() - static_cast<std::ptrdiff_t>(fresh); it != e.events.end(); ++it) {
      if (!first) r += ',';
      first = false;
      it->text = encoder.encode(*it->event, 3);
      r += it->text;
    }
    r += "]}";
  }
  r += '}';
  TaskJournal::frame(pending_, r);
}

Result<> TaskStateFile::commit() {
  if (!journal_.isOpen()) return fold();
  if (!pending_.empty()) {
    Result<> appended = journal_.append(pending_);
    if (!appended) {
      if (journal_.isOpen()) return appended;  // the same records go again next time
      journalBroken(appended.error());
      return fold();
    }
    if (folding_) sinceFold_ += pending_;
    pending_.clear();
  }
  if (folding_) {
    if (folded_.load(std::memory_order_acquire)) finishFold();
  } else if (journal_.size() > std::max({minFoldBytes_, fileBytes_, foldAfter_})) {
    startFold();
  }
  return {};
}

void TaskStateFile::startFold() {
  // Rendering reads the cache, so it happens here; writing and syncing go to the thread.
  std::string text = render();
  StateFileHasher hasher;
  hasher.update(text);
  foldIdentity_ = hasher.identity();
  sinceFold_.clear();
  folding_ = true;
  folded_.store(false);
  folder_ = std::thread([this, text = std::move(text)]() mutable {
    AtomicFileWriter writer(path_ + ".next");
    Result<> written = writer.open();
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    for (std::size_t at = 0; written && at < text.size(); at += kPiece) {
      writer.write(std::string_view(text).substr(at, kPiece));
    }
    if (written) written = writer.commit();
    std::string().swap(text);
    foldOutcome_ = std::move(written);
    folded_.store(true, std::memory_order_release);
  });
}

void TaskStateFile::finishFold() {
  folder_.join();
  folding_ = false;
  const std::string nextFile = path_ + ".next";
  const std::string nextJournal = journal_.path() + ".next";
  // First the new file's journal, then the file, then the journal into place: a crash in
  // between leaves either the old pair or the new file with ".journal.next".
  Result<> done = foldOutcome_;
  if (done) done = writeFileAtomic(nextJournal, TaskJournal::header(foldIdentity_) + sinceFold_);
  if (done) done = renameDurably(nextFile, path_);
  sinceFold_.clear();
  if (!done) {
    logf("task state {}: rewriting the file failed, the journal goes on: {}", path_, done.error().message);
    ::unlink(nextFile.c_str());
    ::unlink(nextJournal.c_str());
    foldAfter_ = journal_.size() + std::max(minFoldBytes_, fileBytes_);
    return;
  }
  fileBytes_ = foldIdentity_.size;
  foldAfter_ = 0;
  if (auto r = journal_.replaceWith(nextJournal); !r) journalBroken(r.error());
}

void TaskStateFile::abandonFold() {
  if (!folding_) return;
  folder_.join();
  folding_ = false;
  sinceFold_.clear();
  ::unlink((path_ + ".next").c_str());
}

Result<> TaskStateFile::fold() {
  abandonFold();
  if (inFile_ && pending_.empty()) return {};
  AtomicFileWriter writer(path_);
  if (auto r = writer.open(); !r) return r;
  StateFileHasher hasher;
  auto sink = [&](std::string_view piece) {
    writer.write(piece);
    hasher.update(piece);
  };
  emit(sink);
  if (auto r = writer.commit(); !r) return r;
  // The file holds every change now; a journal that names the old file is ignored.
  pending_.clear();
  inFile_ = true;
  const StateFileIdentity written = hasher.identity();
  fileBytes_ = written.size;
  foldAfter_ = 0;
  ::unlink((journal_.path() + ".next").c_str());
  if (auto r = journal_.restart(written); !r) {
    journalBroken(r.error());
  } else {
    journalBroken_ = false;
  }
  return {};
}

template <class Sink>
void TaskStateFile::emit(Sink& sink) const {
  EventEncoder encoder;
  sink("{");
  sink(kIndent1);
  sink("\"tasks\": {");
  bool any = false;
  for (const auto& [id, e] : entries_) {
    if (!e.task) continue;
    sink(any ? "," : "");
    sink(kIndent2);
    sink(e.key);
    sink(": ");
    sink(*e.task);
    any = true;
  }
  if (any) sink(kIndent1);
  sink("},");

  sink(kIndent1);
  sink("\"eventSeq\": {");
  any = false;
  for (const auto& [id, e] : entries_) {
    if (!e.seq) continue;
    sink(any ? "," : "");
    sink(kIndent2);
    sink(e.key);
    sink(": ");
    sink(fmt::format_int(*e.seq).str());
    any = true;
  }
  if (any) sink(kIndent1);
  sink("},");

  sink(kIndent1);
  sink("\"eventLog\": {");
  any = false;
  for (const auto& [id, e] : entries_) {
    if (!e.hasHistory) continue;
    sink(any ? "," : "");
    sink(kIndent2);
    sink(e.key);
    sink(": [");
    bool first = true;
    for (const auto& event : e.events) {
      sink(first ? "" : ",");
      sink(kIndent3);
      if (event.text.empty()) event.text = encoder.encode(*event.event, 3);
      sink(event.text);
      first = false;
    }
    if (!e.events.empty()) sink(kIndent2);
    sink("]");
    any = true;
  }
  if (any) sink(kIndent1);
  sink("}");

  // Only while numbers are reserved ahead; a file written at rest has exactly the three maps.
  any = false;
  for (const auto& [id, e] : entries_) {
    if (e.reserved <= e.seq.value_or(0)) continue;
    sink(any ? "," : ",\n  \"eventSeqReserved\": {");
    sink(kIndent2);
    sink(e.key);
    sink(": ");
    sink(fmt::format_int(e.reserved).str());
    any = true;
  }
  if (any) {
    sink(kIndent1);
    sink("}");
  }
  sink("\n}");
}

std::string TaskStateFile::render() const {
  std::string out;
  out.reserve(fileBytes_ + fileBytes_ / 8);
  auto sink = [&](std::string_view piece) { out.append(piece); };
  emit(sink);
  return out;
}

}  // namespace tarn::server
