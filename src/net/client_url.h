#pragma once
// URL splitting shared by the blocking clients (private to src/net).
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarn::net::detail {

struct ClientUrl {
  std::string host;        // for resolving: no brackets
  std::string port;        // numeric or a service name
  std::string hostHeader;  // as written in the URL: "[::1]:8080"
  std::string target;      // path and query, "/" at least
};

// Accepts `scheme` (and only it) with an authority: "http://host:port/path?query".
Result<ClientUrl> parseClientUrl(std::string_view url, std::string_view scheme,
                                 std::string_view defaultPort);

}  // namespace tarn::net::detail
