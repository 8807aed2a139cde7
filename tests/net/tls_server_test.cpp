// The server speaking TLS and plain HTTP on one port, against real TLS clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "net/async_ws_client.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/server_tls.h"

namespace tarn::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kWait = 10s;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarn-tls-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A command's exit status and everything it printed (both streams).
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

int tcpConnect(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer ends the connection. True when it did; false when the read gave up
// waiting (the connection stayed open).
bool readUntilClosed(int fd) {
  char buf[1024];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// One GET over TLS with OpenSSL's client: what the server showed and answered.
struct TlsVisit {
  bool handshake = false;
  std::string fingerprint;
  std::string alpn;
  bool resumed = false;
  std::string response;
  bool closeNotify = false;
  SSL_SESSION* session = nullptr;  // owned by the caller
};

// A response head and as much body as its Content-Length announces.
bool wholeResponse(const std::string& r) {
  auto end = r.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  auto cl = r.find("Content-Length: ");
  if (cl == std::string::npos || cl > end) return true;
  return r.size() >= end + 4 + std::stoul(r.substr(cl + 16));
}

TlsVisit visitTls(SSL_CTX* ctx, unsigned short port, const std::string& path,
                  SSL_SESSION* resume = nullptr) {
  TlsVisit v;
  int fd = tcpConnect(port);
  if (fd < 0) return v;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
  SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn - 1);
  if (resume) SSL_set_session(ssl, resume);
  if (SSL_connect(ssl) == 1) {
    v.handshake = true;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    v.alpn.assign(reinterpret_cast<const char*>(proto), len);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdLen = 0;
    X509_digest(SSL_get0_peer_certificate(ssl), EVP_sha256(), md, &mdLen);
    for (unsigned i = 0; i < mdLen; ++i) v.fingerprint += fmt::format("{:02x}", md[i]);
    v.resumed = SSL_session_reused(ssl) == 1;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[4096];
    int n;
    // Reading the answer also takes in the session tickets TLS 1.3 sends after the handshake.
    while (!wholeResponse(v.response) && (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
      v.response.append(buf, static_cast<std::size_t>(n));
    }
    v.session = SSL_get1_session(ssl);
    // "Connection: close": the server ends with close_notify, not a bare TCP close.
    n = SSL_read(ssl, buf, sizeof buf);
    v.closeNotify = n == 0 && SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  return v;
}

struct ClientCtx {
  explicit ClientCtx(int maxVersion = TLS1_3_VERSION) : ctx(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // the tests compare fingerprints
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
  }
  ~ClientCtx() { SSL_CTX_free(ctx); }
  SSL_CTX* ctx;
};

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(writeSelfSignedPair(certA_, keyA_, {"localhost", "127.0.0.1"}));
    ASSERT_TRUE(writeSelfSignedPair(certB_, keyB_, {"localhost", "127.0.0.1"}));
    // The server reads its own paths, so a test can put another pair there and reload.
    std::filesystem::copy_file(certA_, cert_);
    std::filesystem::copy_file(keyA_, key_);
    auto tls = ServerTls::load(cert_, key_);
    ASSERT_TRUE(tls) << tls.error().message;
    tls_ = *tls;

    router_.handle("/hello", [](Exchange& ex) -> asio::awaitable<void> {
      writeText(ex.response(), 200, ex.request().tls ? "hello tls" : "hello plain");
      co_return;
    });
    router_.handle("/echo", [](Exchange& ex) -> asio::awaitable<void> {
      auto accepted = ex.acceptWebSocket();
      auto ws = co_await std::move(accepted);
      if (!ws) co_return;
      for (;;) {
        auto reading = ws->read();
        auto m = co_await std::move(reading);
        if (!m) co_return;
        auto writing = ws->write(std::move(m->data));
        co_await std::move(writing);
      }
    });
    ServerOptions options;
    options.tls = tls_;
    options.tlsHandshakeTimeout = 300ms;
    server_ = std::make_unique<HttpServer>(io_, router_, options);
    auto listened = server_->listen("127.0.0.1:0");
    ASSERT_TRUE(listened) << listened.error().message;
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    port_ = server_->port();
  }

  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    server_.reset();
  }

  std::string https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::string fingerprintOf(const std::string& cert) const {
    auto fp = pemCertificateFingerprint(cert);
    EXPECT_TRUE(fp) << fp.error().message;
    return fp ? *fp : "";
  }

  template <class F>
  auto run(F f) {
    auto done = asio::co_spawn(io_, std::move(f), asio::use_future);
    if (done.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("gave up waiting");
    return done.get();
  }

  TempDir dir_;
  const std::string cert_ = dir_ / "cert.pem", key_ = dir_ / "key.pem";
  const std::string certA_ = dir_ / "a-cert.pem", keyA_ = dir_ / "a-key.pem";
  const std::string certB_ = dir_ / "b-cert.pem", keyB_ = dir_ / "b-key.pem";
  std::shared_ptr<ServerTls> tls_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  Router router_;
  std::unique_ptr<HttpServer> server_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
};

TEST_F(TlsServerTest, PlainHttpAndTlsShareOnePortAndOnlyTlsCountsAsSecure) {
  auto plain = httpRequest("GET", "http://127.0.0.1:" + std::to_string(port_) + "/hello", {}, {}, kWait);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->body, "hello plain\n");

  ClientCtx client;
  auto visit = visitTls(client.ctx, port_, "/hello");
  EXPECT_THAT(visit.response, HasSubstr("hello tls"));
  EXPECT_TRUE(visit.closeNotify) << "the server cut the connection without close_notify";
  if (visit.session) SSL_SESSION_free(visit.session);

  auto trusted = runCommand("curl -sS --max-time 10 --cacert " + cert_ + " " + https("/hello"));
  EXPECT_EQ(trusted.status, 0) << trusted.output;
  EXPECT_EQ(trusted.output, "hello tls\n");

  // A phone trusting nothing but the pinned key.
  std::string pin = dir_ / "pin.pem";
  ASSERT_EQ(runCommand("openssl x509 -in " + cert_ + " -pubkey -noout -out " + pin).status, 0);
  auto pinned = runCommand("curl -sS -k --max-time 10 --pinnedpubkey " + pin + " " + https("/hello"));
  EXPECT_EQ(pinned.status, 0) << pinned.output;
  EXPECT_EQ(pinned.output, "hello tls\n");
  std::string otherPin = dir_ / "other-pin.pem";
  ASSERT_EQ(runCommand("openssl x509 -in " + certB_ + " -pubkey -noout -out " + otherPin).status, 0);
  auto mismatch = runCommand("curl -sS -k --max-time 10 --pinnedpubkey " + otherPin + " " + https("/hello"));
  EXPECT_NE(mismatch.status, 0);
  EXPECT_THAT(mismatch.output, Not(HasSubstr("hello")));
}

TEST_F(TlsServerTest, OnlyTls12And13WithModernCiphersAndAlpnHttp11) {
  struct Case {
    const char* args;
    const char* accepted;  // s_client's "New, <version>," line; null when refused
  } cases[] = {
      // The client's own floor is lowered so the refusal is the server's.
      {"-tls1 -cipher DEFAULT@SECLEVEL=0", nullptr},
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", nullptr},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA@SECLEVEL=0", nullptr},  // CBC with SHA-1
      {"-tls1_2 -alpn h2,http/1.1", "New, TLSv1.2,"},
      {"-tls1_3 -alpn h2,http/1.1", "New, TLSv1.3,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = runCommand("OPENSSL_CONF=/dev/null openssl s_client -connect 127.0.0.1:" +
                        std::to_string(port_) + " -servername localhost " + c.args + " </dev/null");
    if (c.accepted) {
      EXPECT_THAT(r.output, HasSubstr(c.accepted));
      EXPECT_THAT(r.output, HasSubstr("ALPN protocol: http/1.1"));
    } else {
      EXPECT_THAT(r.output, Not(HasSubstr("New, TLSv1")));
      EXPECT_THAT(r.output, HasSubstr("alert")) << "the server should refuse with an alert";
    }
  }
}

TEST_F(TlsServerTest, SessionsResumeOverTls12And13) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    ClientCtx client(version);
    auto first = visitTls(client.ctx, port_, "/hello");
    ASSERT_TRUE(first.handshake);
    EXPECT_FALSE(first.resumed);
    EXPECT_EQ(first.alpn, "http/1.1");
    EXPECT_THAT(first.response, HasSubstr("hello tls"));
    ASSERT_NE(first.session, nullptr);
    auto second = visitTls(client.ctx, port_, "/hello", first.session);
    EXPECT_TRUE(second.handshake);
    EXPECT_TRUE(second.resumed);
    EXPECT_THAT(second.response, HasSubstr("hello tls"));
    SSL_SESSION_free(first.session);
    SSL_SESSION_free(second.session);
  }
}

// Each hostile opening ends its own connection; the server serves others meanwhile and after.
TEST_F(TlsServerTest, HostileHandshakesCostOneConnectionEach) {
  // A record header announcing 512 bytes of ClientHello, and the start of one.
  const std::string helloStart = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  struct Case {
    const char* name;
    std::string bytes;
    bool halfClose;
  } cases[] = {
      {"ClientHello cut short", helloStart, true},
      {"handshake that never finishes (time limit)", helloStart, false},
      {"garbage after 0x16", std::string("\x16") + std::string(300, 'x'), false},
  };
  ClientCtx client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = tcpConnect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    if (c.halfClose) ::shutdown(fd, SHUT_WR);
    // While that connection hangs on, others get through.
    auto other = visitTls(client.ctx, port_, "/hello");
    if (other.session) SSL_SESSION_free(other.session);
    EXPECT_THAT(other.response, HasSubstr("hello tls"));
    EXPECT_TRUE(readUntilClosed(fd)) << "the server kept the connection open";
    ::close(fd);
  }
  auto after = visitTls(client.ctx, port_, "/hello");
  if (after.session) SSL_SESSION_free(after.session);
  EXPECT_THAT(after.response, HasSubstr("hello tls"));
}

TEST_F(TlsServerTest, ReloadSwitchesNewConnectionsKeepsOpenWebSocketAndRefusesBrokenPair) {
  // Both certificates are trusted, so the open socket is not what decides.
  std::string trust = dir_ / "trust.pem";
  {
    std::ofstream out(trust);
    out << std::ifstream(certA_).rdbuf() << std::ifstream(certB_).rdbuf();
  }
  WsConnectOptions wsOptions;
  wsOptions.connectTimeout = kWait;
  wsOptions.trust.caFile = trust;
  std::string url = "wss://127.0.0.1:" + std::to_string(port_) + "/echo";
  auto dialed = run([&]() { return connectWebSocket(io_.get_executor(), url, {}, wsOptions); });
  ASSERT_TRUE(dialed) << dialed.error().message;
  auto ws = *dialed;
  auto echo = [&](const std::string& text) {
    return run([ws, text]() -> asio::awaitable<std::optional<WsMessage>> {
      auto writing = ws->write(text);
      bool written = co_await std::move(writing);
      if (!written) co_return std::nullopt;
      auto reading = ws->read();
      co_return co_await std::move(reading);
    });
  };
  auto before = echo("before");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->data, "before");

  ClientCtx client;
  EXPECT_EQ(visitTls(client.ctx, port_, "/hello").fingerprint, fingerprintOf(certA_));
  std::filesystem::copy_file(certB_, cert_, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(keyB_, key_, std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(tls_->reload());
  EXPECT_EQ(tls_->fingerprint(), fingerprintOf(certB_));
  auto switched = visitTls(client.ctx, port_, "/hello");
  EXPECT_EQ(switched.fingerprint, fingerprintOf(certB_));
  EXPECT_THAT(switched.response, HasSubstr("hello tls"));
  if (switched.session) SSL_SESSION_free(switched.session);

  auto afterReload = echo("after reload");
  ASSERT_TRUE(afterReload) << "the open WebSocket dropped on reload";
  EXPECT_EQ(afterReload->data, "after reload");

  // A pair that does not fit together, then a certificate that is not one.
  struct Broken {
    const char* name;
    std::string cert, key;
  } broken[] = {{"key of another pair", certB_, keyA_}, {"not a certificate", "", keyB_}};
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    if (b.cert.empty()) {
      std::ofstream(cert_, std::ios::trunc) << "-----BEGIN CERTIFICATE-----\nnonsense\n";
    } else {
      std::filesystem::copy_file(b.cert, cert_, std::filesystem::copy_options::overwrite_existing);
    }
    std::filesystem::copy_file(b.key, key_, std::filesystem::copy_options::overwrite_existing);
    auto r = tls_->reload();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr(b.cert.empty() ? cert_ : key_));
    EXPECT_EQ(tls_->fingerprint(), fingerprintOf(certB_));
    auto kept = visitTls(client.ctx, port_, "/hello");
    EXPECT_EQ(kept.fingerprint, fingerprintOf(certB_));
    EXPECT_THAT(kept.response, HasSubstr("hello tls"));
    if (kept.session) SSL_SESSION_free(kept.session);
  }
  auto still = echo("still there");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->data, "still there");
  run([ws]() -> asio::awaitable<void> {
    auto closing = ws->close();
    co_await std::move(closing);
  });
}

TEST(SelfSignedPair, KeyIsPrivateAndCertificateNamesTheMachine) {
  TempDir dir;
  auto names = localCertificateNames();
  for (const char* must : {"localhost", "127.0.0.1", "::1"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), must), names.end()) << must;
  }
  std::string cert = dir / "c.pem", key = dir / "k.pem";
  ASSERT_TRUE(writeSelfSignedPair(cert, key, names));
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = runCommand("openssl x509 -in " + cert + " -noout -text");
  EXPECT_THAT(text.output, HasSubstr("ASN1 OID: prime256v1"));
  EXPECT_THAT(text.output, HasSubstr("DNS:localhost"));
  EXPECT_THAT(text.output, HasSubstr("IP Address:127.0.0.1"));
  EXPECT_THAT(text.output, HasSubstr("IP Address:0:0:0:0:0:0:0:1"));
  auto loaded = ServerTls::load(cert, key);
  ASSERT_TRUE(loaded) << loaded.error().message;
  auto fp = pemCertificateFingerprint(cert);
  ASSERT_TRUE(fp);
  EXPECT_EQ((*loaded)->fingerprint(), *fp);
  EXPECT_EQ(fp->size(), 64u);
  // The same digest the openssl tool gives, in lower case without colons.
  auto tool = runCommand("openssl x509 -in " + cert + " -noout -fingerprint -sha256");
  std::string expected;
  for (char ch : tool.output.substr(tool.output.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(ch))) expected += static_cast<char>(std::tolower(ch));
  }
  EXPECT_EQ(*fp, expected);
}

}  // namespace
}  // namespace tarn::net
