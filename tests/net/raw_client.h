#pragma once
// A blocking loopback socket that sends exactly the bytes a test writes: oversized
// headers, unfinished bodies, hand-made WebSocket frames. Every read gives up after a
// few seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::testing {

class RawClient {
 public:
  // `receiveBuffer` (bytes, 0 for the system's) makes a reader that falls behind quickly.
  explicit RawClient(unsigned short port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // False once the peer refuses more (closed or reset).
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // A response head, up to and without the blank line; nullopt when none came.
  std::optional<std::string> readHead() {
    for (;;) {
      if (auto end = buf_.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        return head;
      }
      if (!fill()) return std::nullopt;
    }
  }

  std::optional<std::string> readBytes(std::size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // True when the peer closed (end of stream or reset) before the read time-out.
  bool waitClosed() {
    buf_.clear();
    for (;;) {
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  // Sends a WebSocket upgrade for `path`; true when the server switched protocols.
  bool upgrade(const std::string& path, const std::string& extraHeaders = "") {
    send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
         "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extraHeaders + "\r\n");
    auto head = readHead();
    return head && head->starts_with("HTTP/1.1 101");
  }

  struct Frame {
    unsigned opcode = 0;
    bool fin = true;
    std::string payload;
  };

  // The next frame from the server (servers do not mask).
  std::optional<Frame> readFrame() {
    auto h = readBytes(2);
    if (!h) return std::nullopt;
    Frame f;
    f.opcode = static_cast<unsigned char>((*h)[0]) & 0x0F;
    f.fin = (static_cast<unsigned char>((*h)[0]) & 0x80) != 0;
    std::uint64_t len = static_cast<unsigned char>((*h)[1]) & 0x7F;
    if (len >= 126) {
      auto ext = readBytes(len == 126 ? 2 : 8);
      if (!ext) return std::nullopt;
      len = 0;
      for (unsigned char c : *ext) len = (len << 8) | c;
    }
    auto payload = readBytes(static_cast<std::size_t>(len));
    if (!payload) return std::nullopt;
    f.payload = std::move(*payload);
    return f;
  }

  // The next text message, its fragments joined; control frames are passed over.
  std::optional<std::string> readText() {
    std::string message;
    bool text = false;
    for (;;) {
      auto f = readFrame();
      if (!f) return std::nullopt;
      if (f->opcode == 0x1) text = true;
      if (f->opcode > 0x1) continue;
      message += f->payload;
      if (text && f->fin) return message;
    }
  }

  // Reads frames until a close frame; its status code, or nullopt when the connection
  // ended without one.
  std::optional<unsigned> readCloseCode() {
    for (;;) {
      auto f = readFrame();
      if (!f) return std::nullopt;
      if (f->opcode != 0x8) continue;
      if (f->payload.size() < 2) return 1005u;
      return (static_cast<unsigned char>(f->payload[0]) << 8) |
             static_cast<unsigned char>(f->payload[1]);
    }
  }

  // A masked client frame header announcing `length` payload bytes (the zero mask keeps
  // any payload that follows readable as sent).
  static std::string frameHeader(unsigned opcode, std::uint64_t length, bool fin = true) {
    std::string h;
    h.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (length < 126) {
      h.push_back(static_cast<char>(0x80 | length));
    } else if (length <= 0xFFFF) {
      h.push_back(static_cast<char>(0x80 | 126));
      h.push_back(static_cast<char>(length >> 8));
      h.push_back(static_cast<char>(length & 0xFF));
    } else {
      h.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    h.append(4, '\0');
    return h;
  }

 private:
  bool fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace tarn::testing
