#pragma once
// A blocking HTTP/1.1 client (plain HTTP) for tests and small command-line programs.
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/http.h"

namespace tarn::net {

struct HttpResult {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

// One request on a fresh connection to "http://host:port/path?query". `timeout` bounds
// the whole exchange, name lookup included. Error text names the method and URL.
Result<HttpResult> httpRequest(std::string_view method, std::string_view url,
                               const Headers& headers = {}, std::string body = {},
                               std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tarn::net
