// The browser client in Debian's chromium at a phone's size, against the real coordinator
// (which serves the page) and the real headless agent; chat and proposals use the real
// claude and codex with the scripted model API. Each scenario is a script in
// web/e2e/scenario.mjs that drives the page by role and accessible name and prints
// "ok <name>" or "FAIL <why>"; it prints "gate" when the task it started waits for the
// test to create the project's "go-on" file.
// TARN_WEB_SHOTS=<folder> keeps the phone-size screenshots the scenarios take.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/files.h"
#include "harness.h"
#include "model_api_mock.h"

using namespace tarn;
using namespace tarn::e2e;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "web-phone-and-agent-secret";
constexpr const char* kAgent = "mac-web";

std::string webDir() { return std::string(TARN_SOURCE_DIR) + "/web"; }

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project = dir / "repo/app";
    fs::create_directories(project + "/sub");
    std::ofstream(project + "/hello.txt") << "hello\n";
    std::ofstream(project + "/sub/keep.txt") << "untouched\n";
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "claude");
    fs::create_directories(dir / "browser-home");
    server = std::make_unique<ServerProcess>(
        dir.path(), std::map<std::string, std::string>{{"TARNWICK_SHARED_TOKEN", kToken},
                                                       {"TARNWICK_COORDINATOR_STATE_PATH", dir / "state.json"}});
    auto page = call("GET", server->base() + "/");
    // Only a Node older than 20 builds the coordinator without its page (CMake says so).
    if (page.status == 404) GTEST_SKIP() << "this coordinator was built without the page: " << page.body;
    ASSERT_EQ(page.status, 200u);
    // With the page built, make test has installed both (scripts/bootstrap, the build's npm
    // ci): a missing one is a fault, not a reason to skip.
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "Debian's chromium is not installed (scripts/bootstrap)";
    ASSERT_TRUE(fs::exists(webDir() + "/node_modules/playwright-core"))
        << "web/node_modules is missing (the build runs npm ci)";
  }

  bool aiToolsInstalled() { return fs::exists(aiBin() + "/claude") && fs::exists(aiBin() + "/codex"); }

  // The agent; with the AI tools, pointed at the scripted model API.
  void startAgent(bool withAI) {
    std::map<std::string, std::string> env{
        {"TMPDIR", dir / "tmp"},
        {"TARNWICK_REPO_ROOT", dir / "repo"},
        {"TARNWICK_PROJECTS", project},
    };
    if (withAI) {
      mock = std::make_unique<MockModelAPI>(dir / "mock.err");
      ASSERT_NE(mock->port(), 0) << "the mock model API did not start";
      std::string codexHome = dir / "codex";
      fs::create_directories(codexHome);
      std::ofstream(codexHome + "/config.toml")
          << "model_provider = \"mock\"\nmodel = \"gpt-5.5\"\n\n[analytics]\nenabled = false\n\n"
             "[features]\nplugins = false\n\n[model_providers.mock]\nname = \"mock\"\n"
             "base_url = \"http://127.0.0.1:"
          << mock->port() << "/v1\"\nenv_key = \"MOCK_API_KEY\"\nwire_api = \"responses\"\n";
      std::string base = "http://127.0.0.1:" + std::to_string(mock->port());
      env.insert({{"PATH", aiBin() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
                  {"TARNWICK_MCP_APPROVER_PATH", TARN_PERMIT_BROKER_BIN},
                  {"ANTHROPIC_BASE_URL", base},
                  {"ANTHROPIC_API_KEY", "mock-key"},
                  {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                  {"CLAUDE_CONFIG_DIR", dir / "claude"},
                  {"CODEX_HOME", codexHome},
                  {"MOCK_API_KEY", "mock-key"}});
    }
    agent = std::make_unique<AgentProcess>(dir / "home", *server, kAgent, kToken, env);
    ASSERT_TRUE(eventually(
        [&] {
          auto r = call("GET", server->base() + "/v1/agents", "", kToken);
          return r.status == 200 && r.body.find(kAgent) != std::string::npos &&
                 r.body.find("\"projects\"") != std::string::npos;
        },
        30s))
        << agent->log();
  }

  // Runs one scenario to its end; fails with everything it printed.
  void runScenario(const std::string& name, std::chrono::seconds limit = 300s) {
    std::map<std::string, std::string> env{
        {"TARN_SCENARIO", name},         {"TARN_URL", server->base()}, {"TARN_TOKEN", kToken},
        {"TARN_AGENT", kAgent},          {"TARN_PROJECT", project},    {"HOME", dir / "browser-home"},
        {"TMPDIR", dir / "tmp"},
    };
    if (const char* shots = std::getenv("TARN_WEB_SHOTS")) env["TARN_SHOTS"] = shots;
    std::string errPath = dir / ("scenario-" + name + ".err");
    ChildProcess script(webDir() + "/e2e/scenario.mjs", env, errPath);
    std::string printed;
    bool ok = false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = script.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) break;
      printed += *line + "\n";
      if (*line == "gate") std::ofstream(project + "/go-on") << "";
      if (*line == "ok " + name) ok = true;
    }
    auto status = script.wait(20s);
    EXPECT_TRUE(ok && status == 0) << "scenario " << name << " printed:\n"
                                   << printed << "stderr:\n"
                                   << readFile(errPath).value_or("") << "\nagent log:\n"
                                   << (agent ? agent->log() : "");
  }

  TempDir dir;
  std::string project;
  std::unique_ptr<MockModelAPI> mock;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<AgentProcess> agent;
};

}  // namespace

TEST_F(WebTest, ShellTaskOutputArrivesLiveAndTheTaskSucceeds) {
  startAgent(false);
  runScenario("shell");
}

TEST_F(WebTest, HundredThousandLinesAreEachShownOnceLiveAndAfterTheEnd) {
  startAgent(false);
  runScenario("many-lines", 600s);
}

TEST_F(WebTest, CancelFromThePageCancelsTheTask) {
  startAgent(false);
  runScenario("cancel");
}

TEST_F(WebTest, AReloadMidStreamShowsEveryLineOnce) {
  startAgent(false);
  runScenario("reload");
}

TEST_F(WebTest, AWrongTokenShowsTheMessageAndTheRightOneSignsIn) {
  startAgent(false);
  runScenario("wrong-token");
}

TEST_F(WebTest, TypingEchoHiInTheTerminalShowsHi) {
  startAgent(false);
  runScenario("terminal");
}

TEST_F(WebTest, AProposalApprovedFromThePageIsApplied) {
  if (!aiToolsInstalled()) GTEST_SKIP() << "claude and codex are not installed in " << TARN_AI_CLIS_DIR;
  startAgent(true);
  runScenario("proposal");
  EXPECT_EQ(readFile(project + "/hello.txt").value_or(""), "hello, proposal\n");
  EXPECT_EQ(readFile(project + "/notes/new.txt").value_or(""), "a new note\n");
  EXPECT_EQ(readFile(project + "/sub/keep.txt").value_or(""), "untouched\n");
}

TEST_F(WebTest, AChatToolRequestAllowedFromThePageRuns) {
  if (!aiToolsInstalled()) GTEST_SKIP() << "claude and codex are not installed in " << TARN_AI_CLIS_DIR;
  startAgent(true);
  runScenario("chat");
  EXPECT_EQ(readFile(project + "/f1.txt").value_or(""), "approved\n");
}
