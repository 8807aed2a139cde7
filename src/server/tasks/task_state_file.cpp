#include "server/tasks/task_state_file.h"

#include <fmt/format.h>

#include <algorithm>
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
  sink("}\n}");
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
