#pragma once
// "task.assign" read once: every field the kinds use, with the system and approval mode
// already normalised.
#include <cstdint>
#include <string>

#include "agent/base/json_value.h"

namespace tarn::agent {

struct TaskAssignment {
  std::string taskId;
  std::string action;         // "build_ios" when absent
  std::string projectPath;
  std::int64_t timeoutSec = 1200;
  std::string system;         // "codex" or "claude"
  std::string mode;           // "plan" when absent
  std::string approvalMode;   // "on_request" or "none"
  std::string command;
  std::string prompt;
  std::string conversationId;
};

TaskAssignment decodeTaskAssignment(const std::string& taskId, const AgentCommand& cmd);

}  // namespace tarn::agent
