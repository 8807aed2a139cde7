#include "server/push/push_relay_client.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/files.h"
#include "common/ids.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/time.h"
#include "net/http_client.h"

namespace tarn::server {

namespace {

std::string unixNanosText() {
  return std::to_string(nowUTC().time_since_epoch().count());
}

// The random source failing leaves a time-based value; the validity check decides whether
// it is good enough (a token made this way is too short and is refused).
std::string newInstallID() {
  try {
    return newUUID();
  } catch (const std::exception&) {
    return unixNanosText();
  }
}

std::string newInstallToken() {
  try {
    return base64URL(randomBytes(32));
  } catch (const std::exception&) {
    return base64URL(unixNanosText());
  }
}

// Takes a string field; absent or null leaves `out` empty. False on a value of another kind.
bool readField(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().get_string());
  return true;
}

Result<PushRelayInstallState> readInstallState(const std::string& path) {
  PushRelayInstallState s;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return s;
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  auto doc = parseJSON(*text);
  if (!doc) return fail("decode " + path + ": " + doc.error().message);
  if (doc->is_null()) return s;
  if (!doc->is_object()) return fail("decode " + path + ": not a JSON object");
  if (!readField(doc->get_object(), "installId", s.installId) ||
      !readField(doc->get_object(), "installToken", s.installToken)) {
    return fail("decode " + path + ": installId and installToken must be strings");
  }
  return s;
}

// The base URL as it may appear in logs: a password in it is masked.
std::string redactedURL(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  std::size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

}  // namespace

std::string relayLogValue(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// GCC 12 reads the inlined string moves of the state as an over-read (its bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
Result<PushRelayInstallState> loadPushRelayInstallState(const std::string& path) {
  // Filled in place and returned whole.
  Result<PushRelayInstallState> state =
      path.empty() ? Result<PushRelayInstallState>(PushRelayInstallState{}) : readInstallState(path);
  if (!state) return state;
  PushRelayInstallState& s = *state;
  s.installId = trim(s.installId);
  s.installToken = trim(s.installToken);
  if (s.installId.empty()) s.installId = newInstallID();
  if (s.installToken.empty()) s.installToken = newInstallToken();
  if (s.installId.size() < 8 || s.installToken.size() < 32) return fail("invalid push relay install state");
  if (path.empty()) return state;

  // The writer makes the directory (0755) and replaces the file through "<path>.tmp" (0600).
  json::object o{{"installId", s.installId}, {"installToken", s.installToken}};
  if (auto written = writeFileAtomic(path, toIndentedJSON(o) + "\n"); !written) {
    return std::unexpected(written.error());
  }
  return state;
}
#pragma GCC diagnostic pop

json::object toJSON(const DeviceRegistrationRequest& r) {
  json::object o{{"hostId", r.hostId},
                 {"agentId", r.agentId},
                 {"deviceToken", r.deviceToken},
                 {"environment", r.environment},
                 {"bundleId", r.bundleId}};
  putIfNotEmpty(o, "appVersion", r.appVersion);
  putIfNotEmpty(o, "installId", r.installId);
  return o;
}

json::object toJSON(const PushRelayEvent& e) {
  json::object o{{"eventId", e.eventId}, {"type", e.type}};
  putIfNotEmpty(o, "installId", e.installId);
  putIfNotEmpty(o, "hostId", e.hostId);
  o["agentId"] = e.agentId;
  putIfNotEmpty(o, "projectPath", e.projectPath);
  putIfNotEmpty(o, "taskId", e.taskId);
  putIfNotEmpty(o, "taskKind", e.taskKind);
  putIfNotEmpty(o, "action", e.action);
  putIfNotEmpty(o, "approvalRequestId", e.approvalRequestId);
  putIfNotEmpty(o, "conversationId", e.conversationId);
  putIfNotEmpty(o, "effectiveReason", e.effectiveReason);
  o["occurredAt"] = e.occurredAt;
  return o;
}

std::shared_ptr<PushRelayClient> PushRelayClient::NewPushRelayClientFromEnv(std::string_view baseURL,
                                                                          const std::string& installPath) {
  std::string url = trim(baseURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return nullptr;
  auto identity = loadPushRelayInstallState(installPath);
  if (!identity) {
    logf("push relay install state unavailable: {}", identity.error().message);
    return nullptr;
  }
  return std::make_shared<PushRelayClient>(std::move(url), std::move(*identity));
}

PushRelayClient::PushRelayClient(std::string baseURL, PushRelayInstallState identity)
    : baseURL_(std::move(baseURL)),
      installID_(std::move(identity.installId)),
      installToken_(std::move(identity.installToken)) {}

bool PushRelayClient::registered() const {
  std::lock_guard lock(mu_);
  return registered_;
}

Result<> PushRelayClient::ensureInstallRegistered(RelayDeadline deadline) {
  if (registered()) return {};
  // Not under the lock: concurrent first calls may each register, which the relay accepts.
  json::object body{{"installId", installID_}, {"installToken", installToken_}};
  if (auto r = post(deadline, "/v1/installs/register", body, false); !r) return r;
  std::lock_guard lock(mu_);
  registered_ = true;
  return {};
}

Result<> PushRelayClient::RegisterDevice(RelayDeadline deadline, DeviceRegistrationRequest request) {
  if (auto r = ensureInstallRegistered(deadline); !r) return r;
  request.installId = installID_;
  return post(deadline, "/v1/devices/register", toJSON(request), true);
}

Result<> PushRelayClient::SendEvent(RelayDeadline deadline, PushRelayEvent event) {
  if (auto r = ensureInstallRegistered(deadline); !r) return r;
  event.installId = installID_;
  return post(deadline, "/v1/events", toJSON(event), true);
}

Result<> PushRelayClient::post(RelayDeadline deadline, std::string_view path, const json::object& body,
                               bool bearer) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds(0)) return fail("context deadline exceeded");
  net::Headers headers;
  headers.set("Content-Type", "application/json");
  if (bearer) headers.set("Authorization", "Bearer " + installToken_);
  auto r = net::httpRequest("POST", baseURL_ + std::string(path), headers, tarn::toJSON(body),
                            std::min(left, kTimeout));
  if (!r) {
    std::string message = r.error().message;
    std::string shown = redactedURL(baseURL_);
    if (shown != baseURL_) {
      for (auto pos = message.find(baseURL_); pos != std::string::npos; pos = message.find(baseURL_, pos)) {
        message.replace(pos, baseURL_.size(), shown);
        pos += shown.size();
      }
    }
    return fail(std::move(message));
  }
  if (r->status < 200 || r->status > 299) return fail(fmt::format("push relay returned HTTP {}", r->status));
  return {};
}

}  // namespace tarn::server
