#include "net/http.h"

#include <gtest/gtest.h>

namespace tarn::net {
namespace {

TEST(Headers, NamesCompareWithoutCaseAndKeepArrivalOrder) {
  Headers h;
  h.add("Content-Type", "text/plain");
  h.add("X-Multi", "one");
  h.add("x-multi", "two");
  EXPECT_EQ(h.get("content-type"), "text/plain");
  EXPECT_EQ(h.get("X-MULTI"), "one");
  EXPECT_TRUE(h.has("CONTENT-TYPE"));
  EXPECT_FALSE(h.has("Content"));
  EXPECT_EQ(h.get("missing"), "");

  h.set("X-MULTI", "three");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].first, "Content-Type");
  EXPECT_EQ(h.fields()[1].second, "three");
  EXPECT_EQ(h.get("x-multi"), "three");
}

TEST(Request, QueryParamDecodesAndTakesFirstValue) {
  struct Case {
    std::string rawQuery, name, want;
  };
  const Case cases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},
      {"q=hello%20world", "q", "hello world"},
      {"q=a+b", "q", "a b"},
      {"q=%2B%26%3D", "q", "+&="},
      {"na%6De=x", "name", "x"},
      {"flag", "flag", ""},
      {"a=1", "b", ""},
      {"", "a", ""},
      {"bad=%zz&bad=ok", "bad", "ok"},    // a bad escape drops only its own pair
      {"x;y=1&x=2", "x", "2"},            // ";" does not separate pairs
      {"&&a=1&", "a", "1"},
      {"a==b", "a", "=b"},
  };
  for (const auto& c : cases) {
    Request r;
    r.rawQuery = c.rawQuery;
    EXPECT_EQ(r.queryParam(c.name), c.want) << "query " << c.rawQuery << " name " << c.name;
  }
}

TEST(Request, IsWebSocketUpgrade) {
  struct Case {
    std::string method, connection, upgrade;
    bool want;
  };
  const Case cases[] = {
      {"GET", "Upgrade", "websocket", true},
      {"GET", "keep-alive, upgrade", "WebSocket", true},
      {"GET", "keep-alive", "websocket", false},
      {"GET", "Upgrade", "h2c", false},
      {"POST", "Upgrade", "websocket", false},
      {"GET", "", "", false},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    if (!c.connection.empty()) r.headers.add("Connection", c.connection);
    if (!c.upgrade.empty()) r.headers.add("Upgrade", c.upgrade);
    EXPECT_EQ(r.isWebSocketUpgrade(), c.want) << c.method << " " << c.connection << " / " << c.upgrade;
  }
}

TEST(ResponseHelpers, WriteTextAndJSON) {
  Response r;
  r.headers.add("content-type", "application/json");
  writeText(r, 401, "unauthorized");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, "unauthorized\n");
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.fields().size(), 2u);  // the earlier type was replaced

  Response j;
  writeJSONText(j, 201, "{\"id\":\"t1\"}\n");
  EXPECT_EQ(j.status, 201u);
  EXPECT_EQ(j.body, "{\"id\":\"t1\"}\n");
  EXPECT_EQ(j.headers.get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace tarn::net
