#include <gtest/gtest.h>

#include <cstdlib>

#include "server/agents/agent_secret_store.h"
#include "server/http/auth.h"
#include "server/http/body.h"

using namespace tarn;
using namespace tarn::server;

namespace {
net::Request request(std::string remote, std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::Request r;
  r.method = "GET";
  r.path = "/v1/agents";
  r.remoteAddr = std::move(remote);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}
}  // namespace

TEST(Auth, BearerToken) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {{"Bearer abc", "abc"}, {"BEARER  abc  ", "abc"}, {"  bearer x y ", "x y"},
               {"Basic abc", ""},     {"Bearer", ""},           {"", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(bearerToken(request("1.2.3.4:5", {{"Authorization", c.header}})), c.want) << c.header;
  }
}

TEST(Auth, RedactedTokens) {
  EXPECT_EQ(redactedTokenForLog("  "), "missing");
  EXPECT_EQ(redactedTokenForLog("abcdef"), "***");
  EXPECT_EQ(redactedTokenForLog("abcdefgh"), "abcdef...");
}

TEST(Auth, LoopbackPeers) {
  for (const char* ok : {"127.0.0.1:5000", "127.9.9.9:1", "[::1]:5000", "[::ffff:127.0.0.1]:80", "::1"}) {
    EXPECT_TRUE(requestFromLoopback(request(ok))) << ok;
  }
  for (const char* no : {"10.0.0.2:5000", "[fe80::1]:5", "localhost:80", "", "garbage"}) {
    EXPECT_FALSE(requestFromLoopback(request(no))) << no;
  }
}

TEST(Auth, PlaintextPolicy) {
  unsetenv("TARNWICK_ALLOW_INSECURE_NONLOCAL");
  struct Case {
    const char* name;
    const char* remote;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  } cases[] = {
      {"local peer, local host", "127.0.0.1:4000", {{"Host", "localhost:8080"}}, true},
      {"local peer, v6 host", "[::1]:4000", {{"Host", "[::1]:8080"}}, true},
      {"local peer, no host", "127.0.0.1:4000", {}, true},
      {"local peer, proxied public host", "127.0.0.1:4000", {{"Host", "example.com"}}, false},
      {"local peer, forwarded host wins", "127.0.0.1:4000",
       {{"Host", "localhost"}, {"X-Forwarded-Host", "example.com"}}, false},
      {"local proxy with https", "127.0.0.1:4000", {{"X-Forwarded-Proto", " HTTPS "}, {"Host", "x.com"}}, true},
      {"remote claims https", "10.0.0.2:4000", {{"X-Forwarded-Proto", "https"}}, false},
      {"remote claims localhost", "10.0.0.2:4000", {{"Host", "localhost:8080"}}, false},
      {"remote", "10.0.0.2:4000", {{"Host", "192.168.1.5:8080"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowPlaintextRequest(request(c.remote, c.headers)), c.want) << c.name;
  }
  setenv("TARNWICK_ALLOW_INSECURE_NONLOCAL", " 1 ", 1);
  EXPECT_TRUE(allowPlaintextRequest(request("10.0.0.2:4000", {{"Host", "x.com"}})));
  unsetenv("TARNWICK_ALLOW_INSECURE_NONLOCAL");
  auto tls = request("10.0.0.2:4000");
  tls.tls = true;
  EXPECT_TRUE(allowPlaintextRequest(tls));
}

TEST(Auth, AuthorizeAgentRequest) {
  AgentSecretStore secrets;
  ASSERT_TRUE(secrets.VerifyOrRegister("mac", "agent-token"));
  auto agentToken = [&](std::string_view agentId, std::string_view token) { return secrets.Verify(agentId, token); };
  auto anyAgentToken = [&](std::string_view token) { return secrets.VerifyAny(token); };
  AuthConfig off{"", agentToken, anyAgentToken};
  AuthConfig on{"shared-token", agentToken, anyAgentToken};
  auto with = [](const char* token) { return request("127.0.0.1:1", {{"Authorization", std::string("Bearer ") + token}}); };
  EXPECT_TRUE(authorizeAgentRequest(off, "mac", request("10.0.0.1:1")));
  EXPECT_FALSE(authorizeAgentRequest(on, "mac", request("127.0.0.1:1")));
  EXPECT_TRUE(authorizeAgentRequest(on, "mac", with("agent-token")));
  EXPECT_FALSE(authorizeAgentRequest(on, "other", with("agent-token")));
  EXPECT_TRUE(authorizeAgentRequest(on, "other", with("shared-token")));
  EXPECT_FALSE(authorizeAgentRequest(on, "mac", with("shared-token-")));
}

TEST(RequestBody, CaseInsensitiveKeysAndKinds) {
  auto body = RequestBody::parse(R"({"AGENTID":"a","agentId":"b","timeoutSec":5,"extra":[1]})");
  ASSERT_TRUE(body);
  std::string agent;
  std::int64_t timeout = 0;
  EXPECT_TRUE(body->readString("agentId", agent));
  EXPECT_EQ(agent, "b");
  EXPECT_TRUE(body->readInt("TimeoutSec", timeout));
  EXPECT_EQ(timeout, 5);

  EXPECT_TRUE(RequestBody::parse("null"));
  for (const char* bad : {"", "[]", "\"x\"", "{"}) EXPECT_FALSE(RequestBody::parse(bad)) << bad;
  struct Wrong {
    const char* body;
    bool isString;
  } wrong[] = {{R"({"agentId":5})", true}, {R"({"timeoutSec":"5"})", false},
               {R"({"timeoutSec":1.5})", false}, {R"({"timeoutSec":1e30})", false}};
  for (const auto& w : wrong) {
    auto b = RequestBody::parse(w.body);
    ASSERT_TRUE(b);
    std::string s;
    std::int64_t n = 0;
    EXPECT_FALSE(w.isString ? b->readString("agentId", s) : b->readInt("timeoutSec", n)) << w.body;
  }
}

TEST(Auth, GateRefusesOnHeadersAlone) {
  AgentSecretStore secrets;
  ASSERT_TRUE(secrets.VerifyOrRegister("mac", "agent-token"));
  auto agentToken = [&](std::string_view agentId, std::string_view token) { return secrets.Verify(agentId, token); };
  auto anyAgentToken = [&](std::string_view token) { return secrets.VerifyAny(token); };
  AuthConfig on{"shared-token", agentToken, anyAgentToken};
  AuthConfig off{"", agentToken, anyAgentToken};
  net::Handler handler = [](net::Exchange&) -> net::asio::awaitable<void> { co_return; };
  auto guarded = withAuth(on, handler);
  ASSERT_TRUE(guarded.gate);
  auto bearer = [](const char* remote, std::string token, std::vector<std::pair<std::string, std::string>> more = {}) {
    more.emplace_back("Authorization", "Bearer " + token);
    return request(remote, more);
  };
  struct Case {
    const char* name;
    net::Request req;
    unsigned status;  // 0: let through
  } cases[] = {
      {"no token", request("127.0.0.1:1"), 401},
      {"unknown token", bearer("127.0.0.1:1", "nope"), 401},
      {"plaintext from afar", bearer("10.0.0.2:1", "shared-token", {{"Host", "x.example"}}), 426},
      {"shared token", bearer("127.0.0.1:1", "shared-token"), 0},
      {"an agent's token", bearer("127.0.0.1:1", "agent-token"), 0},
  };
  unsetenv("TARNWICK_ALLOW_INSECURE_NONLOCAL");
  for (const auto& c : cases) {
    auto refused = guarded.gate(c.req);
    EXPECT_EQ(refused ? refused->status : 0u, c.status) << c.name;
  }
  EXPECT_FALSE(withAuth(off, handler).gate(request("10.0.0.2:1")));
}

TEST(RequestBody, BoundsNestingAndSize) {
  EXPECT_TRUE(RequestBody::parse("{\"a\":" + std::string(60, '[') + std::string(60, ']') + "}"));
  EXPECT_FALSE(RequestBody::parse("{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}"));
  std::string numbers = "{\"a\":[";
  for (int i = 0; i < 2000000; ++i) numbers += "1,";
  numbers += "1]}";
  EXPECT_FALSE(RequestBody::parse(numbers));
}
