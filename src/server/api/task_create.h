#pragma once
#include "net/http.h"

namespace tarn::server {
class App;
// "/v1/tasks/build", "/v1/tasks/ai", "/v1/tasks/chat": new work for an agent.
net::asio::awaitable<void> createBuildTask(App& app, net::Exchange& ex);
net::asio::awaitable<void> createAITask(App& app, net::Exchange& ex);
net::asio::awaitable<void> createChatTask(App& app, net::Exchange& ex);

// Trimmed and lower-cased; empty gives the default; nullopt when not accepted.
std::optional<std::string> normalizeAISystem(std::string_view system);
std::optional<std::string> normalizeApprovalMode(std::string_view mode);
}  // namespace tarn::server
