#include "agent/terminal/terminal_session_manager.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "agent/exec/shell_environment.h"
#include "agent/base/json_value.h"
#include "agent/terminal/terminal_commands.h"
#include "agent/terminal/terminal_text.h"

namespace tarn::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the manager takes from the program: the profile's repository folder and the activity
// it keeps the machine awake for.
class FakeServices : public ActivityPort, public ProfilePort {
 public:
  explicit FakeServices(std::string repoRoot) : repoRoot_(std::move(repoRoot)) {}
  AgentProfile loadProfile() override {
    AgentProfile p;
    p.repoRoot = repoRoot_;
    return p;
  }
  asio::awaitable<bool> codexAvailable(std::optional<std::string>) override { co_return false; }
  AgentResult<std::string> addProject(const std::string& path) override { return path; }
  void registerManagedProjectIfPresent(std::string_view) override {}
  void beginActivity(const std::string& r) override { activities.push_back("+" + r); }
  void endActivity(const std::string& r) override { activities.push_back("-" + r); }

  std::vector<std::string> activities;

 private:
  std::string repoRoot_;
};

// The manager on a loop this test runs itself; events are collected as they are sent.
class TerminalSessionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-terminal-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root + "/app/src");
    // Interactive shells start in a home of the test's own, without first-run questions.
    fs::create_directories(root + "/home");
    std::ofstream(root + "/home/.zshrc") << "PS1='test%# '\n";
    if (const char* h = ::getenv("HOME")) savedHome = h;
    ::setenv("HOME", (root + "/home").c_str(), 1);
    services = std::make_shared<FakeServices>(root);
    makeManager({});
  }
  void makeManager(TerminalSessionOptions options) {
    options.killDelay = 200ms;
    manager = std::make_shared<TerminalSessionManager>(
        io.get_executor(), [this](json::object e) { events.push_back(std::move(e)); }, services, services,
        [this](std::string_view line) { diags.emplace_back(line); }, nullptr, options);
  }
  void TearDown() override {
    manager.reset();
    io.poll();
    if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Runs the loop until an event matching `match` arrives (events before it stay in `events`).
  std::optional<json::object> waitFor(const std::function<bool(const json::object&)>& match,
                                      std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; scanned < events.size(); ++scanned) {
        if (match(events[scanned])) return events[scanned++];
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      io.run_one_for(50ms);
    }
  }
  std::optional<json::object> waitType(const std::string& type, std::chrono::milliseconds limit = 10s) {
    return waitFor([&](const json::object& e) { return e.at("type") == json::value(type); }, limit);
  }
  // Output after the events scanned so far, until it holds `text`.
  bool waitOutput(const std::string& id, const std::string& text) {
    std::string seen;
    return waitFor([&](const json::object& e) {
             if (e.at("type") != "terminal.output" || e.at("sessionId") != json::value(id)) return false;
             seen += std::string(e.at("data").as_string());
             return seen.find(text) != std::string::npos;
           })
        .has_value();
  }
  void type(const std::string& id, const std::string& text) { manager->sendInput(id, encodeBase64(text)); }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.at("type") == "terminal.error") out.emplace_back(e.at("error").as_string());
    }
    return out;
  }

  asio::io_context io;
  // The loop stays up between sessions, when nothing is pending on it.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::string root;
  std::shared_ptr<FakeServices> services;
  std::shared_ptr<TerminalSessionManager> manager;
  std::vector<json::object> events;
  std::vector<std::string> diags;
  std::size_t scanned = 0;
  std::optional<std::string> savedHome;
};

TEST(TerminalCommands, ReplaceFlag) {
  struct Case {
    JSONValue value;
    bool want;
  } cases[] = {
      {JSONValue(true), true},   {JSONValue(false), false}, {JSONValue(1), true},     {JSONValue(1.7), true},
      {JSONValue(2), false},     {JSONValue(0), false},     {JSONValue("true"), true}, {JSONValue("1"), true},
      {JSONValue("TRUE"), false}, {JSONValue("Yes"), true}, {JSONValue("y"), true},    {JSONValue(" yes"), false},
      {JSONValue("no"), false},  {JSONValue(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalReplaceFlag(&c.value), c.want);
  EXPECT_FALSE(terminalReplaceFlag(nullptr));
}

TEST(TerminalWorkspace, ResolveWorkspacePath) {
  char tmpl[] = "/tmp/tarn-workspace-XXXXXX";
  std::string repo = ::mkdtemp(tmpl);
  fs::create_directories(repo + "/app");
  fs::create_directories(repo + "/proj/legacy");
  EXPECT_EQ(resolveWorkspacePath(repo, repo + "/app"), repo + "/app");
  EXPECT_EQ(resolveWorkspacePath(repo, "app"), repo + "/app");
  EXPECT_EQ(resolveWorkspacePath(repo, "legacy"), repo + "/proj/legacy");
  EXPECT_EQ(resolveWorkspacePath(repo, "missing"), repo);
  EXPECT_EQ(resolveWorkspacePath(repo, "/nowhere/at/all"), repo);
  fs::remove_all(repo);
}

TEST_F(TerminalSessionManagerTest, CommandSessionRunsLinesReportsOutputBeforeItsEndAndReleasesItsActivity) {
  manager->open(" S1 ", "app", "command", false, std::nullopt);
  auto opened = waitType("terminal.opened");
  ASSERT_TRUE(opened) << ::testing::PrintToString(errors());
  EXPECT_EQ(opened->at("sessionId"), "S1");
  EXPECT_FALSE(opened->contains("mode"));
  auto banner = waitType("terminal.output");
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->at("data"), json::value("[terminal started in " + root + "/app]\n[try: pwd, ls, codex, claude]\n"));
  EXPECT_EQ(services->activities, std::vector<std::string>{"+terminal:S1"});

  type("S1", "cd src\necho \"dir=$PWD\"; printf 'last-line\\n'; exit 5\n");
  auto closed = waitType("terminal.closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("exitCode"), 5);
  // Everything the shell wrote came before its end.
  std::string output;
  for (const auto& e : events) {
    if (e.at("type") == "terminal.output") output += std::string(e.at("data").as_string());
  }
  EXPECT_NE(output.find("dir=" + root + "/app/src"), std::string::npos) << output;
  EXPECT_NE(output.find("last-line"), std::string::npos) << output;
  EXPECT_EQ(output.find("echo"), std::string::npos) << "echo is off: " << output;
  EXPECT_EQ(services->activities, (std::vector<std::string>{"+terminal:S1", "-terminal:S1"}));
  EXPECT_TRUE(manager->sessionIds().empty());
}

TEST_F(TerminalSessionManagerTest, AttachReplaysKeptOutputButNotTheBanner) {
  manager->open("S1", "app", "", false, std::nullopt);
  ASSERT_TRUE(waitType("terminal.opened"));
  type("S1", "echo one; echo two\n");
  ASSERT_TRUE(waitOutput("S1", "two"));
  std::size_t before = events.size();
  manager->attach("S1");
  std::string replayed;
  for (std::size_t i = before; i < events.size(); ++i) {
    const auto& e = events[i];
    if (i == before) {
      EXPECT_EQ(e.at("type"), "terminal.opened");
      EXPECT_EQ(e.at("status"), "running");
      continue;
    }
    EXPECT_EQ(e.at("type"), "terminal.output");
    EXPECT_EQ(e.at("snapshot"), true);
    replayed += std::string(e.at("data").as_string());
  }
  EXPECT_NE(replayed.find("one"), std::string::npos);
  EXPECT_NE(replayed.find("two"), std::string::npos);
  EXPECT_EQ(replayed.find("terminal started"), std::string::npos);

  manager->attach("nope");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("error"), "Terminal session not found.");
  EXPECT_EQ(events.back().at("projectPath"), "");
}

TEST_F(TerminalSessionManagerTest, OneSessionPerProjectUnlessReplaced) {
  manager->open("", "app", "", false, std::nullopt);
  manager->open("S1", " ", "", false, std::nullopt);
  EXPECT_EQ(errors(), (std::vector<std::string>(2, "Missing terminal session id or project path.")));

  manager->open("S1", "app", "", false, std::nullopt);
  ASSERT_TRUE(waitType("terminal.opened"));
  manager->open("S2", "app", "", false, std::nullopt);
  EXPECT_EQ(errors().back(), "Active terminal session already exists for this project.");
  EXPECT_EQ(manager->sessionIds(), std::vector<std::string>{"S1"});

  // Replace with a blank id closes whatever owns the project; the old session's end does not
  // take the project from the new one.
  manager->open("S2", "app", "", true, std::string("  "));
  auto closed = waitFor([](const json::object& e) { return e.at("type") == "terminal.closed"; });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("sessionId"), "S1");
  EXPECT_EQ(closed->at("exitCode"), SIGTERM);
  EXPECT_EQ(manager->sessionIds(), std::vector<std::string>{"S2"});
  manager->open("S3", "app", "", false, std::nullopt);
  EXPECT_EQ(errors().back(), "Active terminal session already exists for this project.");
}

TEST_F(TerminalSessionManagerTest, ResizeSetsTheWindowWithinItsLimits) {
  manager->open("S1", "app", "", false, std::nullopt);
  ASSERT_TRUE(waitType("terminal.opened"));
  struct Case {
    std::int64_t cols, rows;
    const char* message;
    const char* size;  // what `stty size` prints: rows, then columns
  } cases[] = {
      {120, 40, "Terminal ready (120x40)", "40 120"},
      {0, -5, "Terminal ready (0x0)", "1 1"},
      {100000, 70000, "Terminal ready (100000x70000)", "65535 65535"},
  };
  for (const auto& c : cases) {
    manager->resize("S1", c.cols, c.rows);
    auto status = waitType("terminal.status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->at("message"), c.message);
    type("S1", "stty size\n");
    EXPECT_TRUE(waitOutput("S1", c.size)) << c.size;
  }
}

TEST_F(TerminalSessionManagerTest, ShellsNeverInheritTheAgentsToken) {
  ::setenv("TARNWICK_SHARED_TOKEN", "agent-secret-token", 1);
  manager->open("S1", "app", "", false, std::nullopt);
  ASSERT_TRUE(waitType("terminal.opened"));
  ::unsetenv("TARNWICK_SHARED_TOKEN");
  type("S1", "echo \"token=${TARNWICK_SHARED_TOKEN:-none}\"\n");
  EXPECT_TRUE(waitOutput("S1", "token=none"));
}

TEST_F(TerminalSessionManagerTest, SignalsAndClose) {
  manager->open("S1", "app", "", false, std::nullopt);
  ASSERT_TRUE(waitType("terminal.opened"));
  manager->signal("S1", "bogus");
  manager->signal("missing", "kill");
  type("S1", "echo alive\n");
  ASSERT_TRUE(waitOutput("S1", "alive"));
  manager->signal("S1", " SIGKILL ");
  auto closed = waitType("terminal.closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("exitCode"), SIGKILL);

  // A shell that ignores SIGTERM is killed after the delay.
  manager->open("S2", "app", "interactive", false, std::nullopt);
  auto opened = waitType("terminal.opened");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->at("mode"), "interactive");
  auto pid = manager->pid("S2");
  ASSERT_TRUE(pid);
  ASSERT_TRUE(waitOutput("S2", "test"));  // the prompt: the shell reads its terminal now
  type("S2", "trap '' TERM; echo trapped-$((2*2))\r");
  ASSERT_TRUE(waitOutput("S2", "trapped-4"));
  manager->close("S2");
  closed = waitType("terminal.closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("exitCode"), 128 + SIGKILL);
  EXPECT_NE(::kill(*pid, 0), 0) << "the shell is gone and reaped";
  EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
}

TEST_F(TerminalSessionManagerTest, CompletionFollowsTheTrackedDirectory) {
  fs::create_directories(root + "/app/src/widgets");
  manager->open("S1", "app", "", false, std::nullopt);
  ASSERT_TRUE(waitType("terminal.opened"));
  type("S1", "cd src\n");
  EXPECT_EQ(manager->currentDirectory("S1"), root + "/app/src");
  manager->complete("S1", "ls wid", 6);
  auto completion = waitType("terminal.completion");
  ASSERT_TRUE(completion);
  EXPECT_EQ(completion->at("replacement"), "widgets/");
  EXPECT_EQ(completion->at("suggestions"), (json::array{"widgets/"}));
  EXPECT_EQ(completion->at("replacementStart"), 3);
  // Input that is not base64 is neither written nor followed.
  manager->sendInput("S1", "Y2QgLi4K\n");
  EXPECT_EQ(manager->currentDirectory("S1"), root + "/app/src");
}

TEST_F(TerminalSessionManagerTest, OpenBeyondTheSessionCapIsRefusedUntilOneEnds) {
  makeManager({.maxSessions = 2});
  fs::create_directories(root + "/lib");
  manager->open("S1", "app", "", false, std::nullopt);
  manager->open("S2", "app/src", "interactive", false, std::nullopt);
  ASSERT_TRUE(waitType("terminal.opened"));
  ASSERT_TRUE(waitType("terminal.opened"));
  manager->open("S3", "lib", "", false, std::nullopt);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().at("type"), "terminal.error");
  EXPECT_EQ(events.back().at("sessionId"), "S3");
  EXPECT_EQ(events.back().at("error"), "Too many terminal sessions are open (at most 2); close one first.");
  EXPECT_EQ(manager->sessionIds(), (std::vector<std::string>{"S1", "S2"}));

  // Replacing a session needs no room of its own, and a session that ended leaves room.
  manager->open("S4", "app", "", true, std::nullopt);
  auto opened = waitType("terminal.opened");
  ASSERT_TRUE(opened) << ::testing::PrintToString(errors());
  EXPECT_EQ(opened->at("sessionId"), "S4");
  manager->close("S2");
  ASSERT_TRUE(waitFor(
      [](const json::object& e) { return e.at("type") == "terminal.closed" && e.at("sessionId") == "S2"; }));
  manager->open("S5", "lib", "", false, std::nullopt);
  opened = waitType("terminal.opened");
  ASSERT_TRUE(opened) << ::testing::PrintToString(errors());
  EXPECT_EQ(opened->at("sessionId"), "S5");
  EXPECT_EQ(errors().size(), 1u) << ::testing::PrintToString(errors());
}

TEST_F(TerminalSessionManagerTest, SessionNothingIsSentToIsClosedAfterTheIdleLimitWhileAUsedOneStays) {
  makeManager({.idleLimit = 1500ms});
  manager->open("USED", "app", "", false, std::nullopt);
  manager->open("IDLE", "app/src", "interactive", false, std::nullopt);
  ASSERT_TRUE(waitType("terminal.opened"));
  ASSERT_TRUE(waitType("terminal.opened"));
  auto idlePid = manager->pid("IDLE");
  ASSERT_TRUE(idlePid);

  // Every kind of command from the phone's side counts as use.
  int turn = 0;
  std::vector<std::function<void()>> uses{
      [&] { type("USED", ":\n"); },
      [&] { manager->resize("USED", 80, 24); },
      [&] { manager->complete("USED", "ls s", 4); },
      [&] { manager->attach("USED"); },
      [&] { manager->signal("USED", "none"); },
  };
  std::optional<json::object> idleClosed;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!idleClosed && std::chrono::steady_clock::now() < deadline) {
    uses[turn++ % uses.size()]();
    io.run_for(20ms);
    for (; scanned < events.size() && !idleClosed; ++scanned) {
      if (events[scanned].at("type") == "terminal.closed") idleClosed = events[scanned];
    }
  }
  ASSERT_TRUE(idleClosed);
  EXPECT_EQ(idleClosed->at("sessionId"), "IDLE");
  EXPECT_EQ(idleClosed->at("error"), "Terminal session closed: nothing was sent to it for 1500 ms.");
  EXPECT_NE(::kill(*idlePid, 0), 0) << "the idle shell is gone";
  EXPECT_EQ(manager->sessionIds(), std::vector<std::string>{"USED"});

  // Left alone, the other one goes the same way.
  auto usedClosed = waitFor([](const json::object& e) { return e.at("type") == "terminal.closed"; }, 30s);
  ASSERT_TRUE(usedClosed);
  EXPECT_EQ(usedClosed->at("sessionId"), "USED");
  EXPECT_TRUE(manager->sessionIds().empty());
  EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
}

TEST_F(TerminalSessionManagerTest, DestroyingTheManagerLeavesNoShellBehind) {
  manager->open("S1", "app", "interactive", false, std::nullopt);
  ASSERT_TRUE(waitType("terminal.opened"));
  auto pid = manager->pid("S1");
  ASSERT_TRUE(pid);
  manager.reset();
  EXPECT_NE(::kill(*pid, 0), 0);
}

}  // namespace
}  // namespace tarn::agent
