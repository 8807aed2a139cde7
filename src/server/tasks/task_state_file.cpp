#include "server/tasks/task_state_file.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/files.h"
#include "common/json.h"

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
};

}  // namespace

TaskStateFile::TaskStateFile(std::string path) : path_(std::move(path)) {}

Result<std::map<std::string, StoredTaskState>> TaskStateFile::read() const {
  std::map<std::string, StoredTaskState> loaded;
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return loaded;
  auto text = readFile(path_);
  if (!text) return std::unexpected(text.error());
  auto doc = parseJSON(*text);
  if (!doc) return fail(fmt::format("decode {}: {}", path_, doc.error().message));
  if (doc->is_null()) return loaded;
  if (!doc->is_object()) return fail(fmt::format("decode {}: want an object", path_));
  const json::object& root = doc->get_object();
  auto bad = [&](std::string_view what) { return fail(fmt::format("decode {}: {}", path_, what)); };

  auto section = [&](std::string_view key) -> Result<const json::object*> {
    const json::value* v = root.if_contains(key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object()) return bad(fmt::format("{}: want an object", key));
    return &v->get_object();
  };
  auto integer = [](const json::value& v) -> std::optional<std::int64_t> {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(v.get_uint64());
    }
    return std::nullopt;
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
      if (!task) return bad(fmt::format("tasks[{}]: {}", std::string_view(kv.key()), task.error().message));
      loaded[std::string(kv.key())].task = std::move(*task);
    }
  }
  if (*seqs) {
    for (const auto& kv : **seqs) {
      std::optional<std::int64_t> seq = integer(kv.value());
      if (!seq && !kv.value().is_null()) {
        return bad(fmt::format("eventSeq[{}]: want an integer", std::string_view(kv.key())));
      }
      loaded[std::string(kv.key())].seq = seq.value_or(0);
    }
  }
  if (*reserved) {
    for (const auto& kv : **reserved) {
      std::optional<std::int64_t> ceiling = integer(kv.value());
      if (!ceiling) return bad(fmt::format("eventSeqReserved[{}]: want an integer", std::string_view(kv.key())));
      loaded[std::string(kv.key())].reserved = *ceiling;
    }
  }
  if (*logs) {
    for (const auto& kv : **logs) {
      const json::value& v = kv.value();
      std::vector<TaskEvent> history;
      if (v.is_array()) {
        for (const auto& item : v.get_array()) {
          auto event = taskEventFromJSON(item);
          if (!event) {
            return bad(fmt::format("eventLog[{}]: {}", std::string_view(kv.key()), event.error().message));
          }
          history.push_back(std::move(*event));
        }
      } else if (!v.is_null()) {
        return bad(fmt::format("eventLog[{}]: want an array", std::string_view(kv.key())));
      }
      loaded[std::string(kv.key())].history = std::move(history);
    }
  }
  return loaded;
}

std::uint64_t TaskStateFile::appendedSeen(const std::string& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.hasHistory) return 0;
  return it->second.appended;
}

void TaskStateFile::apply(TaskStateDelta delta) {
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
  if (!delta.hasHistory) {
    e.hasHistory = false;
    e.appended = 0;
    e.events.clear();
  } else {
    if (!e.hasHistory || delta.appended < e.appended) e.events.clear();
    e.hasHistory = true;
    e.appended = delta.appended;
    static thread_local EventEncoder encoder;
    for (const auto& event : delta.newEvents) {
      std::string text;
      text.reserve(512);
      encoder.append(text, *event, 3);
      e.events.push_back(std::move(text));
    }
    while (e.events.size() > delta.retained) e.events.pop_front();
  }
  if (!e.task && !e.seq && !e.hasHistory) entries_.erase(it);
}

template <class Sink>
void TaskStateFile::emit(Sink& sink) const {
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
    for (const auto& text : e.events) {
      sink(first ? "" : ",");
      sink(kIndent3);
      sink(text);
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
  auto sink = [&](std::string_view piece) { out.append(piece); };
  emit(sink);
  return out;
}

Result<> TaskStateFile::write() const {
  AtomicFileWriter writer(path_);
  if (auto r = writer.open(); !r) return r;
  auto sink = [&](std::string_view piece) { writer.write(piece); };
  emit(sink);
  return writer.commit();
}

}  // namespace tarn::server
