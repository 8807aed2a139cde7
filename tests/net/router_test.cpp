#include "net/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace tarn::net {
namespace {

class FakeExchange : public Exchange {
 public:
  FakeExchange(asio::io_context& io, Request r) : io_(io), req_(std::move(r)) {}
  const Request& request() const override { return req_; }
  Response& response() override { return res_; }
  asio::awaitable<std::shared_ptr<WebSocket>> acceptWebSocket(std::size_t) override { co_return nullptr; }
  asio::any_io_executor executor() const override { return io_.get_executor(); }
  void onCallerGone(std::function<void()>) override {}

 private:
  asio::io_context& io_;
  Request req_;
  Response res_;
};

// Each handler answers with its own pattern.
Router makeRouter() {
  Router r;
  for (std::string p : {"/healthz", "/v1/agents", "/v1/agents/", "/v1/tasks/build", "/v1/tasks/",
                        "/v1/tasks/x/deep/"}) {
    r.handle(p, [p](Exchange& ex) -> asio::awaitable<void> {
      ex.response().body = "handled " + p;
      co_return;
    });
  }
  return r;
}

Response serve(const Router& router, const std::string& method, const std::string& target) {
  Request req;
  req.method = method;
  req.target = target;
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
  asio::io_context io;
  FakeExchange ex(io, req);
  bool finished = false;
  asio::co_spawn(io, router.serve(ex), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    finished = true;
  });
  io.run();
  EXPECT_TRUE(finished);
  return ex.response();
}

TEST(Router, RoutesRedirectsAndNotFound) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body, location, contentType;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const Case cases[] = {
      {"GET", "/healthz", 200, "handled /healthz", "", ""},
      {"GET", "/healthz/", 404, "404 page not found\n", "", text},
      {"GET", "/v1/tasks/build", 200, "handled /v1/tasks/build", "", ""},
      {"GET", "/v1/tasks/build/more", 200, "handled /v1/tasks/", "", ""},
      {"GET", "/v1/tasks/", 200, "handled /v1/tasks/", "", ""},
      {"POST", "/v1/tasks/t-1/cancel", 200, "handled /v1/tasks/", "", ""},
      {"GET", "/v1/tasks/x/deep/er", 200, "handled /v1/tasks/x/deep/", "", ""},
      {"GET", "/v1/agents", 200, "handled /v1/agents", "", ""},
      {"GET", "/v1/agents/a1/tasks", 200, "handled /v1/agents/", "", ""},
      {"GET", "/v1/tasks", 301, "<a href=\"/v1/tasks/\">Moved Permanently</a>.\n\n", "/v1/tasks/",
       html},
      {"GET", "/v1/tasks?after=3&q=a%20b", 301,
       "<a href=\"/v1/tasks/?after=3&amp;q=a%20b\">Moved Permanently</a>.\n\n",
       "/v1/tasks/?after=3&q=a%20b", html},
      {"GET", "/v1/tasks/x/deep", 301, "<a href=\"/v1/tasks/x/deep/\">Moved Permanently</a>.\n\n",
       "/v1/tasks/x/deep/", html},
      {"HEAD", "/v1/tasks", 301, "", "/v1/tasks/", html},
      {"POST", "/v1/tasks", 301, "", "/v1/tasks/", ""},
      {"GET", "/v1//tasks/build", 301, "<a href=\"/v1/tasks/build\">Moved Permanently</a>.\n\n",
       "/v1/tasks/build", html},
      {"GET", "/v1/tasks/../../healthz?x=1", 301,
       "<a href=\"/healthz?x=1\">Moved Permanently</a>.\n\n", "/healthz?x=1", html},
      {"GET", "/", 404, "404 page not found\n", "", text},
      {"DELETE", "/v2/unknown", 404, "404 page not found\n", "", text},
  };
  Router router = makeRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response res = serve(router, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.get("Location"), c.location);
    EXPECT_EQ(res.headers.get("Content-Type"), c.contentType);
    if (c.status == 404) {
      EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(Router, MatchNamesTheServingPattern) {
  Router router = makeRouter();
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/v1/tasks/build", "/v1/tasks/build"},
      {"/v1/tasks/buil", "/v1/tasks/"},
      {"/v1/tasks/x/deep/1", "/v1/tasks/x/deep/"},
      {"/v1/agents", "/v1/agents"},
      {"/v1/tasks", ""},  // answered by a redirect
      {"/nothing", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(router.match(c.path), c.want) << c.path;
}

TEST(Router, RejectsBadRegistrations) {
  Router router = makeRouter();
  auto h = [](Exchange&) -> asio::awaitable<void> { co_return; };
  EXPECT_THROW(router.handle("/healthz", h), std::invalid_argument);
  EXPECT_THROW(router.handle("", h), std::invalid_argument);
  EXPECT_THROW(router.handle("no-slash", h), std::invalid_argument);
  EXPECT_THROW(router.handle("/x", Handler{}), std::invalid_argument);
}

}  // namespace
}  // namespace tarn::net
