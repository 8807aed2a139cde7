#pragma once
// Route table: exact patterns match only themselves; patterns ending in "/" match the whole
// subtree; the longest matching pattern wins. A subtree root asked for without its slash is
// redirected to it. Unknown paths get 404 "404 page not found". Patterns carry no method.
#include <map>
#include <string>

#include "net/http.h"

namespace tarn::net {

class Router {
 public:
  void handle(std::string pattern, Handler handler);
  // Routes one exchange (redirect, 404 or the handler).
  asio::awaitable<void> serve(Exchange& ex) const;
  // The handler pattern a path resolves to, or empty; for tests.
  std::string match(std::string_view path) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace tarn::net
