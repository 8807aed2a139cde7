#pragma once
// The MCP permission server AI tools start as "approver": JSON-RPC lines on stdin/stdout,
// one tool, request_permission, decided by the phone through the coordinator.
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "common/json.h"

namespace tarn::permit {

struct BrokerConfig {
  std::string serverURL = "http://127.0.0.1:8080";
  std::string taskId;
  std::string token;

  // Absent variables take the defaults; present ones are used as they are, even empty.
  static BrokerConfig fromEnvironment();
};

// Asks the coordinator; true when the user approved.
using ApprovalRequester = std::function<bool(const std::string& toolName, const json::object& toolInput)>;

// The coordinator's long poll: POST .../tool-approval-request, 310-second limit.
bool requestApproval(const BrokerConfig& config, const std::string& toolName, const json::object& toolInput);

std::string buildPermissionResponseJSON(std::string_view behavior, const json::object& toolInput);

class PermitBroker {
 public:
  PermitBroker(ApprovalRequester requester, std::ostream& out, std::ostream& diag)
      : requester_(std::move(requester)), out_(out), diag_(diag) {}

  // Handles one input line; writes at most one answer line.
  void handleLine(std::string_view line);
  // Reads lines until the input ends.
  void run(std::istream& in);

  bool sessionApproved() const { return sessionApproved_; }

 private:
  void respond(const json::value& id, json::object result);
  void errorResponse(const json::value& id, int code, const std::string& message);
  void toolsCall(const json::value& id, const json::object& params);

  ApprovalRequester requester_;
  std::ostream& out_;
  std::ostream& diag_;
  bool sessionApproved_ = false;
};

}  // namespace tarn::permit
