// A phone's terminal through the real coordinator to the real headless agent: shells on
// pseudo-terminals on this machine, relayed over "/v1/ws/terminal/client".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <fstream>

#include "harness.h"

using namespace tarn;
using namespace tarn::e2e;

namespace {

constexpr const char* kToken = "phone-and-agent-secret";
constexpr const char* kAgent = "mac-1";

std::string base64(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

// A process's parent and state letter from /proc.
struct ProcEntry {
  pid_t pid;
  pid_t ppid;
  char state;
  std::string name;
};
std::vector<ProcEntry> childrenOf(pid_t parent) {
  std::vector<ProcEntry> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    pid_t ppid = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
    auto open = stat.find('(');
    std::string comm = open == std::string::npos ? "" : stat.substr(open + 1, close - open - 1);
    if (ppid == parent) out.push_back({static_cast<pid_t>(std::stoi(name)), ppid, state, comm});
  }
  return out;
}

// Whether a process of this name runs anywhere below `root`.
bool descendantNamed(pid_t root, const std::string& name) {
  for (const auto& child : childrenOf(root)) {
    if (child.name == name || descendantNamed(child.pid, name)) return true;
  }
  return false;
}

// A phone on the terminal socket.
class Phone {
 public:
  Phone(const ServerProcess& server, const std::string& project, const std::string& query) {
    auto d = dial(server, project, query);
    EXPECT_EQ(d.status, 101u) << d.body;
    ws_ = std::move(d.client);
  }
  static net::WsDial dial(const ServerProcess& server, const std::string& project, const std::string& query,
                          const std::string& token = kToken) {
    net::Headers h;
    h.set("Authorization", "Bearer " + token);
    auto d = net::WsClient::connect(server.wsBase() + "/v1/ws/terminal/client?agentId=" + kAgent +
                                        "&projectPath=" + project + (query.empty() ? "" : "&" + query),
                                    h, 10s);
    EXPECT_TRUE(d) << (d ? "" : d.error().message);
    return d ? std::move(*d) : net::WsDial{};
  }

  bool connected() const { return ws_ != nullptr; }
  void send(const json::object& message) {
    ASSERT_TRUE(ws_);
    ASSERT_TRUE(ws_->sendText(toJSON(message)));
  }
  void type(std::string_view text) { send(json::object{{"type", "terminal.input"}, {"dataBase64", base64(text)}}); }

  // The next message; every output's text is also added to `output`.
  std::optional<json::object> next(std::chrono::milliseconds timeout = 15s) {
    if (!ws_) return std::nullopt;
    auto r = ws_->read(timeout);
    if (r.kind != net::WsRead::Kind::Message) {
      if (r.kind == net::WsRead::Kind::Closed) closed_ = true;
      return std::nullopt;
    }
    json::object m = parseObject(r.message.data);
    seen.push_back(m);
    if (m["type"] == "terminal.output" && m["data"].is_string()) output += std::string(m["data"].as_string());
    return m;
  }
  // Reads until a message of this type arrives; an empty object after the time-out.
  json::object expect(const std::string& type, std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!m) break;
      if ((*m)["type"] == json::value(type)) return *m;
    }
    ADD_FAILURE() << "no " << type << "; output so far:\n" << output;
    return {};
  }
  // Reads until the output holds `text` after position `from`.
  bool waitOutput(const std::string& text, std::size_t from = 0, std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output.find(text, from) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !next(left)) return false;
    }
    return true;
  }
  // Reads until the coordinator closes the socket.
  bool waitClosed(std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < deadline) {
      next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    }
    return closed_;
  }

  std::string output;
  std::vector<json::object> seen;

 private:
  std::unique_ptr<net::WsClient> ws_;
  bool closed_ = false;
};

json::value statusOf(const ServerProcess& server, const std::string& project) {
  auto r = call("GET", server.base() + "/v1/terminal-sessions/status?agentId=" + std::string(kAgent) +
                           "&projectPath=" + project,
                "", kToken);
  EXPECT_EQ(r.status, 200u) << r.body;
  return r.status == 200 ? parseObject(r.body)["session"] : json::value();
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = dir / "repo";
    project = dir / "repo/app";
    std::filesystem::create_directories(project + "/sub/alpha-folder");
    std::filesystem::create_directories(project + "/alpha-top");
    std::filesystem::path home = dir / "home";
    std::filesystem::create_directories(home);
    // A user's own start-up file: a prompt to recognise, and no first-run questions.
    std::ofstream(home / ".zshrc") << "PS1='tarn-prompt%# '\n";
    server = std::make_unique<ServerProcess>(dir.path(), std::map<std::string, std::string>{
                                                             {"TARNWICK_SHARED_TOKEN", kToken}});
    agent = std::make_unique<AgentProcess>(home, *server, kAgent, kToken,
                                           std::map<std::string, std::string>{{"TARNWICK_REPO_ROOT", repo},
                                                                              {"TARNWICK_PROJECTS", project}});
    ASSERT_TRUE(eventually(
        [&] {
          auto r = call("GET", server->base() + "/v1/agents", "", kToken);
          return r.status == 200 && r.body.find(kAgent) != std::string::npos;
        },
        20s))
        << agent->log();
  }

  json::value statusSession() { return statusOf(*server, project); }

  TempDir dir;
  std::string repo, project;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<AgentProcess> agent;
};

}  // namespace

TEST_F(TerminalTest, CommandModeRunsCommandsFollowsCdAndEndsCleanly) {
  Phone phone(*server, project, "");
  auto opened = phone.expect("terminal.opened");
  ASSERT_EQ(opened["status"], "running") << agent->log();
  std::string sessionId(opened["sessionId"].as_string());
  ASSERT_TRUE(phone.waitOutput("[terminal started in " + project + "]"));

  auto live = statusSession();
  ASSERT_TRUE(live.is_object());
  EXPECT_EQ(live.as_object()["sessionId"], json::value(sessionId));
  EXPECT_EQ(live.as_object()["status"], "running");

  std::size_t mark = phone.output.size();
  phone.type("echo hello-$((6*7))\n");
  ASSERT_TRUE(phone.waitOutput("hello-42", mark)) << phone.output;
  // Echo is off in command mode: the typed line itself never comes back.
  EXPECT_EQ(phone.output.find("$((6*7))"), std::string::npos) << phone.output;

  // Completion before and after a cd: the word completes against the shell's folder.
  phone.send(json::object{{"type", "terminal.complete"}, {"line", "ls alp"}, {"cursor", 6}});
  auto before = phone.expect("terminal.completion");
  EXPECT_EQ(before["replacement"], "alpha-top/");
  phone.type("cd sub\n");
  phone.send(json::object{{"type", "terminal.complete"}, {"line", "ls alp"}, {"cursor", 6}});
  auto after = phone.expect("terminal.completion");
  EXPECT_EQ(after["replacementStart"], 3);
  EXPECT_EQ(after["replacementEnd"], 6);
  EXPECT_EQ(after["replacement"], "alpha-folder/");
  mark = phone.output.size();
  phone.type("pwd\n");
  EXPECT_TRUE(phone.waitOutput(project + "/sub", mark)) << phone.output;

  phone.send(json::object{{"type", "terminal.close"}});
  auto closed = phone.expect("terminal.closed");
  EXPECT_EQ(closed["sessionId"], json::value(sessionId));
  EXPECT_TRUE(statusSession().is_null());

  // With the session gone a new one needs no replace.
  Phone again(*server, project, "mode=open");
  EXPECT_EQ(again.expect("terminal.opened")["status"], "running");
}

TEST_F(TerminalTest, InteractiveShellPromptsEchoesResizesInterruptsAndReportsItsExit) {
  Phone phone(*server, project, "mode=interactive");
  auto opened = phone.expect("terminal.opened");
  ASSERT_EQ(opened["mode"], "interactive") << agent->log();
  ASSERT_TRUE(phone.waitOutput("tarn-prompt")) << phone.output << agent->log();

  std::size_t mark = phone.output.size();
  phone.type("echo typed-$((20+22))x");
  ASSERT_TRUE(phone.waitOutput("typed-$((20+22))x", mark)) << phone.output;
  phone.type("\r");
  ASSERT_TRUE(phone.waitOutput("typed-42x", mark)) << phone.output;

  phone.send(json::object{{"type", "terminal.resize"}, {"cols", 120}, {"rows", 40}});
  auto status = phone.expect("terminal.status");
  EXPECT_EQ(status["message"], "Terminal ready (120x40)");
  mark = phone.output.size();
  phone.type("stty size\r");
  EXPECT_TRUE(phone.waitOutput("40 120", mark)) << phone.output;

  // The interrupt ends the foreground command; the next line runs at once, not in 100 s.
  mark = phone.output.size();
  phone.type("sleep 100\r");
  ASSERT_TRUE(eventually([&] { return descendantNamed(agent->pid(), "sleep"); }, 15s)) << phone.output;
  phone.send(json::object{{"type", "terminal.signal"}, {"signal", " CTRL_C "}});
  phone.type("echo after-$((1+1))\r");
  EXPECT_TRUE(phone.waitOutput("after-2", mark)) << phone.output;
  EXPECT_FALSE(descendantNamed(agent->pid(), "sleep"));

  phone.type("exit 3\r");
  auto closed = phone.expect("terminal.closed");
  EXPECT_EQ(closed["exitCode"], 3) << phone.output;
  // Reaped before its end was reported: no zombie, no shell left under the agent.
  for (const auto& child : childrenOf(agent->pid())) {
    EXPECT_NE(child.state, 'Z') << "zombie child " << child.pid;
  }
  EXPECT_TRUE(eventually([&] { return childrenOf(agent->pid()).empty(); }, 10s));
  EXPECT_TRUE(statusSession().is_null());
}

TEST_F(TerminalTest, ReattachReplaysDisplacesRefusesAndReplaces) {
  Phone first(*server, project, "mode=interactive");
  std::string sessionId(first.expect("terminal.opened")["sessionId"].as_string());
  ASSERT_TRUE(first.waitOutput("tarn-prompt")) << agent->log();
  first.type("echo marker-$((3*3))\r");
  ASSERT_TRUE(first.waitOutput("marker-9"));

  // A second phone re-attaches: it is shown the recent output, the first one is let go.
  Phone second(*server, project, "mode=attach");
  auto reopened = second.expect("terminal.opened");
  EXPECT_EQ(reopened["sessionId"], json::value(sessionId));
  ASSERT_TRUE(second.waitOutput("marker-9"));
  bool allSnapshots = true;
  for (const auto& m : second.seen) {
    if (m.at("type") == "terminal.output") allSnapshots = allSnapshots && m.contains("snapshot") && m.at("snapshot") == true;
  }
  EXPECT_TRUE(allSnapshots);
  auto displaced = first.expect("terminal.error");
  EXPECT_EQ(displaced["error"], "terminal session was attached from another client");
  EXPECT_TRUE(first.waitClosed());

  // The attached phone keeps receiving live output.
  std::size_t mark = second.output.size();
  second.type("echo live-$((5+5))\r");
  EXPECT_TRUE(second.waitOutput("live-10", mark));

  Phone refused(*server, project, "mode=open");
  EXPECT_EQ(refused.expect("terminal.error")["error"], "active terminal session already exists");
  EXPECT_TRUE(refused.waitClosed());

  Phone replacing(*server, project, "mode=interactive&replace=TRUE");
  auto fresh = replacing.expect("terminal.opened");
  EXPECT_NE(fresh["sessionId"], json::value(sessionId));
  // The replaced session ends, and its phone hears of it.
  EXPECT_EQ(second.expect("terminal.closed", 20s)["sessionId"], json::value(sessionId));
  auto live = statusSession();
  ASSERT_TRUE(live.is_object());
  EXPECT_EQ(live.as_object()["sessionId"], fresh["sessionId"]);
}

TEST_F(TerminalTest, AgentDisconnectFailsTheSessionAndClosesThePhone) {
  Phone phone(*server, project, "mode=interactive");
  phone.expect("terminal.opened");
  ASSERT_TRUE(statusSession().is_object());
  agent->stop(SIGKILL);
  auto error = phone.expect("terminal.error");
  EXPECT_EQ(error["error"], "agent disconnected");
  EXPECT_TRUE(phone.waitClosed());
  EXPECT_TRUE(statusSession().is_null());

  // With no agent the socket is refused before the upgrade.
  auto refused = Phone::dial(*server, project, "mode=open");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_NE(refused.body.find("agent not connected"), std::string::npos) << refused.body;
}

namespace {

// The coordinator's side alone, with a scripted agent: what the agent is told, and what the
// phone is told before and after the upgrade.
class TerminalRelayWire : public ::testing::Test {
 protected:
  void SetUp() override {
    // "other" was paired with a token of its own.
    std::string statePath = dir / "state.json";
    seedAgentSecrets(statePath + ".agents.json", {{"other", "other-token"}});
    server = std::make_unique<ServerProcess>(
        dir.path(), std::map<std::string, std::string>{{"TARNWICK_SHARED_TOKEN", kToken},
                                                       {"TARNWICK_COORDINATOR_STATE_PATH", statePath}});
  }
  TempDir dir;
  std::unique_ptr<ServerProcess> server;
};

const json::object& payloadOf(const json::object& command) { return command.at("payload").as_object(); }

}  // namespace

TEST_F(TerminalRelayWire, RefusalsCommandsAttachAndReplace) {
  auto noAgent = Phone::dial(*server, "/proj", "");
  EXPECT_EQ(noAgent.status, 409u);
  ScriptedAgent agent(*server, kAgent, kToken);
  agent.registerWith();
  auto missing = Phone::dial(*server, "%20", "");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body, "agentId and projectPath are required\n");
  // A token of another agent passes the door but not this agent's check.
  auto stranger = Phone::dial(*server, "/proj", "", "other-token");
  EXPECT_EQ(stranger.status, 401u);
  EXPECT_EQ(stranger.body, "unauthorized for agent\n");

  for (const char* query : {"mode=command", "mode=attach"}) {
    Phone refused(*server, "/proj", query);
    auto error = refused.expect("terminal.error");
    EXPECT_EQ(error["error"], std::string(query) == "mode=command" ? "unsupported terminal mode" : "terminal session not found");
    EXPECT_TRUE(refused.waitClosed());
  }

  Phone phone(*server, "/proj", "mode=INTERACTIVE");
  auto open = agent.expect("terminal.open");
  std::string id(payloadOf(open).at("sessionId").as_string());
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(payloadOf(open).at("projectPath"), "/proj");
  EXPECT_EQ(payloadOf(open).at("mode"), "interactive");
  EXPECT_EQ(payloadOf(open).at("replace"), false);
  EXPECT_FALSE(payloadOf(open).contains("replaceSessionId"));
  EXPECT_FALSE(open.contains("taskId") && !open.at("taskId").as_string().empty());
  auto opening = statusOf(*server, "/proj");
  ASSERT_TRUE(opening.is_object());
  EXPECT_EQ(opening.as_object()["status"], "opening");

  agent.send(json::object{{"type", "terminal.opened"}, {"sessionId", id}, {"projectPath", "/proj"}, {"status", "running"}});
  EXPECT_EQ(phone.expect("terminal.opened")["sessionId"], json::value(id));

  // The socket's session wins over any the phone names; missing numbers are 1.
  phone.send(json::object{{"type", "terminal.resize"}, {"cols", 100}, {"sessionId", "forged"}});
  auto resize = agent.expect("terminal.resize");
  EXPECT_EQ(payloadOf(resize), (json::object{{"sessionId", id}, {"cols", 100}, {"rows", 1}}));

  // Nothing buffered yet: the re-attaching phone asks the agent for its output.
  Phone second(*server, "/proj", "mode=attach&sessionId=" + id);
  EXPECT_EQ(second.expect("terminal.opened")["status"], "running");
  EXPECT_EQ(payloadOf(agent.expect("terminal.attach")).at("sessionId"), json::value(id));
  EXPECT_EQ(phone.expect("terminal.error")["error"], "terminal session was attached from another client");

  // With output buffered the coordinator replays it itself: the next command the agent
  // sees is the third phone's own.
  agent.send(json::object{{"type", "terminal.output"}, {"sessionId", id}, {"projectPath", "/proj"}, {"data", "kept\n"}});
  EXPECT_EQ(second.expect("terminal.output")["data"], "kept\n");
  Phone third(*server, "/proj", "mode=attach");
  auto replay = third.expect("terminal.output");
  EXPECT_EQ(replay["data"], "kept\n");
  EXPECT_EQ(replay["snapshot"], true);
  third.send(json::object{{"type", "terminal.signal"}, {"signal", " interrupt "}});
  auto next = agent.next();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["type"], "terminal.signal");
  EXPECT_EQ(payloadOf(*next).at("signal"), "interrupt");

  Phone replacing(*server, "/proj", "replace=TRUE");
  auto reopen = agent.expect("terminal.open");
  EXPECT_EQ(payloadOf(reopen).at("mode"), "command");
  EXPECT_EQ(payloadOf(reopen).at("replace"), true);
  EXPECT_EQ(payloadOf(reopen).at("replaceSessionId"), json::value(id));
  std::string fresh(payloadOf(reopen).at("sessionId").as_string());

  // The agent's error fails the session; one without a session id is only logged.
  agent.send(json::object{{"type", "terminal.error"}, {"sessionId", fresh}, {"projectPath", "/proj"},
                          {"error", "Failed to allocate PTY: x"}, {"message", "Failed to allocate PTY: x"}});
  EXPECT_EQ(replacing.expect("terminal.error")["error"], "Failed to allocate PTY: x");
  agent.send(json::object{{"type", "terminal.error"}, {"error", "no id"}});
  EXPECT_TRUE(eventually([&] {
    return server->log().find("agentWS: terminal.error without sessionId agentId=mac-1 error=no id") != std::string::npos;
  }));
  // The replaced session was still live until the agent reported its end.
  agent.send(json::object{{"type", "terminal.closed"}, {"sessionId", id}, {"projectPath", "/proj"}, {"exitCode", 0}});
  EXPECT_EQ(third.expect("terminal.closed")["exitCode"], 0);
  EXPECT_TRUE(eventually([&] { return statusOf(*server, "/proj").is_null(); }));
}
