#pragma once
// The MCP permission server AI tools start as "approver": JSON-RPC lines on stdin/stdout,
// one tool, request_permission, decided by the phone through the coordinator.
#include <atomic>
#include <cstddef>
#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace tarn::permit {

struct BrokerConfig {
  std::string serverURL = "http://127.0.0.1:8080";
  std::string taskId;
  std::string token;
  // The coordinator certificate to pin (TARNWICK_SERVER_CERT_SHA256). With it, the request
  // goes over https to exactly that certificate, or not at all.
  std::string serverCertSHA256;

  // Absent variables take the defaults; present ones are used as they are, even empty.
  static BrokerConfig fromEnvironment();
};

// Asks the coordinator; true when the user approved. Called from several threads at once.
using ApprovalRequester = std::function<bool(const std::string& toolName, const json::object& toolInput)>;

// The coordinator's answer is a few dozen bytes; a longer one is refused, which denies.
inline constexpr std::size_t kMaxApprovalAnswerBytes = 64 * 1024;

// The coordinator's long poll: POST .../tool-approval-request, 310-second limit.
bool requestApproval(const BrokerConfig& config, const std::string& toolName, const json::object& toolInput);

std::string buildPermissionResponseJSON(std::string_view behavior, const json::object& toolInput);

// Tools that only read and pass without asking; every other name goes to the phone.
bool isReadOnlyTool(std::string_view toolName);

struct BrokerLimits {
  // One input line, line end excluded. A longer line is skipped; when it carries an id it
  // is answered with error -32600.
  std::size_t maxLineBytes = 4 * 1024 * 1024;
  // Calls waiting for the phone at once; a call beyond them is denied without asking.
  std::size_t maxPendingApprovals = 16;
};

class PermitBroker {
 public:
  PermitBroker(ApprovalRequester requester, std::ostream& out, std::ostream& diag, BrokerLimits limits = {});
  // Waits for the calls still asking the phone.
  ~PermitBroker();
  PermitBroker(const PermitBroker&) = delete;
  PermitBroker& operator=(const PermitBroker&) = delete;

  // Handles one input line and writes at most one answer line; a call that asks the phone
  // is decided before this returns.
  void handleLine(std::string_view line);
  // Reads lines until the input ends. A call that asks the phone waits on a thread of its
  // own while later lines are read and answered; returns once every call is answered.
  void run(std::istream& in);

  bool sessionApproved() const { return sessionApproved_; }

 private:
  // A request_permission call that needs the phone's decision.
  struct Pending {
    json::value id;
    std::string toolName;
    json::object toolInput;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Answers the line at once, or hands back the call that must ask the phone.
  std::optional<Pending> dispatch(std::string_view line);
  std::optional<Pending> toolsCall(const json::value& id, const json::object& params);
  bool ask(const Pending& call);
  void decide(const Pending& call);
  void startCall(Pending call);
  void reapWorkers(bool all);

  void respond(const json::value& id, json::object result);
  void errorResponse(const json::value& id, int code, const std::string& message);
  void answerPermission(const json::value& id, std::string_view behavior, const json::object& toolInput);
  void writeLine(const std::string& line);

  ApprovalRequester requester_;
  std::ostream& out_;
  std::ostream& diag_;
  BrokerLimits limits_;
  std::atomic<bool> sessionApproved_ = false;
  std::mutex outMu_;              // one writer on the output at a time
  std::vector<Worker> workers_;  // touched by the reading thread only
};

}  // namespace tarn::permit
