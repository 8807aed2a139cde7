// WebSocket sign-in for browsers: single-use tickets in place of the Authorization header,
// and upgrades from foreign pages refused.
#include "server/api/ws_ticket.h"

#include <gtest/gtest.h>

#include "net/ws_client.h"
#include "server/api/served_app.h"
#include "server/http/ws_tickets.h"

using namespace tarn;
using namespace tarn::server;
using namespace tarn::testing;
using namespace std::chrono_literals;

namespace {

std::string ticketFor(ServedApp& s, const std::string& token) {
  auto r = s.call("POST", "/v1/ws-tickets", {}, token);
  EXPECT_EQ(r.status, 200u) << r.body;
  auto v = json::parse(r.body).as_object();
  EXPECT_EQ(v.at("expiresInSeconds").as_int64(), 30);
  return std::string(v.at("ticket").as_string());
}

net::WsDial dial(const std::string& url, net::Headers headers = {}) {
  auto d = net::WsClient::connect(url, headers, 10s);
  if (!d) throw std::runtime_error(d.error().message);
  return std::move(*d);
}

// The stream's first frame for a task without events is its snapshot.
void expectSnapshot(net::WsDial& d) {
  ASSERT_EQ(d.status, 101u) << d.body;
  auto frame = d.client->read(10s);
  ASSERT_EQ(frame.kind, net::WsRead::Kind::Message);
  EXPECT_NE(frame.message.data.find("\"task.snapshot\""), std::string::npos);
  d.client->close();
}

}  // namespace

TEST(WsTicketStore, SingleUseExpiringAndBounded) {
  auto at = std::chrono::steady_clock::time_point{} + 1h;
  WsTickets tickets(WsTicketOptions{30s, 2, [&at] { return at; }});
  auto a = tickets.issue("token-a");
  auto b = tickets.issue("token-b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_GE(a->size(), 40u);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_FALSE(tickets.issue("token-c")) << "more outstanding tickets than allowed";
  EXPECT_TRUE(tickets.valid(*a));
  EXPECT_TRUE(tickets.valid(*a)) << "looking does not use it up";
  EXPECT_EQ(tickets.redeem(*a), "token-a");
  EXPECT_FALSE(tickets.valid(*a));
  EXPECT_EQ(tickets.redeem(*a), std::nullopt);
  EXPECT_EQ(tickets.redeem("not-a-ticket"), std::nullopt);
  EXPECT_EQ(tickets.redeem(""), std::nullopt);

  at += 30s;
  EXPECT_FALSE(tickets.valid(*b));
  EXPECT_EQ(tickets.redeem(*b), std::nullopt) << "expired at 30 s";
  // Expired ones make room.
  auto c = tickets.issue("token-c");
  auto d = tickets.issue("token-d");
  EXPECT_TRUE(c && d);
  at += 29s;
  EXPECT_EQ(tickets.redeem(*c), "token-c");
}

TEST(WsTicketRoute, ATicketOpensTheClientStreamOnce) {
  ServedApp s;
  Task t = s.addTask("mac-a", nowUTC());
  std::string ticket = ticketFor(s, kAgentAToken);
  const std::string url = s.wsBase() + "/v1/ws/client?taskId=" + t.ID + "&ticket=" + ticket;
  auto first = dial(url);
  expectSnapshot(first);
  auto again = dial(url);
  EXPECT_EQ(again.status, 401u);
  EXPECT_EQ(again.body, "unauthorized\n");
  // Without any sign-in the stream stays closed.
  EXPECT_EQ(dial(s.wsBase() + "/v1/ws/client?taskId=" + t.ID).status, 401u);
}

TEST(WsTicketRoute, ATicketUsedTooLateIsRefused) {
  ServedApp s;
  Task t = s.addTask("mac-a", nowUTC());
  std::string late = ticketFor(s, kSharedToken);
  std::string inTime = ticketFor(s, kSharedToken);
  s.advance(29s);
  auto ok = dial(s.wsBase() + "/v1/ws/client?taskId=" + t.ID + "&ticket=" + inTime);
  expectSnapshot(ok);
  s.advance(1s);
  auto refused = dial(s.wsBase() + "/v1/ws/client?taskId=" + t.ID + "&ticket=" + late);
  EXPECT_EQ(refused.status, 401u);
}

// A ticket is worth what the token that made it is worth, no more.
TEST(WsTicketRoute, ATicketCarriesTheAuthorityOfItsToken) {
  ServedApp s;
  Task t = s.addTask("mac-a", nowUTC());
  auto foreign = dial(s.wsBase() + "/v1/ws/client?taskId=" + t.ID + "&ticket=" + ticketFor(s, kAgentBToken));
  EXPECT_EQ(foreign.status, 401u);
  EXPECT_EQ(foreign.body, "unauthorized for task\n");

  // The terminal route takes tickets too: past sign-in, this one stops at the missing agent.
  const std::string term = s.wsBase() + "/v1/ws/terminal/client?agentId=mac-a&projectPath=/p&ticket=";
  auto signedIn = dial(term + ticketFor(s, kAgentAToken));
  EXPECT_EQ(signedIn.status, 409u);
  EXPECT_EQ(signedIn.body, "agent not connected\n");
  auto wrongAgent = dial(term + ticketFor(s, kAgentBToken));
  EXPECT_EQ(wrongAgent.status, 401u);
  EXPECT_EQ(wrongAgent.body, "unauthorized for agent\n");
  EXPECT_EQ(dial(term + "made-up").status, 401u);

  // Only the phone's streams take tickets.
  auto r = s.get("/v1/agents?ticket=" + ticketFor(s, kSharedToken));
  EXPECT_EQ(r.status, 401u);
  // Making one needs a token.
  EXPECT_EQ(s.call("POST", "/v1/ws-tickets").status, 401u);
  EXPECT_EQ(s.call("GET", "/v1/ws-tickets", {}, kSharedToken).status, 405u);
}

TEST(WsTicketRoute, NeitherTicketNorTokenReachesTheLog) {
  ServedApp s;
  Task t = s.addTask("mac-a", nowUTC());
  std::string used = ticketFor(s, kSharedToken);
  auto ok = dial(s.wsBase() + "/v1/ws/client?taskId=" + t.ID + "&ticket=" + used);
  expectSnapshot(ok);
  auto twice = dial(s.wsBase() + "/v1/ws/client?taskId=" + t.ID + "&ticket=" + used);
  EXPECT_EQ(twice.status, 401u);
  std::string unknown = "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz";
  EXPECT_EQ(dial(s.wsBase() + "/v1/ws/client?taskId=" + t.ID + "&ticket=" + unknown).status, 401u);

  auto lines = s.logLines();
  bool accessLogged = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(kSharedToken), std::string::npos) << line;
    EXPECT_EQ(line.find(used), std::string::npos) << line;
    EXPECT_EQ(line.find(unknown), std::string::npos) << line;
    accessLogged = accessLogged || (line.find("GET /v1/ws/client") != std::string::npos &&
                                    line.find("token=s3cr3t...") != std::string::npos);
  }
  EXPECT_TRUE(accessLogged) << "the ticket's sign-in is logged with the token's redacted form";
}

TEST(WsOriginCheck, OnlyOurOwnPageMayUpgrade) {
  ServedApp s;
  Task t = s.addTask("mac-a", nowUTC());
  net::Headers auth;
  auth.set("Authorization", "Bearer " + kSharedToken);
  struct {
    std::string origin;  // empty: no Origin header
    unsigned status;
  } cases[] = {
      {"", 101},
      {"http://" + s.host(), 101},
      {"https://" + s.host(), 101},
      {"HTTP://" + s.host(), 101},
      {"http://evil.example", 403},
      {"http://127.0.0.1", 403},
      {"http://127.0.0.1:1", 403},
      {"http://" + s.host() + ".evil.example", 403},
      {"null", 403},
  };
  for (const auto& c : cases) {
    net::Headers h = auth;
    if (!c.origin.empty()) h.set("Origin", c.origin);
    auto d = dial(s.wsBase() + "/v1/ws/client?taskId=" + t.ID, h);
    EXPECT_EQ(d.status, c.status) << c.origin;
    if (d.status == 403u) {
      EXPECT_EQ(d.body, "origin not allowed\n");
    }
    if (d.client) d.client->close();
  }
  // The other WebSocket routes are checked the same way, before the token is.
  net::Headers foreign;
  foreign.set("Origin", "https://evil.example");
  EXPECT_EQ(dial(s.wsBase() + "/v1/ws/agent?agentId=mac-a", foreign).status, 403u);
  EXPECT_EQ(dial(s.wsBase() + "/v1/ws/terminal/client?agentId=mac-a&projectPath=/p", foreign).status, 403u);
  // Plain requests from other pages are the token's business, not the origin's.
  net::Headers plain = auth;
  plain.set("Origin", "https://evil.example");
  EXPECT_EQ(s.get("/v1/tasks/" + t.ID, "", plain).status, 200u);
}
