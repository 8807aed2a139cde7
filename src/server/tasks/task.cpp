#include "server/tasks/task.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/strings.h"
#include "wire/messages.h"
#include "wire/proposal_record.h"

namespace tarn::server {

namespace {

// Field readers: absent and null leave the field as it is.
Result<> readString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return fail(fmt::format("{}: want a string", key));
  out = std::string(v->get_string());
  return {};
}

Result<> readInt(const json::object& o, std::string_view key, std::optional<std::int64_t>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_int64()) {
    out = v->get_int64();
    return {};
  }
  if (v->is_uint64() &&
      v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get_uint64());
    return {};
  }
  return fail(fmt::format("{}: want an integer", key));
}

Result<> readInt(const json::object& o, std::string_view key, std::int64_t& out) {
  std::optional<std::int64_t> value;
  if (auto r = readInt(o, key, value); !r) return r;
  if (value) out = *value;
  return {};
}

Result<> readTime(const json::object& o, std::string_view key, std::optional<TimePoint>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return fail(fmt::format("{}: want a time string", key));
  auto t = parseRFC3339(std::string_view(v->get_string()));
  if (!t) return fail(fmt::format("{}: malformed time {}", key, std::string_view(v->get_string())));
  out = *t;
  return {};
}

Result<> readTime(const json::object& o, std::string_view key, TimePoint& out) {
  std::optional<TimePoint> value;
  if (auto r = readTime(o, key, value); !r) return r;
  if (value) out = *value;
  return {};
}

Result<> readObject(const json::object& o, std::string_view key,
                    std::optional<json::object>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return fail(fmt::format("{}: want an object", key));
  // A copy of its own: the document may live in a resource that goes away after decoding.
  out.emplace(v->get_object(), json::storage_ptr());
  return {};
}

Result<> readStrings(const json::object& o, std::string_view key,
                     std::vector<std::string>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return fail(fmt::format("{}: want an array of strings", key));
  std::vector<std::string> items;
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return fail(fmt::format("{}: want an array of strings", key));
    items.emplace_back(item.get_string());
  }
  out = std::move(items);
  return {};
}

}  // namespace

bool isTerminalStatus(std::string_view status) {
  return status == kStatusSucceeded || status == kStatusFailed || status == kStatusCancelled;
}

std::string statusEventType(std::string_view status) {
  if (status == kStatusQueued) return wire::kTaskQueued;
  if (status == kStatusAssigned) return wire::kTaskAssigned;
  if (status == kStatusRunning) return wire::kTaskStarted;
  if (status == kStatusSucceeded) return wire::kTaskFinished;
  if (status == kStatusFailed) return wire::kTaskFailed;
  if (status == kStatusCancelled) return wire::kTaskCancelled;
  return wire::kTaskStatus;
}

std::string terminalApprovalState(std::string_view current, std::string_view status) {
  if (trimView(current).empty() || current == kApprovalNotRequired) return std::string(current);
  if (status == kStatusFailed) return std::string(kApprovalFailed);
  if (status == kStatusCancelled) return std::string(kApprovalCancelled);
  if (status == kStatusSucceeded) return std::string(kApprovalCompleted);
  return std::string(current);
}

json::object toJSON(const Task& t) {
  json::object o;
  o.reserve(32);
  o.emplace("taskId", t.ID);
  o.emplace("hostId", t.HostID);
  o.emplace("agentId", t.AgentID);
  o.emplace("projectPath", t.ProjectPath);
  o.emplace("action", t.Action);
  putIfNotEmpty(o, "command", t.Command);
  o.emplace("timeoutSec", t.TimeoutSec);
  o.emplace("status", t.Status);
  putIfNotEmpty(o, "kind", t.Kind);
  putIfNotEmpty(o, "system", t.System);
  putIfNotEmpty(o, "mode", t.Mode);
  putIfNotEmpty(o, "approvalMode", t.ApprovalMode);
  putIfNotEmpty(o, "prompt", t.Prompt);
  putIfNotEmpty(o, "conversationId", t.Conversation);
  putIfNotEmpty(o, "approvalState", t.ApprovalState);
  putIfNotEmpty(o, "approvalRequestId", t.ApprovalRequestID);
  if (t.ApprovalExpiresAt) o.emplace("approvalExpiresAt", formatRFC3339Nano(*t.ApprovalExpiresAt));
  if (t.ToolDetails) o.emplace("toolDetails", sortedObjectDeep(*t.ToolDetails));
  putIfNotEmpty(o, wire::kProposalId, t.ProposalID);
  putIfNotEmpty(o, wire::kProposalSummary, t.ProposalSummary);
  putIfNotEmpty(o, wire::kProposalCommentary, t.ProposalCommentary);
  putIfNotEmpty(o, wire::kProposalCompletion, t.ProposalCompletion);
  putIfNotEmpty(o, "commentary", t.Commentary);
  putIfNotEmpty(o, wire::kProposalDiff, t.ProposalDiff);
  putIfNotEmpty(o, wire::kProposalFiles, t.ProposalFiles);
  putIfNotEmpty(o, "resultCommentary", t.ResultCommentary);
  putIfNotEmpty(o, "chatText", t.ChatText);
  o.emplace("createdAt", formatRFC3339Nano(t.CreatedAt));
  o.emplace("updatedAt", formatRFC3339Nano(t.UpdatedAt));
  if (t.ExitCode) o.emplace("exitCode", *t.ExitCode);
  putIfNotEmpty(o, "error", t.Error);
  putIfNotEmpty(o, "errorCode", t.ErrorCode);
  return o;
}

json::object toJSON(const TaskEvent& e) {
  json::object o;
  o.reserve(6);
  o.emplace("type", e.Type);
  o.emplace("taskId", e.TaskID);
  putIfNotEmpty(o, "agentId", e.AgentID);
  o.emplace("timestamp", formatRFC3339Nano(e.Timestamp));
  o.emplace("seq", e.Seq);
  if (!e.Payload.empty()) o.emplace("payload", sortedObjectDeep(e.Payload));
  return o;
}

Result<Task> taskFromJSON(const json::value& v) {
  if (!v.is_object()) return fail("task: want an object");
  const json::object& o = v.get_object();
  Task t;
  Result<> r;
  auto str = [&](std::string_view key, std::string& field) {
    if (r) r = readString(o, key, field);
  };
  str("taskId", t.ID);
  str("hostId", t.HostID);
  str("agentId", t.AgentID);
  str("projectPath", t.ProjectPath);
  str("action", t.Action);
  str("command", t.Command);
  if (r) r = readInt(o, "timeoutSec", t.TimeoutSec);
  str("status", t.Status);
  str("kind", t.Kind);
  str("system", t.System);
  str("mode", t.Mode);
  str("approvalMode", t.ApprovalMode);
  str("prompt", t.Prompt);
  str("conversationId", t.Conversation);
  str("approvalState", t.ApprovalState);
  str("approvalRequestId", t.ApprovalRequestID);
  if (r) r = readTime(o, "approvalExpiresAt", t.ApprovalExpiresAt);
  if (r) r = readObject(o, "toolDetails", t.ToolDetails);
  str(wire::kProposalId, t.ProposalID);
  str(wire::kProposalSummary, t.ProposalSummary);
  str(wire::kProposalCommentary, t.ProposalCommentary);
  str(wire::kProposalCompletion, t.ProposalCompletion);
  str("commentary", t.Commentary);
  str(wire::kProposalDiff, t.ProposalDiff);
  if (r) r = readStrings(o, wire::kProposalFiles, t.ProposalFiles);
  str("resultCommentary", t.ResultCommentary);
  str("chatText", t.ChatText);
  if (r) r = readTime(o, "createdAt", t.CreatedAt);
  if (r) r = readTime(o, "updatedAt", t.UpdatedAt);
  if (r) r = readInt(o, "exitCode", t.ExitCode);
  str("error", t.Error);
  str("errorCode", t.ErrorCode);
  if (!r) return std::unexpected(r.error());
  return t;
}

Result<TaskEvent> taskEventFromJSON(const json::value& v) {
  if (!v.is_object()) return fail("event: want an object");
  const json::object& o = v.get_object();
  TaskEvent e;
  Result<> r = readString(o, "type", e.Type);
  if (r) r = readString(o, "taskId", e.TaskID);
  if (r) r = readString(o, "agentId", e.AgentID);
  if (r) r = readTime(o, "timestamp", e.Timestamp);
  if (r) r = readInt(o, "seq", e.Seq);
  if (r) {
    std::optional<json::object> payload;
    r = readObject(o, "payload", payload);
    if (r && payload) e.Payload = std::move(*payload);
  }
  if (!r) return std::unexpected(r.error());
  return e;
}

}  // namespace tarn::server
