#include "agent/config/runtime_defaults.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

#include "agent/config/agent_profile.h"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;
namespace RD = RuntimeDefaults;

const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class RuntimeDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-defaults-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    home_ = dir_ + "/home";
    fs::create_directories(home_);
    store_ = SettingsStore::open(dir_ + "/config/settings.json");
    log_ = std::make_unique<OstrelLog>(dir_ + "/state/Ostrel.log",
                                       [this](std::string_view line) { echoed_.emplace_back(line); });
    env_ = {{"HOME", home_}};
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> logLines() const {
    std::ifstream in(dir_ + "/state/Ostrel.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
    return lines;
  }
  // An executable path whose neighbourhood holds no deploy.sh.
  std::string exe() const { return dir_ + "/a/b/c/d/e/f/agent"; }

  std::string dir_;
  std::string home_;
  std::shared_ptr<SettingsStore> store_;
  std::unique_ptr<OstrelLog> log_;
  std::vector<std::string> echoed_;
  EnvironmentMap env_;
};

TEST(RuntimeDefaultsModes, TruthValuesAreTrimmedAndCaseBlind) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{{" Yes\n", true},
                                         {"1", true},
                                         {"TRUE", true},
                                         {"on", true},
                                         {"0", false},
                                         {"false", false},
                                         {"no", false},
                                         {"", false},
                                         {"yes please", false},
                                         {std::nullopt, false}}) {
    EnvironmentMap headless, remote;
    if (c.value) {
      headless["TARNWICK_HEADLESS"] = *c.value;
      remote["TARNWICK_USE_REMOTE_COORDINATOR"] = *c.value;
    }
    EXPECT_EQ(RD::useHeadlessAgent(headless), c.expected) << c.value.value_or("(unset)");
    EXPECT_EQ(RD::useRemoteCoordinator(remote), c.expected) << c.value.value_or("(unset)");
    EXPECT_FALSE(RD::useHeadlessAgent(remote));
  }
}

TEST(RuntimeDefaultsIdentity, NormalisesAgentIdentifiers) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"My Mac (Work)", "my-mac-work"},
           {"__X__", "__x__"},
           {"Caf\xc3\xa9", "cafe"},                                        // Café, precomposed
           {"Cafe\xcc\x81", "cafe"},                                       // Café, combining accent
           {"\xef\xbc\xad\xef\xbd\x99\xef\xbc\x8d\xef\xbc\x91", "my-1"},  // full-width "My-1"
           {"host.local", "host.local"},
           {"  a -- b\n", "a-b"},
           {"\xc3\x9c" "ber \xe6\x97\xa5\xe6\x9c\xac box", "uber-box"},  // Über 日本 box
       }) {
    EXPECT_EQ(RD::normalizedAgentID(c.raw), c.expected) << c.raw;
  }
  for (std::string empty : {"---", "", " \xe6\x97\xa5 "}) {
    std::string a = RD::normalizedAgentID(empty);
    EXPECT_TRUE(std::regex_match(a, kUUID)) << a;
    EXPECT_NE(a, RD::normalizedAgentID(empty));
  }
}

TEST(RuntimeDefaultsIdentity, TokensAreFreshLowerCaseHex) {
  std::string a = RD::generateToken();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}"))) << a;
  EXPECT_NE(a, RD::generateToken());
}

TEST(RuntimeDefaultsIdentity, PortParsingAcceptsSignedDecimalsOnly) {
  EXPECT_EQ(RD::parseInteger("8081"), 8081);
  EXPECT_EQ(RD::parseInteger("+81"), 81);
  EXPECT_EQ(RD::parseInteger("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  for (std::string bad : {"", "+", "80a", " 80", "9223372036854775808", "99999999999999999999", "0x50"}) {
    EXPECT_FALSE(RD::parseInteger(bad)) << bad;
  }
}

TEST_F(RuntimeDefaultsTest, FirstStartFillsEveryDefaultAndWritesTheFile) {
  RD::ensure(*store_, env_, *log_, exe());

  auto saved = SettingsStore::open(store_->path());
  EXPECT_EQ(saved->string("profileId"), "ios-local");
  EXPECT_EQ(saved->string("repoRoot"), fs::current_path().string());
  std::string agentId = saved->string("agentId").value_or("");
  EXPECT_TRUE(std::regex_match(agentId, kUUID)) << agentId;
  EXPECT_TRUE(std::regex_match(saved->string("token").value_or(""), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(saved->integer("serverPort"), 8080);
  EXPECT_EQ(saved->string("serverURL"), "http://127.0.0.1:8080");
  EXPECT_EQ(saved->string("createProjectRoot"), home_ + "/OstrelProjects");
  EXPECT_TRUE(fs::is_directory(home_ + "/OstrelProjects"));
  EXPECT_EQ(logLines(), std::vector<std::string>{"RuntimeDefaults.agentId generated=" + agentId});
  EXPECT_EQ(RD::agentID(*store_, *log_), agentId);

  // A second start keeps everything.
  std::string token = *saved->string("token");
  RD::ensure(*store_, env_, *log_, exe());
  EXPECT_EQ(store_->string("agentId"), agentId);
  EXPECT_EQ(store_->string("token"), token);
  EXPECT_EQ(logLines().back(), "RuntimeDefaults.agentId source=stored value=" + agentId);
}

TEST_F(RuntimeDefaultsTest, RemoteModeLetsTheEnvironmentReplaceStoredValues) {
  struct Case {
    const char* remoteFlag;
    bool envWins;
  };
  for (const Case& c : std::vector<Case>{{"1", true}, {"0", false}}) {
    store_->set("serverURL", "http://stored:1");
    store_->set("repoRoot", "/stored/repo");
    store_->set("token", "stored-token");
    store_->set("agentId", "stored-host");
    EnvironmentMap env = env_;
    env["TARNWICK_USE_REMOTE_COORDINATOR"] = c.remoteFlag;
    env["TARNWICK_SERVER_URL"] = "https://env.example:2";
    env["TARNWICK_REPO_ROOT"] = "/env/repo";
    env["TARNWICK_SHARED_TOKEN"] = "env-token";
    env["TARNWICK_AGENT_ID"] = "Env Host";
    RD::ensure(*store_, env, *log_, exe());
    EXPECT_EQ(store_->string("serverURL"), c.envWins ? "https://env.example:2" : "http://stored:1") << c.remoteFlag;
    EXPECT_EQ(store_->string("repoRoot"), c.envWins ? "/env/repo" : "/stored/repo") << c.remoteFlag;
    EXPECT_EQ(store_->string("token"), c.envWins ? "env-token" : "stored-token") << c.remoteFlag;
    EXPECT_EQ(store_->string("agentId"), c.envWins ? "env-host" : "stored-host") << c.remoteFlag;
    EXPECT_EQ(logLines().back(), c.envWins ? "RuntimeDefaults.agentId normalized source=env-preferred raw=Env Host "
                                             "normalized=env-host"
                                           : "RuntimeDefaults.agentId source=stored value=stored-host");
  }
}

TEST_F(RuntimeDefaultsTest, EnvironmentSeedsOnlyWhatIsMissing) {
  EnvironmentMap env = env_;
  env["TARNWICK_PROFILE_ID"] = "lab";
  env["TARNWICK_AGENT_ID"] = "Caf\xc3\xa9\n";
  env["TARNWICK_CREATE_PROJECT_ROOT"] = "  /srv/projects \n";
  RD::ensure(*store_, env, *log_, exe());
  EXPECT_EQ(store_->string("profileId"), "lab");
  EXPECT_EQ(store_->string("agentId"), "cafe");
  EXPECT_EQ(store_->string("createProjectRoot"), "/srv/projects");
  EXPECT_EQ(logLines().back(),
            "RuntimeDefaults.agentId normalized source=env raw=Caf\\u{00E9}\\u{000A} normalized=cafe");
  EXPECT_FALSE(fs::exists(home_ + "/OstrelProjects"));
}

TEST_F(RuntimeDefaultsTest, PortFallsBackTo8080AndFeedsTheDefaultURL) {
  struct Case {
    std::optional<std::string> port;
    std::optional<std::int64_t> stored;
    std::int64_t expected;
  };
  for (const Case& c : std::vector<Case>{{"80a", std::nullopt, 8080},
                                         {"", std::nullopt, 8080},
                                         {std::nullopt, std::nullopt, 8080},
                                         {"9090", std::nullopt, 9090},
                                         {"9090", 7000, 7000}}) {
    store_->remove("serverURL");
    store_->remove("serverPort");
    if (c.stored) store_->setInteger("serverPort", *c.stored);
    EnvironmentMap env = env_;
    if (c.port) env["TARNWICK_SERVER_PORT"] = *c.port;
    RD::ensure(*store_, env, *log_, exe());
    EXPECT_EQ(store_->integer("serverPort"), c.expected) << c.port.value_or("(unset)");
    EXPECT_EQ(store_->string("serverURL"), "http://127.0.0.1:" + std::to_string(c.expected));
  }
}

TEST_F(RuntimeDefaultsTest, StoredIdentifierIsNormalisedOnRead) {
  store_->set("agentId", "My Mac (Work)");
  EXPECT_EQ(RD::agentID(*store_, *log_), "my-mac-work");
  EXPECT_EQ(store_->string("agentId"), "my-mac-work");
  EXPECT_EQ(logLines(), std::vector<std::string>{"RuntimeDefaults.agentId normalized source=read raw=My Mac (Work) "
                                                 "normalized=my-mac-work"});
  // Already normal: returned as is, nothing logged.
  EXPECT_EQ(RD::agentID(*store_, *log_), "my-mac-work");
  EXPECT_EQ(logLines().size(), 1u);

  store_->remove("agentId");
  std::string fresh = RD::agentID(*store_, *log_);
  EXPECT_TRUE(std::regex_match(fresh, kUUID));
  EXPECT_EQ(store_->string("agentId"), fresh);
  EXPECT_EQ(logLines().back(), "RuntimeDefaults.agentId normalized source=read raw= normalized=" + fresh);
}

TEST_F(RuntimeDefaultsTest, UncreatableProjectFolderIsPrintedAndLeftUnset) {
  ASSERT_TRUE(std::ofstream(dir_ + "/not-a-dir").good());
  EnvironmentMap env = {{"HOME", dir_ + "/not-a-dir"}};
  RD::ensureCreateProjectRoot(*store_, env, *log_);
  EXPECT_FALSE(store_->has("createProjectRoot"));
  ASSERT_EQ(echoed_.size(), 1u);
  EXPECT_TRUE(echoed_[0].starts_with("[TarnwickMacAgent] failed to create default project root " + dir_ +
                                     "/not-a-dir/OstrelProjects: "))
      << echoed_[0];

  store_->set("createProjectRoot", "/kept");
  RD::ensureCreateProjectRoot(*store_, {{"TARNWICK_CREATE_PROJECT_ROOT", "/env"}}, *log_);
  EXPECT_EQ(store_->string("createProjectRoot"), "/kept");
}

TEST_F(RuntimeDefaultsTest, RepositoryRootIsFoundFourOrFiveLevelsAboveTheExecutable) {
  std::string bin = dir_ + "/r/1/2/3/4/5";
  fs::create_directories(bin);
  EXPECT_EQ(RD::defaultRepoRoot(bin + "/agent"), fs::current_path().string());
  ASSERT_TRUE(std::ofstream(dir_ + "/r/deploy.sh").good());
  EXPECT_EQ(RD::defaultRepoRoot(bin + "/agent"), dir_ + "/r");
  ASSERT_TRUE(std::ofstream(dir_ + "/r/1/deploy.sh").good());
  EXPECT_EQ(RD::defaultRepoRoot(bin + "/agent"), dir_ + "/r/1");
}

TEST_F(RuntimeDefaultsTest, AgentSecretIsMadeOnceKeptOwnerOnlyAndNeverLogged) {
  std::string secret = RD::agentSecret(*store_, *log_);
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
  EXPECT_EQ(RD::agentSecret(*store_, *log_), secret);
  auto reopened = SettingsStore::open(store_->path());
  EXPECT_EQ(RD::agentSecret(*reopened, *log_), secret);
  EXPECT_EQ(fs::status(store_->path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& line : logLines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;

  // A secret that could not be kept would lock the agent out after a restart: none then.
  SettingsStore memory;
  EXPECT_EQ(RD::agentSecret(memory, *log_), "");
  std::string blocked = dir_ + "/blocker";
  std::ofstream(blocked) << "x";
  auto unsaved = SettingsStore::open(blocked + "/settings.json");
  EXPECT_EQ(RD::agentSecret(*unsaved, *log_), "");
  EXPECT_FALSE(unsaved->has("agentSecret"));
}

TEST_F(RuntimeDefaultsTest, GettersPreferStoreThenEnvironmentThenDefault) {
  EXPECT_EQ(RD::buildTemplate(*store_, env_), "./deploy.sh {{projectArg}} --no-password");
  EXPECT_EQ(RD::aiApplyTemplate(*store_, env_), RD::aiPlanTemplate(*store_, env_));
  EXPECT_EQ(RD::serverURL(*store_, env_), "http://127.0.0.1:8080");
  EXPECT_EQ(RD::token(*store_, env_), "");
  EnvironmentMap env = env_;
  env["TARNWICK_CHAT_TEMPLATE"] = "env-chat";
  env["TARNWICK_SERVER_URL"] = "http://env";
  EXPECT_EQ(RD::chatTemplate(*store_, env), "env-chat");
  EXPECT_EQ(RD::serverURL(*store_, env), "http://env");
  store_->set("chatTemplate", "stored-chat");
  EXPECT_EQ(RD::chatTemplate(*store_, env), "stored-chat");

  EXPECT_EQ(RD::codexPath(*store_, env_), std::nullopt);
  store_->set("codexPath", " \n");
  env["TARNWICK_CODEX_PATH"] = " /env/codex\n";
  EXPECT_EQ(RD::codexPath(*store_, env), "/env/codex");
  store_->set("codexPath", "/stored/codex ");
  EXPECT_EQ(RD::codexPath(*store_, env), "/stored/codex");

  std::string exeDir = dir_ + "/bin";
  fs::create_directories(exeDir);
  EXPECT_EQ(RD::mcpApproverPath(*store_, env_, exeDir), home_ + "/.tarnwick/bin/PermitBroker");
  ASSERT_TRUE(std::ofstream(exeDir + "/PermitBroker").good());
  EXPECT_EQ(RD::mcpApproverPath(*store_, env_, exeDir), exeDir + "/PermitBroker");
  env["TARNWICK_MCP_APPROVER_PATH"] = "/env/approver";
  EXPECT_EQ(RD::mcpApproverPath(*store_, env, exeDir), "/env/approver");
}

TEST_F(RuntimeDefaultsTest, PinnedCertificateComesFromTheEnvironmentThenTheSettings) {
  const std::string pin = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string copied;  // as people copy it from a certificate viewer
  for (std::size_t i = 0; i < pin.size(); i += 2) {
    if (!copied.empty()) copied += ':';
    copied += static_cast<char>(std::toupper(pin[i]));
    copied += static_cast<char>(std::toupper(pin[i + 1]));
  }
  EXPECT_EQ(RD::serverCertSHA256(*store_, env_), "");
  store_->set("serverCertSHA256", " " + copied + "\n");
  EXPECT_EQ(RD::serverCertSHA256(*store_, env_), pin);
  EnvironmentMap env = env_;
  env["TARNWICK_SERVER_CERT_SHA256"] = " not-a-fingerprint ";
  // Kept as given, so that connecting fails and says why instead of going unpinned.
  EXPECT_EQ(RD::serverCertSHA256(*store_, env), "not-a-fingerprint");
}

TEST_F(RuntimeDefaultsTest, ProfileOffersConfiguredAndDiscoveredProjects) {
  std::string root = dir_ + "/projects";
  for (const char* sub : {"/projects/app", "/projects/.hidden", "/stored", "/from-env"}) {
    fs::create_directories(dir_ + sub);
  }
  ASSERT_TRUE(std::ofstream(root + "/notes.txt").good());
  store_->set("projects", dir_ + "/stored," + dir_ + "/gone");
  store_->set("createProjectRoot", root);
  store_->set("chatTemplate", "my-claude");
  EnvironmentMap env = env_;
  env["TARNWICK_PROJECTS"] = "Env=" + dir_ + "/from-env";

  AgentProfile p = loadAgentProfile(*store_, env, dir_);
  EXPECT_EQ(p.projects, (std::vector<std::string>{dir_ + "/from-env", root + "/app", dir_ + "/stored"}));
  EXPECT_EQ(p.createProjectRoot, root);
  EXPECT_EQ(p.claudeChatTemplate, "my-claude");
  EXPECT_EQ(p.profileId, "ios-local");
  EXPECT_EQ(p.actions, (std::vector<std::string>{"build_ios", "ai_task", "chat", "shell", "terminal_session"}));
  EXPECT_EQ(p.chatSystems, (std::vector<std::string>{"codex", "claude"}));
  EXPECT_EQ(p.approvalModes, (std::vector<std::string>{"on_request", "none"}));
  EXPECT_FALSE(p.codexPath);
  // The vanished folder is pruned; discovered ones are not stored.
  EXPECT_EQ(store_->string("projects"), dir_ + "/stored");
}

}  // namespace
}  // namespace tarn::agent
