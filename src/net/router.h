#pragma once
// Route table: exact patterns match only themselves; patterns ending in "/" match the whole
// subtree; the longest matching pattern wins. A subtree root asked for without its slash is
// redirected to it. Unknown paths get 404 "404 page not found". Patterns carry no method.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "net/http.h"

namespace tarn::net {

// Looks at a request whose body has not been read yet (its body is empty); a Response
// refuses it with that answer.
using Gate = std::function<std::optional<Response>(const Request&)>;

// A handler with the check that runs on its headers alone.
struct Route {
  Handler handler;
  Gate gate;  // may be empty
};

class Router {
 public:
  void handle(std::string pattern, Handler handler);
  void handle(std::string pattern, Route route);
  // Routes one exchange (redirect, 404, the gate's refusal or the handler).
  asio::awaitable<void> serve(Exchange& ex) const;
  // The answer a request gets from its headers alone (redirect, 404 or its route's gate);
  // nullopt when the body is worth reading and the handler should run.
  std::optional<Response> screen(const Request& head) const;
  // The handler pattern a path resolves to, or empty; for tests.
  std::string match(std::string_view path) const;

 private:
  std::map<std::string, Route, std::less<>> routes_;
};

}  // namespace tarn::net
