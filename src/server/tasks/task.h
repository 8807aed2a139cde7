#pragma once
// The task record, its events and their JSON form (also the state-file format).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"

namespace tarn::server {

using TaskStatus = std::string;

inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusAssigned = "assigned";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

// Approval states. Empty means no approval is involved (build and chat tasks).
inline constexpr std::string_view kApprovalNotRequired = "not_required";
inline constexpr std::string_view kApprovalAwaitingClient = "awaiting_client";
inline constexpr std::string_view kApprovalApproved = "approved";
inline constexpr std::string_view kApprovalRejected = "rejected";
inline constexpr std::string_view kApprovalExpired = "expired";
inline constexpr std::string_view kApprovalCompleted = "completed";
inline constexpr std::string_view kApprovalFailed = "failed";
inline constexpr std::string_view kApprovalCancelled = "cancelled";

// "succeeded", "failed" and "cancelled" end a task.
bool isTerminalStatus(std::string_view status);
// The event type a status update emits ("task.queued", ..., "task.status" for others).
std::string statusEventType(std::string_view status);
// The approval state a task ends with: blank and "not_required" stay as they are.
std::string terminalApprovalState(std::string_view current, std::string_view status);

// Field names follow the task's JSON keys so the record reads the same in code and on disk.
struct Task {
  std::string ID;
  std::string HostID;
  std::string AgentID;
  std::string ProjectPath;
  std::string Action;
  std::string Command;
  std::int64_t TimeoutSec = 0;
  TaskStatus Status;
  std::string Kind;
  std::string System;
  std::string Mode;
  std::string ApprovalMode;
  std::string Prompt;
  std::string Conversation;
  std::string ApprovalState;
  std::string ApprovalRequestID;
  std::optional<TimePoint> ApprovalExpiresAt;
  std::optional<json::object> ToolDetails;
  std::string ProposalID;
  std::string ProposalSummary;
  std::string ProposalCommentary;
  std::string ProposalCompletion;
  std::string Commentary;
  std::string ProposalDiff;
  std::vector<std::string> ProposalFiles;  // empty means absent
  std::string ResultCommentary;
  std::string ChatText;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::optional<std::int64_t> ExitCode;
  std::string Error;
  std::string ErrorCode;
};

struct TaskEvent {
  std::string Type;
  std::string TaskID;
  std::string AgentID;
  TimePoint Timestamp{};
  std::int64_t Seq = 0;
  json::object Payload;  // empty means absent
};

// Records in declared field order, empty fields left out, maps with sorted keys.
json::object toJSON(const Task& task);
json::object toJSON(const TaskEvent& event);

// Reads records back. Unknown keys are ignored, null reads as absent; a value of the
// wrong kind or a malformed time is an error naming the key.
[[nodiscard]] Result<Task> taskFromJSON(const json::value& v);
[[nodiscard]] Result<TaskEvent> taskEventFromJSON(const json::value& v);

}  // namespace tarn::server
