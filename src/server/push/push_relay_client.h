#pragma once
// The coordinator's client of the push relay service: this installation's identity, its
// one-time registration, device registrations and event reports. Calls block for at most
// two seconds each; callers keep them off the event loop.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace tarn::server {

using RelayDeadline = std::chrono::steady_clock::time_point;

// Who this coordinator is to the relay; the same across restarts.
struct PushRelayInstallState {
  std::string installId;
  std::string installToken;
};

// Reads the identity file (a missing file is fine), makes up whatever is missing and, when
// `path` is set, writes the result back crash-safely (0600). A file that cannot be read or
// decoded is an error and is left as it is.
Result<PushRelayInstallState> loadPushRelayInstallState(const std::string& path);

// A phone's push token as the relay records it; also the body a phone sends us.
struct DeviceRegistrationRequest {
  std::string hostId;
  std::string agentId;
  std::string deviceToken;
  std::string environment;
  std::string bundleId;
  std::string appVersion;
  std::string installId;
};

// One notable event as the relay receives it.
struct PushRelayEvent {
  std::string eventId;
  std::string type;
  std::string installId;
  std::string hostId;
  std::string agentId;
  std::string projectPath;
  std::string taskId;
  std::string taskKind;
  std::string action;
  std::string approvalRequestId;
  std::string conversationId;
  std::string effectiveReason;
  std::string occurredAt;
};

// A value from outside as log lines print it: control characters escaped, one line.
std::string relayLogValue(std::string_view s);

// Records in their declared key order, empty optional keys left out.
json::object toJSON(const DeviceRegistrationRequest& r);
json::object toJSON(const PushRelayEvent& e);

class PushRelayClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout{2000};

  // No client when `baseURL` is empty, or when the identity cannot be loaded (logged).
  static std::shared_ptr<PushRelayClient> NewPushRelayClientFromEnv(std::string_view baseURL,
                                                                    const std::string& installPath);
  // `baseURL` without a trailing "/"; http or https (certificate and host name verified).
  PushRelayClient(std::string baseURL, PushRelayInstallState identity);

  // Each registers the installation first when that has not succeeded yet in this process.
  // Every request ends by `deadline` and by two seconds, whichever is sooner.
  Result<> RegisterDevice(RelayDeadline deadline, DeviceRegistrationRequest request);
  Result<> SendEvent(RelayDeadline deadline, PushRelayEvent event);

  const std::string& installID() const { return installID_; }
  bool registered() const;

 private:
  Result<> ensureInstallRegistered(RelayDeadline deadline);
  Result<> post(RelayDeadline deadline, std::string_view path, const json::object& body, bool bearer);

  const std::string baseURL_;
  const std::string installID_;
  const std::string installToken_;
  mutable std::mutex mu_;
  bool registered_ = false;
};

}  // namespace tarn::server
