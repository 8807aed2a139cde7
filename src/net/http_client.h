#pragma once
// A blocking HTTP/1.1 client (http and https) for tests and small command-line programs.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/client_trust.h"
#include "net/http.h"

namespace tarn::net {

struct HttpResult {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

// One request on a fresh connection to "http://host:port/path?query" or "https://...".
// `timeout` bounds the whole exchange, name lookup and TLS handshake included. Error text
// names the method and URL.
//
// https: TLS 1.2 or later; the server's certificate must chain to the system trust store
// (SSL_CERT_FILE / SSL_CERT_DIR, read once when the first https request is made) and name
// the URL's host (an IP address host must appear as an IP address). Default port 443.
// An answer body longer than `bodyLimit` bytes is an error. `trust` may name another trust
// file or pin the server's certificate.
[[nodiscard]] Result<HttpResult> httpRequest(std::string_view method, std::string_view url,
                               const Headers& headers = {}, std::string body = {},
                               std::chrono::milliseconds timeout = std::chrono::seconds(30),
                               std::uint64_t bodyLimit = std::uint64_t{1} << 30,
                               const ClientTrust& trust = {});

}  // namespace tarn::net
