#include "server/api/device_register.h"

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "common/strings.h"
#include "net/async_signal.h"
#include "server/http/auth.h"
#include "server/http/body.h"
#include "server/http/respond.h"
#include "server/push/push_relay_emitter.h"

namespace tarn::server {

namespace asio = net::asio;

namespace {

Result<DeviceRegistrationRequest> decode(std::string_view text) {
  auto body = RequestBody::parse(text);
  if (!body) return std::unexpected(body.error());
  DeviceRegistrationRequest r;
  bool ok = body->readString("hostId", r.hostId) && body->readString("agentId", r.agentId) &&
            body->readString("deviceToken", r.deviceToken) && body->readString("environment", r.environment) &&
            body->readString("bundleId", r.bundleId) && body->readString("appVersion", r.appVersion) &&
            body->readString("installId", r.installId);
  if (!ok) return fail("a field has a value of the wrong type");
  return r;
}

json::object answer(bool configured) {
  return json::object{{"registered", configured}, {"relayConfigured", configured}};
}

// Where the device sender leaves its outcome for the waiting request.
struct Outcome {
  std::mutex mu;
  std::optional<Result<>> result;
};

}  // namespace

std::string normalizePushDeviceToken(std::string_view token) {
  std::string_view t = trimView(token);
  while (!t.empty() && (t.front() == '<' || t.front() == '>')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '<' || t.back() == '>')) t.remove_suffix(1);
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  }
  return toLowerASCII(out);
}

std::string normalizePushEnvironment(std::string_view environment) {
  std::string e = toLowerASCII(trim(environment));
  if (e == "dev" || e == "development" || e == "sandbox") return "sandbox";
  if (e == "prod" || e == "production") return "production";
  return e;
}

asio::awaitable<void> registerDevice(const DeviceRegisterDeps& deps, net::Exchange& ex) {
  const auto& req = ex.request();
  net::Response& res = ex.response();
  if (req.method != "POST") co_return writeError(res, 405, "method not allowed");
  auto r = decode(req.body);
  if (!r) co_return writeError(res, 400, "invalid request");
  r->hostId = trim(r->hostId);
  r->agentId = trim(r->agentId);
  r->deviceToken = normalizePushDeviceToken(r->deviceToken);
  r->environment = normalizePushEnvironment(r->environment);
  r->bundleId = trim(r->bundleId);
  r->appVersion = trim(r->appVersion);
  r->installId = trim(r->installId);
  if (r->hostId.empty()) co_return writeError(res, 400, "hostId is required");
  if (r->agentId.empty()) co_return writeError(res, 400, "agentId is required");
  if (r->deviceToken.empty()) co_return writeError(res, 400, "deviceToken is required");
  if (r->environment != "sandbox" && r->environment != "production") {
    co_return writeError(res, 400, "environment must be sandbox or production");
  }
  if (r->bundleId.empty()) co_return writeError(res, 400, "bundleId is required");
  if (!authorizeAgentRequest(deps.auth, r->agentId, req)) co_return writeError(res, 401, "unauthorized for agent");
  if (!deps.push) co_return writeJSON(res, 202, answer(false));

  // The relay call blocks, so it runs on the relay's device sender; this request only waits.
  auto deadline = std::chrono::steady_clock::now() + PushRelayClient::kTimeout;
  auto outcome = std::make_shared<Outcome>();
  auto wake = std::make_shared<net::AsyncSignal>(ex.executor());
  bool queued = deps.push->RegisterDevice(*r, deadline, [outcome, wake](Result<> result) {
    {
      std::lock_guard lock(outcome->mu);
      outcome->result = std::move(result);
    }
    wake->notify();
  });
  Result<> result = fail("push relay is busy with other device registrations");
  if (queued) {
    // The sender gives up by the deadline itself; the margin only covers handing back.
    bool woke = co_await wake->waitUntil(deadline + std::chrono::seconds(1));
    std::lock_guard lock(outcome->mu);
    if (outcome->result) {
      result = std::move(*outcome->result);
    } else if (!woke) {
      result = fail("context deadline exceeded");
    }
  }
  if (!result) {
    logf("push relay device registration failed agentId={} hostId={} env={}: {}", relayLogValue(r->agentId),
         relayLogValue(r->hostId), relayLogValue(r->environment), relayLogValue(result.error().message));
    co_return writeError(res, 502, "push relay registration failed");
  }
  writeJSON(res, 202, answer(true));
}

}  // namespace tarn::server
