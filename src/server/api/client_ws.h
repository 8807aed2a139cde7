#pragma once
#include <cstdint>
#include <string_view>

#include "net/http.h"

namespace tarn::server {
class App;
// "/v1/ws/client": one task's history after a mark, a snapshot, then live events.
net::asio::awaitable<void> clientWS(App& app, net::Exchange& ex);
// "afterSeq" as sent: base 10, clamped to the 64-bit range; anything else is 0.
std::int64_t parseAfterSeq(std::string_view text);
}  // namespace tarn::server
