#pragma once
// Asks a WebSocket this server accepted whether its peer still answers.
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "net/http.h"

namespace tarn::net {

// Sends a ping and waits up to `within` for a pong. Only what the connection's reader takes
// in counts, so the answer is true only while someone reads. False when no pong came in
// time, when the connection is gone, or when it is not one this server accepted.
asio::awaitable<bool> answersPing(WebSocket& ws, std::chrono::milliseconds within);

}  // namespace tarn::net
