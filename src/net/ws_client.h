#pragma once
// A blocking WebSocket client for tests and scripted peers. One thread may read while
// others send; sends are queued and go out one at a time in call order.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/http.h"

namespace tarn::net {

class WsClient;

// The outcome of a handshake: a connected client, or the server's refusal.
struct WsDial {
  std::unique_ptr<WsClient> client;  // null when the upgrade was refused
  unsigned status = 0;               // 101, or the refusal's status
  Headers headers;                   // of the handshake response
  std::string body;                  // of a refusal
};

struct WsRead {
  enum class Kind { Message, Timeout, Closed };
  Kind kind = Kind::Closed;
  WsMessage message;
};

class WsClient {
 public:
  // "ws://host:port/path?query". `timeout` bounds the whole handshake.
  [[nodiscard]] static Result<WsDial> connect(const std::string& url, const Headers& headers = {},
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  [[nodiscard]] Result<> sendText(std::string_view data);
  [[nodiscard]] Result<> sendBinary(std::string_view data);
  // The next message in arrival order; Closed once the connection is gone and every
  // received message was read.
  WsRead read(std::chrono::milliseconds timeout);
  // Sends a normal close and waits (a few seconds at most) for the server's answer.
  void close();

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  [[nodiscard]] Result<> send(std::string_view data, bool binary);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::net
