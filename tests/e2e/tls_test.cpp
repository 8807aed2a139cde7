// The coordinator speaking TLS: its own certificate, the fingerprint it publishes, SIGHUP
// reloads and the transport policy for clients on the network.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "common/files.h"
#include "harness.h"
#include "net/async_ws_client.h"
#include "net/server_tls.h"

using namespace tarn;
using namespace tarn::e2e;
using ::testing::HasSubstr;
using ::testing::Not;
namespace asio = boost::asio;

namespace {

struct Ran {
  int status = -1;
  std::string output;
};

Ran runCommand(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// curl trusting only `caFile`; `headerFile` (may be empty) holds extra header lines, so a
// token never appears on a command line.
Ran curlTrusting(const std::string& caFile, const std::string& url, const std::string& headerFile = "") {
  std::string cmd = "curl -sS --max-time 10 --cacert " + caFile;
  if (!headerFile.empty()) cmd += " -H @" + headerFile;
  return runCommand(cmd + " " + url);
}

std::string httpsBase(const ServerProcess& server) {
  std::string b = server.base();
  return "https" + b.substr(4);
}

std::string fingerprintOf(const std::string& cert) {
  auto fp = net::pemCertificateFingerprint(cert);
  EXPECT_TRUE(fp) << fp.error().message;
  return fp ? *fp : "";
}

std::string fingerprintIn(const std::string& body) {
  json::object o = parseObject(body);
  const json::value* v = o.if_contains("certSHA256");
  return v && v->is_string() ? std::string(v->get_string()) : std::string("(none)");
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TlsCoordinator, OffByDefaultPublishesThat) {
  TempDir dir;
  ServerProcess server(dir.path(), {});
  auto info = call("GET", server.base() + "/v1/tls");
  EXPECT_EQ(info.status, 200u);
  EXPECT_EQ(parseObject(info.body), (json::object{{"enabled", false}}));
  EXPECT_THAT(server.log(), HasSubstr("tls: off"));
  EXPECT_NE(runCommand("curl -sS -k --max-time 10 " + httpsBase(server) + "/healthz").status, 0);
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(TlsCoordinator, AutoCertificateIsMadeOnceKeptPrivateReusedAndPublished) {
  struct Case {
    const char* name;
    bool withState;
  } cases[] = {{"beside the state file", true}, {"in the working folder", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::map<std::string, std::string> env{{"TARNWICK_TLS", "auto"}};
    std::string base = dir / "tarnwick";
    if (c.withState) {
      env["TARNWICK_COORDINATOR_STATE_PATH"] = dir / "state.json";
      base = dir / "state.json";
    }
    std::string cert = base + ".tls-cert.pem", key = base + ".tls-key.pem";
    std::string fp;
    std::string certText;
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "first start" : "second start");
      ServerProcess server(dir.path(), env);
      ASSERT_TRUE(std::filesystem::exists(cert));
      struct stat st{};
      ASSERT_EQ(::stat(key.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      if (start == 0) {
        fp = fingerprintOf(cert);
        certText = readAll(cert);
        EXPECT_THAT(server.log(), HasSubstr("made a self-signed certificate"));
      } else {
        EXPECT_EQ(readAll(cert), certText) << "the certificate was made again";
        EXPECT_THAT(server.log(), Not(HasSubstr("made a self-signed certificate")));
      }
      EXPECT_THAT(server.log(), HasSubstr("certSHA256=" + fp));
      auto info = curlTrusting(cert, httpsBase(server) + "/v1/tls");
      EXPECT_EQ(info.status, 0) << info.output;
      EXPECT_EQ(parseObject(info.output), (json::object{{"enabled", true}, {"certSHA256", fp}}));
      // Plain HTTP on the same port publishes the same fingerprint.
      EXPECT_EQ(fingerprintIn(call("GET", server.base() + "/v1/tls").body), fp);
      EXPECT_EQ(server.stop(SIGTERM), 0);
    }
  }
}

TEST(TlsCoordinator, BadTlsSettingsStopTheStart) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* says;
  } cases[] = {
      {{{"TARNWICK_TLS", "yes"}}, "TARNWICK_TLS must be"},
      {{{"TARNWICK_TLS_CERT_PATH", "/nonexistent/cert.pem"}}, "must be set together"},
      {{{"TARNWICK_TLS_CERT_PATH", "/nonexistent/c.pem"}, {"TARNWICK_TLS_KEY_PATH", "/nonexistent/k.pem"}},
       "/nonexistent/c.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    TempDir dir;
    ServerProcess server(dir.path(), c.env, false);
    EXPECT_EQ(server.waitExit(), 1);
    EXPECT_THAT(server.log(), HasSubstr(c.says));
  }
}

// SIGHUP takes a new pair for new connections while an open wss WebSocket carries on; a pair
// that does not load is refused and the one in use kept.
TEST(TlsCoordinator, SighupSwitchesPairKeepsOpenWebSocketAndRefusesBrokenPair) {
  TempDir dir;
  std::string cert = dir / "cert.pem", key = dir / "key.pem";
  std::string certB = dir / "b-cert.pem", keyB = dir / "b-key.pem";
  std::vector<std::string> names{"localhost", "127.0.0.1"};
  ASSERT_TRUE(net::writeSelfSignedPair(cert, key, names));
  ASSERT_TRUE(net::writeSelfSignedPair(certB, keyB, names));
  std::string certA = dir / "a-cert.pem";
  std::filesystem::copy_file(cert, certA);
  std::string trust = dir / "trust.pem";
  {
    std::ofstream out(trust);
    out << readAll(certA) << readAll(certB);
  }
  ServerProcess server(dir.path(), {{"TARNWICK_TLS_CERT_PATH", cert}, {"TARNWICK_TLS_KEY_PATH", key}});
  std::string fpA = fingerprintOf(certA), fpB = fingerprintOf(certB);

  // An agent on wss.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  auto run = [&io](auto f) {
    auto done = asio::co_spawn(io, std::move(f), asio::use_future);
    if (done.wait_for(10s) != std::future_status::ready) throw std::runtime_error("gave up waiting");
    return done.get();
  };
  net::WsConnectOptions options;
  options.connectTimeout = 10s;
  options.trust.caFile = trust;
  std::string url = "wss" + server.wsBase().substr(2) + "/v1/ws/agent?agentId=tls-agent";
  auto dialed = run([&]() { return net::connectWebSocket(io.get_executor(), url, {}, options); });
  ASSERT_TRUE(dialed) << dialed.error().message;
  auto ws = *dialed;
  auto hello = run([ws]() { return ws->read(); });
  ASSERT_TRUE(hello);
  EXPECT_THAT(hello->data, HasSubstr("agent.hello"));

  std::filesystem::copy_file(certB, cert, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(keyB, key, std::filesystem::copy_options::overwrite_existing);
  ::kill(server.pid(), SIGHUP);
  EXPECT_TRUE(eventually([&] { return server.log().find("tls: reloaded") != std::string::npos; }))
      << server.log();
  auto info = curlTrusting(certB, httpsBase(server) + "/v1/tls");
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_EQ(fingerprintIn(info.output), fpB);
  EXPECT_NE(curlTrusting(certA, httpsBase(server) + "/healthz").status, 0)
      << "new connections still get the old certificate";

  // The agent opened before the reload still talks.
  run([ws]() -> asio::awaitable<bool> {
    auto writing = ws->write(R"({"type":"agent.register","actions":["build"]})");
    co_return co_await std::move(writing);
  });
  EXPECT_TRUE(eventually([&] { return server.log().find("registered agentId=tls-agent") != std::string::npos; }))
      << server.log();

  // A broken certificate: refused, the pair in use kept.
  { std::ofstream(cert, std::ios::trunc) << "not a certificate\n"; }
  ::kill(server.pid(), SIGHUP);
  EXPECT_TRUE(eventually([&] { return server.log().find("tls: reload failed") != std::string::npos; }))
      << server.log();
  EXPECT_THAT(server.log(), HasSubstr("keeping certSHA256=" + fpB));
  auto kept = curlTrusting(certB, httpsBase(server) + "/v1/tls");
  EXPECT_EQ(kept.status, 0) << kept.output;
  EXPECT_EQ(fingerprintIn(kept.output), fpB);

  run([ws]() -> asio::awaitable<void> {
    auto closing = ws->close();
    co_await std::move(closing);
  });
  work.reset();
  loop.join();
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// An IPv4 address of this machine other than loopback, or empty.
std::string nonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
        (i->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text)) {
      found = text;
    }
  }
  ::freeifaddrs(list);
  return found;
}

// The coordinator bound to a network address of this machine: the test's requests come from
// that address, not loopback.
TEST(TlsCoordinator, NetworkClientWithTokenIsRefusedInPlainTextButServedOverTls) {
  std::string address = nonLoopbackAddress();
  if (address.empty()) GTEST_SKIP() << "this machine has no network address besides loopback";
  TempDir dir;
  ServerProcess server(dir.path(), {{"TARNWICK_SERVER_HOST", address},
                                    {"TARNWICK_SHARED_TOKEN", "phone-secret-1"},
                                    {"TARNWICK_TLS", "auto"}});
  std::string headers = dir / "headers.txt";
  { std::ofstream(headers) << "Authorization: Bearer phone-secret-1\n"; }

  auto plain = call("GET", server.base() + "/v1/agents", "", "phone-secret-1");
  EXPECT_EQ(plain.status, 426u) << plain.body;

  // The made certificate names the machine's addresses, so the client can verify it.
  auto secure = curlTrusting(dir / "tarnwick.tls-cert.pem", httpsBase(server) + "/v1/agents", headers);
  EXPECT_EQ(secure.status, 0) << secure.output;
  EXPECT_EQ(secure.output, "{\"agents\":[],\"events\":[]}\n");
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace

// The agent pins the coordinator's own certificate: the right pin connects over TLS though
// the URL says http and nothing vouches for the certificate; a wrong one is refused before
// the token leaves, is logged, and is retried.
TEST(TlsCoordinator, AgentConnectsOnlyToThePinnedCertificate) {
  TempDir dir;
  const std::string token = "pin-token-1";
  ServerProcess server(dir.path(), {{"TARNWICK_SHARED_TOKEN", token}, {"TARNWICK_TLS", "auto"}});
  const std::string fp = fingerprintIn(call("GET", server.base() + "/v1/tls").body);
  ASSERT_EQ(fp.size(), 64u);
  std::string wrong = fp;
  wrong[0] = wrong[0] == '0' ? '1' : '0';

  auto listed = [&](const std::string& agentId) {
    json::object list = parseObject(call("GET", server.base() + "/v1/agents", "", token).body);
    for (const auto& a : list["agents"].as_array()) {
      if (a.as_object().at("agentId") == json::value(agentId)) return true;
    }
    return false;
  };
  AgentProcess pinned(dir / "home-right", server, "pinned-right", token, {{"TARNWICK_SERVER_CERT_SHA256", fp}});
  EXPECT_TRUE(eventually([&] { return listed("pinned-right"); })) << pinned.log();
  EXPECT_THAT(pinned.log(), HasSubstr("url=wss://127.0.0.1:"));

  AgentProcess refused(dir / "home-wrong", server, "pinned-wrong", token,
                       {{"TARNWICK_SERVER_CERT_SHA256", wrong}});
  const std::string mismatch = "TLS certificate mismatch expected=" + wrong + " got=" + fp;
  EXPECT_TRUE(eventually([&] {
    const std::string log = refused.log();
    std::size_t first = log.find(mismatch);
    return first != std::string::npos && log.find(mismatch, first + 1) != std::string::npos;
  }, 30s)) << refused.log();
  EXPECT_FALSE(listed("pinned-wrong"));
  EXPECT_THAT(server.log(), Not(HasSubstr("pinned-wrong")));
}
