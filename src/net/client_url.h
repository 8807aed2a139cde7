#pragma once
// URL splitting shared by the blocking clients (private to src/net).
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarn::net::detail {

struct ClientUrl {
  std::string scheme;      // lower case: "http", "https", "ws"
  std::string host;        // for resolving: no brackets
  bool ipHost = false;     // host is an IPv4 or IPv6 literal, not a name
  std::string port;        // numeric or a service name
  std::string hostHeader;  // as written in the URL: "[::1]:8080"
  std::string target;      // path and query, "/" at least
};

struct ClientScheme {
  std::string_view name;
  std::string_view defaultPort;
};

// Accepts one of `schemes` (in any letter case) with an authority:
// "http://host:port/path?query". Without a port the scheme's default is used.
[[nodiscard]] Result<ClientUrl> parseClientUrl(std::string_view url, std::initializer_list<ClientScheme> schemes);

// Accepts `scheme` (and only it).
[[nodiscard]] Result<ClientUrl> parseClientUrl(std::string_view url, std::string_view scheme,
                                 std::string_view defaultPort);

}  // namespace tarn::net::detail
