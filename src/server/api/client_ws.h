#pragma once
#include <atomic>
#include <cstdint>
#include <string_view>

#include "net/http.h"

namespace tarn::server {

class TaskStore;
struct AuthConfig;

// What a task's event stream reads: the task and its events, the per-agent token check, and
// the sequence its snapshot frame is numbered from.
struct ClientStreamDeps {
  TaskStore& store;
  const AuthConfig& auth;
  std::atomic<std::int64_t>& counter;
};

// "/v1/ws/client": one task's history after a mark, a snapshot, then live events.
net::asio::awaitable<void> clientWS(const ClientStreamDeps& deps, net::Exchange& ex);
// "afterSeq" as sent: base 10, clamped to the 64-bit range; anything else is 0.
std::int64_t parseAfterSeq(std::string_view text);
}  // namespace tarn::server
