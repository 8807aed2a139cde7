// The ostrel-pair program as a user runs it: its terminal output read back by a real QR
// decoder, its answers when the agent is not set up, and where the token may appear.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/base/settings_store.h"
#include "agent/desktop/pairing.h"
#include "agent/desktop/qr_test_support.h"
#include "net/server_tls.h"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;
using testing::Ran;

constexpr const char* kToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class OstrelPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-ostrel-pair-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/home");
    env_ = {{"HOME", dir_ + "/home"},
            {"XDG_CONFIG_HOME", dir_ + "/config"},
            {"XDG_STATE_HOME", dir_ + "/state"},
            {"XDG_DATA_HOME", dir_ + "/data"},
            {"PATH", "/usr/bin:/bin"}};
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string settingsPath() const { return dir_ + "/config/ostrel/settings.json"; }
  std::string logText() const { return readFile(dir_ + "/state/ostrel/Ostrel.log"); }

  void writeSettings(std::optional<std::string> token) {
    auto store = SettingsStore::open(settingsPath());
    // Not in normalised form: reading it must not rewrite the file.
    store->set("agentId", "Agent 7");
    if (token) store->set("token", *token);
    store->setInteger("serverPort", 8093);
    ASSERT_TRUE(store->synchronize());
  }
  Ran run(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(TARN_OSTREL_PAIR_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::runProgram(argv, env_);
  }
  static std::string hostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name[0] ? name : "My Mac";
  }
  // The token appears nowhere whole, nor its first dozen characters.
  void expectNoToken(const std::string& text, const std::string& what) {
    EXPECT_EQ(text.find(std::string(kToken).substr(0, 12)), std::string::npos) << what << ":\n" << text;
  }

  std::string dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(OstrelPairTest, TerminalCodeDecodesToThePayload) {
  auto lan = currentLANIPv4Address();
  if (!lan) GTEST_SKIP() << "this machine has no LAN address to pair with";
  writeSettings(kToken);
  std::string settingsBefore = readFile(settingsPath());
  const std::string expected = R"({"kind":"ostrel.pairing","version":1,"name":")" + hostName() +
                               R"(","serverURL":"http://)" + *lan +
                               R"(:8093","agentId":"agent-7","token":")" + kToken + R"("})";
  const std::string details =
      "Server URL: http://" + *lan + ":8093\nAgent ID: agent-7\nToken: fedcba...\n";

  for (bool lightOnDark : {false, true}) {
    Ran ran = lightOnDark ? run({"--light-on-dark"}) : run({});
    ASSERT_EQ(ran.status, 0) << ran.err;
    // The code, one empty line, the details.
    std::size_t gap = ran.out.find("\n\n");
    ASSERT_NE(gap, std::string::npos) << ran.out;
    std::string code = ran.out.substr(0, gap + 1);
    EXPECT_EQ(ran.out.substr(gap + 2), details);
    auto rows = testing::parseHalfBlocks(code, lightOnDark);
    ASSERT_TRUE(rows) << ran.out;
    int w = static_cast<int>((*rows)[0].size()), h = static_cast<int>(rows->size());
    std::string image = dir_ + "/terminal.pgm";
    // Characters drawn as square cells of two halves; the output's own quiet zone only.
    testing::writePGM(testing::drawCells(w, h, [&](int x, int y) { return (*rows)[y][x]; }, 6, 0), image);
    EXPECT_EQ(testing::decodeWithZbar(image), expected) << "lightOnDark=" << lightOnDark;
    expectNoToken(ran.out, "stdout");
    expectNoToken(ran.err, "stderr");
  }
  std::string log = logText();
  EXPECT_NE(log.find("Pairing payload serverURL=http://" + *lan + ":8093 agentId=agent-7 tokenSet=true"),
            std::string::npos)
      << log;
  expectNoToken(log, "the agent log");
  EXPECT_EQ(readFile(settingsPath()), settingsBefore);
}

TEST_F(OstrelPairTest, JsonWithAGivenCertificate) {
  auto lan = currentLANIPv4Address();
  if (!lan) GTEST_SKIP() << "this machine has no LAN address to pair with";
  writeSettings(kToken);
  std::string cert = dir_ + "/coordinator.pem";
  ASSERT_TRUE(net::writeSelfSignedPair(cert, dir_ + "/coordinator.key", {"localhost"}));
  auto fingerprint = net::pemCertificateFingerprint(cert);
  ASSERT_TRUE(fingerprint);
  Ran ran = run({"--json", "--cert", cert});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, R"({"kind":"ostrel.pairing","version":1,"name":")" + hostName() + R"(","serverURL":"http://)" +
                         *lan + R"(:8093","agentId":"agent-7","token":")" + kToken + R"(","certSHA256":")" +
                         *fingerprint + "\"}\n");
  expectNoToken(logText(), "the agent log");
}

TEST_F(OstrelPairTest, NoTokenSaysSoWithTheDetailsAndWritesNothing) {
  writeSettings(" ");
  std::string settingsBefore = readFile(settingsPath());
  Ran ran = run({});
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find("no token is stored in " + settingsPath()), std::string::npos) << ran.err;
  EXPECT_EQ(ran.out, "Server URL: http://127.0.0.1:8093\nAgent ID: agent-7\nToken: Not set\n");
  EXPECT_EQ(readFile(settingsPath()), settingsBefore);
}

TEST_F(OstrelPairTest, NoSettingsAtAllCreatesNone) {
  Ran ran = run({});
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find("start TarnwickMacAgent once"), std::string::npos) << ran.err;
  EXPECT_EQ(ran.out, "");
  EXPECT_FALSE(fs::exists(settingsPath()));
}

// In a network namespace of its own the program sees no LAN address at all.
TEST_F(OstrelPairTest, NoLANAddressGivesTheManualDetails) {
  writeSettings(kToken);
  Ran probe = testing::runProgram({"unshare", "-rn", "true"}, env_);
  if (probe.status != 0) GTEST_SKIP() << "no network namespace for this user: " << probe.err;
  Ran ran = run({}, {"unshare", "-rn"});
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_NE(ran.err.find("LAN IP was not detected."), std::string::npos) << ran.err;
  EXPECT_EQ(ran.out, "Server URL: http://127.0.0.1:8093\nAgent ID: agent-7\nToken: fedcba...\n");
  expectNoToken(ran.out + ran.err + logText(), "output and log");
}

TEST_F(OstrelPairTest, OptionsAndTheirErrors) {
  writeSettings(kToken);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stdoutHas;
    std::string stderrHas;
  };
  for (const Case& c : std::vector<Case>{
           {{"--help"}, 0, "Usage: ostrel-pair", ""},
           {{"--bogus"}, 2, "", "unknown option --bogus"},
           {{"--cert"}, 2, "", "--cert needs the path"},
           {{"--cert="}, 2, "", "--cert needs the path"},
           {{"--cert", dir_ + "/missing.pem"}, 2, "", "--cert " + dir_ + "/missing.pem: "},
       }) {
    Ran ran = run(c.args);
    EXPECT_EQ(ran.status, c.status) << c.args[0];
    EXPECT_NE(ran.out.find(c.stdoutHas), std::string::npos) << ran.out;
    EXPECT_NE(ran.err.find(c.stderrHas), std::string::npos) << ran.err;
    expectNoToken(ran.out + ran.err, c.args[0]);
  }
}

}  // namespace
}  // namespace tarn::agent
