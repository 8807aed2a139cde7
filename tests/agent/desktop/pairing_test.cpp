#include "agent/desktop/pairing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "agent/desktop/desktop_paths.h"
#include "agent/desktop/qr_test_support.h"
#include "net/server_tls.h"

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PairingRedaction, TrimsThenShowsSixCharacters) {
  struct Case {
    std::string token;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{{std::string("  ") + kToken + "\n", "012345..."},
                                         {"abcdefg", "abcdef..."},
                                         {"abc", "abc..."},
                                         {"", "Not set"},
                                         {" \t\r\n", "Not set"},
                                         {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
                                          "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9..."}}) {
    EXPECT_EQ(redactedToken(c.token), c.shown) << c.token;
  }
}

TEST(PairingPayloadEncoding, CompactKeysInOrderAndTheCertificateLast) {
  PairingPayload p;
  p.name = R"(Ann's "box")";
  p.serverURL = "http://10.0.0.5:8080";
  p.agentId = "agent-1";
  p.token = kToken;
  EXPECT_EQ(encodePairingPayload(p),
            std::string(R"({"kind":"ostrel.pairing","version":1,"name":"Ann's \"box\"",)") +
                R"("serverURL":"http://10.0.0.5:8080","agentId":"agent-1","token":")" + kToken + R"("})");
  p.certSHA256 = std::string(64, 'e');
  EXPECT_EQ(encodePairingPayload(p),
            std::string(R"({"kind":"ostrel.pairing","version":1,"name":"Ann's \"box\"",)") +
                R"("serverURL":"http://10.0.0.5:8080","agentId":"agent-1","token":")" + kToken +
                R"(","certSHA256":")" + std::string(64, 'e') + R"("})");
}

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-pairing-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/home");
    env_ = {{"HOME", dir_ + "/home"}, {"XDG_DATA_HOME", dir_ + "/data"}};
    store_ = SettingsStore::open(settingsPath());
    log_ = std::make_unique<OstrelLog>(dir_ + "/state/Ostrel.log", [](std::string_view) {});
    sources_.lanAddress = [this] { return lan_; };
    sources_.hostName = [this] { return host_; };
    sources_.certSHA256 = [] { return std::string(); };
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string settingsPath() const { return dir_ + "/config/settings.json"; }
  std::string logText() const { return readFile(dir_ + "/state/Ostrel.log"); }

  std::string dir_;
  EnvironmentMap env_;
  std::shared_ptr<SettingsStore> store_;
  std::unique_ptr<OstrelLog> log_;
  std::optional<std::string> lan_ = "192.168.1.20";
  std::string host_ = "build-box";
  PairingSources sources_;
};

TEST_F(PairingTest, NoPayloadWithoutATokenOrALANAddress) {
  store_->set("agentId", "agent-1");
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>(" \n\t")}) {
    if (token) {
      store_->set("token", *token);
    } else {
      store_->remove("token");
    }
    EXPECT_FALSE(currentPairingPayload(*store_, env_, *log_, sources_)) << token.value_or("(unset)");
  }
  store_->set("token", kToken);
  lan_.reset();
  EXPECT_FALSE(currentPairingPayload(*store_, env_, *log_, sources_));
  EXPECT_EQ(logText().find("Pairing payload"), std::string::npos);
}

TEST_F(PairingTest, PayloadFromTheSettingsLoggedWithoutTheToken) {
  store_->set("agentId", "My Mac (Work)");
  store_->set("token", kToken);
  store_->setInteger("serverPort", 8091);
  host_ = "";
  auto payload = currentPairingPayload(*store_, env_, *log_, sources_);
  ASSERT_TRUE(payload);
  EXPECT_EQ(encodePairingPayload(*payload),
            std::string(R"({"kind":"ostrel.pairing","version":1,"name":"My Mac",)") +
                R"("serverURL":"http://192.168.1.20:8091","agentId":"my-mac-work","token":")" + kToken + R"("})");
  // The agent id is read the way the runtime reads it: normalised and kept.
  EXPECT_EQ(SettingsStore::open(settingsPath())->string("agentId"), "my-mac-work");
  std::string log = logText();
  EXPECT_NE(log.find("] Pairing payload serverURL=http://192.168.1.20:8091 agentId=my-mac-work tokenSet=true "
                     "hostName=My Mac\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_EQ(log.find(std::string(kToken).substr(0, 12)), std::string::npos);
}

TEST_F(PairingTest, RemoteCoordinatorStillPairsWithTheLANAndTheLocalPort) {
  env_["TARNWICK_USE_REMOTE_COORDINATOR"] = "1";
  env_["TARNWICK_SERVER_URL"] = "https://coordinator.example.net";
  store_->set("serverURL", "https://coordinator.example.net");
  store_->set("agentId", "agent-1");
  store_->set("token", kToken);
  store_->setInteger("serverPort", 8085);
  auto payload = currentPairingPayload(*store_, env_, *log_, sources_);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->serverURL, "http://192.168.1.20:8085");
}

// The seventh key pins the certificate the local coordinator made for itself; the
// fingerprint is checked against openssl's, not against our own digest.
TEST_F(PairingTest, CertificateKeyOnlyWhenTheLocalCoordinatorHasOne) {
  store_->set("agentId", "agent-1");
  store_->set("token", kToken);
  PairingSources machine = sources_;
  machine.certSHA256 = nullptr;  // the default: the local coordinator's certificate file
  auto without = currentPairingPayload(*store_, env_, *log_, machine);
  ASSERT_TRUE(without);
  EXPECT_EQ(encodePairingPayload(*without).find("certSHA256"), std::string::npos);

  std::string cert = localServerCertificatePath(env_);
  ASSERT_TRUE(cert.starts_with(dir_ + "/data/")) << cert;
  fs::create_directories(fs::path(cert).parent_path());
  ASSERT_TRUE(net::writeSelfSignedPair(cert, cert + ".key", {"localhost", "127.0.0.1"}));
  auto openssl = testing::runProgram({"openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"},
                                     {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(openssl.status, 0) << openssl.err;
  std::string expected = openssl.out.substr(openssl.out.find('=') + 1);
  std::erase_if(expected, [](char c) { return c == ':' || c == '\n'; });
  std::transform(expected.begin(), expected.end(), expected.begin(), [](unsigned char c) { return std::tolower(c); });
  ASSERT_EQ(expected.size(), 64u);

  auto with = currentPairingPayload(*store_, env_, *log_, machine);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->certSHA256, expected);
  std::string encoded = encodePairingPayload(*with);
  EXPECT_TRUE(encoded.ends_with(R"(","certSHA256":")" + expected + R"("})")) << encoded;
  // serverURL keeps its http:// form so that phones that know six keys still connect.
  EXPECT_EQ(with->serverURL, "http://192.168.1.20:8080");

  // A file that holds no certificate pins nothing.
  std::ofstream(cert, std::ios::trunc) << "not a certificate\n";
  auto broken = currentPairingPayload(*store_, env_, *log_, machine);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->certSHA256, "");
}

TEST_F(PairingTest, TooltipWithAndWithoutAPayload) {
  store_->set("agentId", "agent-1");
  store_->setInteger("serverPort", 8082);
  store_->set("token", std::string(" ") + kToken + "\n");
  EXPECT_EQ(pairingTooltip(*store_, env_, *log_, sources_),
            "Server URL: http://192.168.1.20:8082\nAgent ID: agent-1\nToken: 012345...");
  lan_.reset();
  EXPECT_EQ(pairingTooltip(*store_, env_, *log_, sources_),
            "Server URL: http://127.0.0.1:8082\nAgent ID: agent-1\nToken: 012345...");
  lan_ = "192.168.1.20";
  store_->remove("token");
  EXPECT_EQ(pairingTooltip(*store_, env_, *log_, sources_),
            "Server URL: http://127.0.0.1:8082\nAgent ID: agent-1\nToken: Not set");
}

// Against the system's own list: the answer is an IPv4 address of an interface that is up
// and not loopback, and there is one whenever the system lists such an address.
TEST(PairingLANAddress, AnAddressOfAnInterfaceThatIsUp) {
  auto listed = testing::runProgram({"ip", "-o", "-4", "addr", "show", "up"}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  if (listed.status != 0) GTEST_SKIP() << "ip is not available: " << listed.err;
  std::vector<std::string> candidates;
  std::regex line(R"(^\d+:\s+(\S+)\s+inet\s+([0-9.]+)/)");
  std::istringstream in(listed.out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line) && m[1] != "lo" && m[2] != "127.0.0.1") candidates.push_back(m[2]);
  }
  auto address = currentLANIPv4Address();
  if (candidates.empty()) {
    EXPECT_FALSE(address) << *address;
  } else {
    ASSERT_TRUE(address);
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), *address), candidates.end()) << *address;
  }
}

}  // namespace
}  // namespace tarn::agent
