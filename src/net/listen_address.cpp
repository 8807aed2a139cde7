#include "net/listen_address.h"

#include <fmt/format.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <string_view>

namespace tarn::net {

Result<HostPort> splitHostPort(const std::string& address) {
  auto bad = [&](std::string_view why) {
    return fail(fmt::format("listen tcp: address {}: {}", address, why));
  };
  auto lastColon = address.rfind(':');
  if (lastColon == std::string::npos) return bad("missing port in address");
  HostPort hp;
  std::size_t j = 0, k = 0;  // where stray brackets are looked for
  if (address.front() == '[') {
    auto end = address.find(']');
    if (end == std::string::npos) return bad("missing ']' in address");
    if (end + 1 == address.size()) return bad("missing port in address");
    if (end + 1 != lastColon) {
      return bad(address[end + 1] == ':' ? "too many colons in address"
                                         : "missing port in address");
    }
    hp.host = address.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    hp.host = address.substr(0, lastColon);
    if (hp.host.find(':') != std::string::npos) return bad("too many colons in address");
  }
  if (address.find('[', j) != std::string::npos) return bad("unexpected '[' in address");
  if (address.find(']', k) != std::string::npos) return bad("unexpected ']' in address");
  hp.port = address.substr(lastColon + 1);
  return hp;
}

Result<unsigned short> parsePort(const std::string& port) {
  if (port.empty()) return 0;
  bool numeric = port.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    if (port.size() > 5 || std::stoul(port) > 65535) {
      return fail(fmt::format("listen tcp: address {}: invalid port", port));
    }
    return static_cast<unsigned short>(std::stoul(port));
  }
  servent se{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &found) == 0 && found) {
    return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
  }
  return fail(fmt::format("listen tcp: lookup tcp/{}: unknown port", port));
}

std::string joinHostPort(const std::string& host, unsigned short port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace tarn::net
