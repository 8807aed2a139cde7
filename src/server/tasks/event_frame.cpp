#include "server/tasks/event_frame.h"

#include <fmt/format.h>

#include "common/json.h"

namespace tarn::server {

std::string eventFrame(const TaskEvent& e) {
  std::string out;
  out.reserve(160 + e.Type.size() + e.TaskID.size() + e.AgentID.size());
  out += "{\"type\":";
  appendJSONString(out, e.Type);
  out += ",\"taskId\":";
  appendJSONString(out, e.TaskID);
  if (!e.AgentID.empty()) {
    out += ",\"agentId\":";
    appendJSONString(out, e.AgentID);
  }
  out += ",\"timestamp\":";
  appendJSONString(out, formatRFC3339Nano(e.Timestamp));
  out += ",\"seq\":";
  fmt::format_to(std::back_inserter(out), "{}", e.Seq);
  if (!e.Payload.empty()) {
    out += ",\"payload\":";
    appendJSONSortedKeys(out, e.Payload);
  }
  out += '}';
  return out;
}

}  // namespace tarn::server
