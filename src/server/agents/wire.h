#pragma once
// Frames between coordinator and agents: the command envelope and the loose reading rules
// for the flat reports agents send.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "server/agents/agent_types.h"

namespace tarn::server {

struct AgentCommand {
  std::string Type;
  std::string TaskID;
  json::object Payload;
};

// {"type", "taskId" (omitted when empty), "payload" (omitted when empty, keys sorted)} as text.
std::string encodeCommand(const AgentCommand& cmd);

// Reads one key of a report by the protocol's loose rules.
class ReportReader {
 public:
  explicit ReportReader(const json::object& report) : report_(report) {}

  // A JSON string, trimmed; anything else reads as "".
  std::string str(std::string_view key) const;
  // A JSON string as sent.
  std::string raw(std::string_view key) const;
  // A number truncated toward zero; absent or not a number reads as 1.
  long long integer(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;
  AgentPowerStatus powerStatus(std::string_view key) const;
  const json::value* find(std::string_view key) const;

 private:
  const json::object& report_;
};

bool boolFromAny(const json::value* v);
std::vector<std::string> stringSliceFromAny(const json::value* v);
AgentPowerStatus agentPowerStatusFromAny(const json::value* v);
// The capabilities an "agent.register" report carries.
AgentCapabilities capabilitiesFromReport(const json::object& report);

}  // namespace tarn::server
