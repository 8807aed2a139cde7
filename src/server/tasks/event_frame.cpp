#include "server/tasks/event_frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/json.h"

namespace tarn::server {

namespace {

void appendQuoted(std::string& out, std::string_view s) { appendJSONString(out, s); }

void appendSorted(std::string& out, const json::value& v);

void appendSortedObject(std::string& out, const json::object& o) {
  std::vector<const json::key_value_pair*> items;
  items.reserve(o.size());
  for (const auto& kv : o) items.push_back(&kv);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  out += '{';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    appendQuoted(out, items[i]->key());
    out += ':';
    appendSorted(out, items[i]->value());
  }
  out += '}';
}

void appendSorted(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: appendQuoted(out, v.get_string()); break;
    case json::kind::object: appendSortedObject(out, v.get_object()); break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        appendSorted(out, e);
      }
      out += ']';
      break;
    }
    default: out += tarn::toJSON(v); break;  // numbers, booleans and null as toJSON writes them
  }
}

}  // namespace

std::string eventFrame(const TaskEvent& e) {
  std::string out;
  out.reserve(160 + e.Type.size() + e.TaskID.size() + e.AgentID.size());
  out += "{\"type\":";
  appendQuoted(out, e.Type);
  out += ",\"taskId\":";
  appendQuoted(out, e.TaskID);
  if (!e.AgentID.empty()) {
    out += ",\"agentId\":";
    appendQuoted(out, e.AgentID);
  }
  out += ",\"timestamp\":";
  appendQuoted(out, formatRFC3339Nano(e.Timestamp));
  out += ",\"seq\":";
  fmt::format_to(std::back_inserter(out), "{}", e.Seq);
  if (!e.Payload.empty()) {
    out += ",\"payload\":";
    appendSortedObject(out, e.Payload);
  }
  out += '}';
  return out;
}

}  // namespace tarn::server
