#include "agent/desktop/runtime_control.h"

#include <boost/asio/post.hpp>
#include <boost/json/serialize.hpp>

#include "common/strings.h"
#include "net/http_client.h"

namespace asio = boost::asio;

namespace tarn::agent {

DesktopRuntimeControl::DesktopRuntimeControl(asio::any_io_executor executor, std::shared_ptr<AgentRuntime> runtime,
                                             std::shared_ptr<AgentServices> services, net::ClientTrust trust)
    : executor_(std::move(executor)),
      runtime_(std::move(runtime)),
      services_(std::move(services)),
      trust_(std::move(trust)) {}

DesktopRuntimeControl::~DesktopRuntimeControl() { blocking_.join(); }

std::optional<std::string> putKeepAwakeMode(const std::string& serverURL, const std::string& agentId,
                                            const std::string& token, KeepAwakeMode mode,
                                            const net::ClientTrust& trust) {
  std::string base = std::string(trim(serverURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A pinned certificate is only worth something over TLS, which the coordinator serves on
  // the same port.
  if (!trust.pinnedCertSHA256.empty() && base.starts_with("http://")) base = "https://" + base.substr(7);
  if (!base.starts_with("http://") && !base.starts_with("https://")) return "Bad server URL: " + serverURL;
  net::Headers headers;
  headers.add("Content-Type", "application/json");
  if (!token.empty()) headers.add("Authorization", "Bearer " + token);
  boost::json::object body{{"mode", std::string(rawValue(mode))}};
  auto r = net::httpRequest("PUT", base + "/v1/agents/" + agentId + "/keep-awake", headers,
                            boost::json::serialize(body), std::chrono::seconds(60), 64 * 1024, trust);
  if (!r) return r.error().message;
  if (r->status < 200 || r->status > 299) {
    std::string detail(trim(std::string_view(r->body).substr(0, 200)));
    return "The coordinator answered " + std::to_string(r->status) + (detail.empty() ? "" : ": " + detail);
  }
  return std::nullopt;
}

void DesktopRuntimeControl::requestKeepAwakeModeFromMenu(KeepAwakeMode mode,
                                                         std::function<void(std::optional<std::string>)> done) {
  asio::post(blocking_, [ex = executor_, url = services_->serverURL(), id = services_->agentId(),
                         token = services_->token(), trust = trust_, mode, done = std::move(done)]() mutable {
    auto error = putKeepAwakeMode(url, id, token, mode, trust);
    asio::post(ex, [done = std::move(done), error = std::move(error)]() mutable { done(std::move(error)); });
  });
}

}  // namespace tarn::agent
