#include "server/terminal/terminal_registry.h"

#include <gtest/gtest.h>

#include "server/api/terminal_client_ws.h"

namespace tarn::server {
namespace {

TerminalSessionInfo session(const std::string& id, const std::string& agent, const std::string& project,
                            const std::string& status) {
  TerminalSessionInfo s;
  s.SessionID = id;
  s.AgentID = agent;
  s.ProjectPath = project;
  s.Status = status;
  s.StartedAt = s.UpdatedAt = nowUTC();
  return s;
}

std::vector<json::object> drain(const TerminalClientPtr& c) {
  std::vector<json::object> out;
  while (auto m = c->send.tryPop()) {
    auto doc = parseJSON(*m);
    EXPECT_TRUE(doc && doc->is_object()) << *m;
    out.push_back(doc && doc->is_object() ? doc->get_object() : json::object{});
  }
  return out;
}

TEST(TerminalRegistry, LiveStatusesAndTheProjectsLiveSession) {
  struct Case {
    const char* status;
    bool live;
  } cases[] = {{"opening", true}, {" Running ", true}, {"ATTACHED", true}, {"closed", false},
               {"failed", false}, {"", false},         {"run", false}};
  for (const auto& c : cases) EXPECT_EQ(isLiveTerminalStatus(c.status), c.live) << c.status;

  TerminalRegistry r;
  r.Upsert(session("s1", "mac", "/app", "opening"));
  ASSERT_TRUE(r.SessionForProject(" mac ", " /app "));
  EXPECT_EQ(r.SessionForProject("mac", "/app")->SessionID, "s1");
  EXPECT_FALSE(r.SessionForProject("other", "/app"));

  // A replacement takes the project; the old session's end leaves it there.
  r.Upsert(session("s2", "mac", "/app", "opening"));
  auto closed = r.MarkClosed("s1", 0, "  bye ");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Status, "closed");
  EXPECT_EQ(closed->Error, "bye");
  EXPECT_EQ(r.SessionForProject("mac", "/app")->SessionID, "s2");

  // A session reported with a status that is not live gives the project up.
  r.Upsert(session("s2", "mac", "/app", "stopped"));
  EXPECT_FALSE(r.SessionForProject("mac", "/app"));
  EXPECT_EQ(r.SessionByID("s2")->Status, "stopped");
  EXPECT_FALSE(r.MarkFailed("nope", "x"));
}

TEST(TerminalRegistry, ReplayBufferKeepsTheLast128NonBlankChunksUntilTheEnd) {
  TerminalRegistry r;
  r.Upsert(session("s1", "mac", "/app", "running"));
  r.AppendOutput("s1", " \r\n\t");
  EXPECT_FALSE(r.HasBufferedOutput("s1"));
  for (int i = 0; i < 200; ++i) r.AppendOutput("s1", "chunk" + std::to_string(i));
  auto kept = r.BufferedOutput("s1");
  ASSERT_EQ(kept.size(), TerminalRegistry::kMaxBufferedChunks);
  EXPECT_EQ(kept.front(), "chunk72");
  EXPECT_EQ(kept.back(), "chunk199");
  r.MarkFailed("s1", "gone");
  EXPECT_FALSE(r.HasBufferedOutput("s1"));
  EXPECT_TRUE(r.BufferedOutput("s1").empty());
  // Nor does output that still comes after the end start a new buffer.
  r.AppendOutput("s1", "late");
  r.handleAgentReport("mac", json::object{{"type", "terminal.output"}, {"sessionId", "s1"}, {"data", "later"}});
  EXPECT_FALSE(r.HasBufferedOutput("s1"));
  // Output for a session without a record is kept too (its opened report may come later).
  r.AppendOutput("early", "x");
  EXPECT_TRUE(r.HasBufferedOutput("early"));
}

TEST(TerminalRegistry, OneClientPerSession) {
  TerminalRegistry r;
  auto first = std::make_shared<TerminalClientConn>("s1", "mac");
  auto second = std::make_shared<TerminalClientConn>("s1", "mac");
  EXPECT_EQ(r.AttachClient("s1", first), nullptr);
  EXPECT_EQ(r.AttachClient("s1", second), first);
  // The displaced client leaving does not detach the new one.
  r.DetachClient("s1", first);
  EXPECT_TRUE(r.SendToClient("s1", json::object{{"type", "terminal.output"}}));
  EXPECT_EQ(drain(second).size(), 1u);
  EXPECT_TRUE(drain(first).empty());

  // A full queue drops, it never waits.
  for (std::size_t i = 0; i < TerminalClientConn::kSendQueueSize; ++i) {
    ASSERT_TRUE(r.SendToClient("s1", json::object{{"n", i}}));
  }
  EXPECT_FALSE(r.SendToClient("s1", json::object{{"n", "over"}}));
  EXPECT_EQ(drain(second).size(), TerminalClientConn::kSendQueueSize);

  r.closeClient("s1", json::object{{"type", "terminal.error"}, {"error", "bye"}});
  EXPECT_TRUE(second->send.closed());
  auto last = drain(second);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["error"], "bye");
  EXPECT_FALSE(r.SendToClient("s1", json::object{}));
}

TEST(TerminalRegistry, AgentReportsUpdateRecordsAndReachTheClientUnchanged) {
  TerminalRegistry r;
  auto phone = std::make_shared<TerminalClientConn>("s1", "mac");
  r.Upsert(session("s1", "mac", "/app", "opening"));
  r.AttachClient("s1", phone);

  json::object opened{{"type", "terminal.opened"}, {"sessionId", " s1 "}, {"projectPath", " /app "}, {"status", ""}};
  r.handleAgentReport("mac", opened);
  EXPECT_EQ(r.SessionByID("s1")->Status, "running");
  EXPECT_EQ(r.SessionByID("s1")->ProjectPath, "/app");

  json::object blank{{"type", "terminal.output"}, {"sessionId", "s1"}, {"data", "  \n"}};
  json::object output{{"type", "terminal.output"}, {"sessionId", "s1"}, {"data", "hi\n"}};
  r.handleAgentReport("mac", blank);
  r.handleAgentReport("mac", output);
  EXPECT_EQ(r.BufferedOutput("s1"), std::vector<std::string>{"hi\n"});
  r.handleAgentReport("mac", json::object{{"type", "terminal.status"}, {"sessionId", "s1"}, {"status", " attached "}});
  EXPECT_EQ(r.SessionByID("s1")->Status, "attached");
  r.handleAgentReport("mac", json::object{{"type", "terminal.completion"}, {"sessionId", "s1"}, {"replacement", "x"}});
  // Another agent cannot speak for this session.
  r.handleAgentReport("intruder", json::object{{"type", "terminal.closed"}, {"sessionId", "s1"}});
  EXPECT_EQ(r.SessionByID("s1")->Status, "attached");
  r.handleAgentReport("mac", json::object{{"type", "terminal.closed"}, {"sessionId", "s1"}});
  EXPECT_EQ(r.SessionByID("s1")->Status, "closed");
  EXPECT_EQ(r.SessionByID("s1")->ExitCode, 1) << "an absent exit code reads as 1";
  EXPECT_FALSE(r.SessionForProject("mac", "/app"));

  auto got = drain(phone);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], opened);
  EXPECT_EQ(got[1], blank);
  EXPECT_EQ(got[2], output);
  EXPECT_EQ(got[5]["type"], "terminal.closed");

  r.Upsert(session("s2", "mac", "/app", "running"));
  r.handleAgentReport("mac", json::object{{"type", "terminal.closed"}, {"sessionId", "s2"}, {"exitCode", 3.9}});
  EXPECT_EQ(r.SessionByID("s2")->ExitCode, 3);
  r.Upsert(session("s3", "mac", "/app", "running"));
  r.handleAgentReport("mac", json::object{{"type", "terminal.error"}, {"sessionId", "s3"}, {"error", "Failed to resize"}});
  EXPECT_EQ(r.SessionByID("s3")->Status, "failed");
  EXPECT_EQ(r.SessionByID("s3")->Error, "Failed to resize");
  EXPECT_FALSE(r.SessionByID("s3")->ExitCode);
  // Without a session id an error goes nowhere.
  r.handleAgentReport("mac", json::object{{"type", "terminal.error"}, {"error", "lost"}});

  // Output goes on in the agent's own text when it is at hand, kept as output too.
  r.Upsert(session("s4", "mac", "/web", "running"));
  auto echo = std::make_shared<TerminalClientConn>("s4", "mac");
  r.AttachClient("s4", echo);
  const std::string frame = R"({"type":"terminal.output", "sessionId":"s4", "data":"\u0068i"})";
  r.handleAgentReport("mac", parseJSON(frame)->as_object(), frame);
  EXPECT_EQ(echo->send.tryPop(), frame);
  EXPECT_EQ(r.BufferedOutput("s4"), std::vector<std::string>{"hi"});
  // Not for another agent's session.
  r.handleAgentReport("intruder", parseJSON(frame)->as_object(), frame);
  EXPECT_FALSE(echo->send.tryPop());

  json::object shown = toJSON(*r.SessionByID("s3"));
  EXPECT_FALSE(shown.contains("exitCode"));
  EXPECT_EQ(shown["error"], "Failed to resize");
  EXPECT_TRUE(toJSON(*r.SessionByID("s2")).contains("exitCode"));
  EXPECT_FALSE(toJSON(*r.SessionByID("s2")).contains("error"));
}

TEST(TerminalRegistry, AgentDisconnectFailsItsLiveSessionsAndClosesTheirClients) {
  TerminalRegistry r;
  r.Upsert(session("a1", "mac", "/one", "running"));
  r.Upsert(session("a2", "mac", "/two", "opening"));
  r.Upsert(session("done", "mac", "/three", "closed"));
  r.Upsert(session("b1", "other", "/one", "running"));
  auto p1 = std::make_shared<TerminalClientConn>("a1", "mac");
  auto pDone = std::make_shared<TerminalClientConn>("done", "mac");
  auto pOther = std::make_shared<TerminalClientConn>("b1", "other");
  r.AttachClient("a1", p1);
  r.AttachClient("done", pDone);
  r.AttachClient("b1", pOther);

  r.HandleAgentDisconnect("mac");
  EXPECT_EQ(r.SessionByID("a1")->Status, "failed");
  EXPECT_EQ(r.SessionByID("a1")->Error, "agent disconnected");
  EXPECT_EQ(r.SessionByID("a2")->Status, "failed");
  EXPECT_EQ(r.SessionByID("done")->Status, "closed");
  EXPECT_EQ(r.SessionByID("b1")->Status, "running");
  EXPECT_TRUE(p1->send.closed());
  auto got = drain(p1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (json::object{{"type", "terminal.error"}, {"sessionId", "a1"}, {"error", "agent disconnected"}}));
  EXPECT_FALSE(pDone->send.closed());
  EXPECT_FALSE(pOther->send.closed());
}

TEST(TerminalClientMessages, BecomeAgentCommandsForTheBoundSession) {
  struct Case {
    json::object message;
    std::optional<json::object> payload;  // nullopt: ignored
    const char* type;
  } cases[] = {
      {{{"type", "terminal.input"}, {"dataBase64", " aGk= "}, {"sessionId", "forged"}},
       json::object{{"sessionId", "s1"}, {"dataBase64", "aGk="}}, "terminal.input"},
      {{{"type", "terminal.resize"}, {"cols", 120}, {"rows", 40}},
       json::object{{"sessionId", "s1"}, {"cols", 120}, {"rows", 40}}, "terminal.resize"},
      {{{"type", "terminal.resize"}, {"cols", 80.9}},
       json::object{{"sessionId", "s1"}, {"cols", 80}, {"rows", 1}}, "terminal.resize"},
      {{{"type", "terminal.resize"}, {"cols", "80"}, {"rows", -3.7}},
       json::object{{"sessionId", "s1"}, {"cols", 1}, {"rows", -3}}, "terminal.resize"},
      {{{"type", "terminal.signal"}, {"signal", 3}},
       json::object{{"sessionId", "s1"}, {"signal", ""}}, "terminal.signal"},
      {{{"type", " terminal.signal "}, {"signal", " ctrl_c "}},
       json::object{{"sessionId", "s1"}, {"signal", "ctrl_c"}}, "terminal.signal"},
      {{{"type", "terminal.complete"}, {"line", "ls "}, {"cursor", 3}},
       json::object{{"sessionId", "s1"}, {"line", "ls "}, {"cursor", 3}}, "terminal.complete"},
      {{{"type", "terminal.close"}}, json::object{{"sessionId", "s1"}}, "terminal.close"},
      {{{"type", "terminal.open"}}, std::nullopt, ""},
      {{{"type", "terminal.attach"}}, std::nullopt, ""},
      {{{"type", 5}}, std::nullopt, ""},
      {{}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto cmd = terminalCommandForClientMessage(c.message, "s1");
    ASSERT_EQ(cmd.has_value(), c.payload.has_value()) << tarn::toJSON(json::value(c.message));
    if (!cmd) continue;
    EXPECT_EQ(cmd->Type, c.type);
    EXPECT_EQ(cmd->TaskID, "");
    EXPECT_EQ(cmd->Payload, *c.payload) << tarn::toJSON(json::value(c.message));
  }
}

}  // namespace
}  // namespace tarn::server
