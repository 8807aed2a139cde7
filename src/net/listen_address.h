#pragma once
// Reading a listen address ("host:port", "[v6]:port", empty host = every interface).
#include <string>

#include "common/error.h"

namespace tarn::net {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port"; the error text names what is wrong.
Result<HostPort> splitHostPort(const std::string& address);
// A port number or a service name; empty is 0 (any free port).
Result<unsigned short> parsePort(const std::string& port);
// The address as it is shown: IPv6 hosts in brackets.
std::string joinHostPort(const std::string& host, unsigned short port);

}  // namespace tarn::net
