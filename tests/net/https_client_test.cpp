#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "net/client_url.h"
#include "net/test_certs.h"
#include "net/http_client.h"

namespace tarn::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kWait = 10s;

using namespace testing_tls;

// The certificates every test uses. The trust store is fixed once for the whole program,
// before any test runs, because the client loads it only on its first https request.
struct Pki {
  Identity trusted = makeIdentity("tarn test trusted", "DNS:localhost,IP:127.0.0.1");
  // Trusted, but for another server. "127.0.0.1" as a DNS name must not pass for the address.
  Identity otherName = makeIdentity("tarn test other", "DNS:other.example,DNS:127.0.0.1");
  // The right names, but nobody vouches for it.
  Identity untrusted = makeIdentity("tarn test untrusted", "DNS:localhost,IP:127.0.0.1");
};

Pki* gPki = nullptr;

class PkiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The test server's writes must not end the program when a client hangs up.
    std::signal(SIGPIPE, SIG_IGN);
    pki_ = std::make_unique<Pki>();
    std::string pattern = (std::filesystem::temp_directory_path() / "tarn-https-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::create_directory(dir_ / "certs");  // empty: no system certificates
    {
      std::ofstream out(dir_ / "trust.pem");
      out << pki_->trusted.pem() << pki_->otherName.pem();
      ASSERT_TRUE(out.good());
    }
    ASSERT_EQ(::setenv("SSL_CERT_FILE", (dir_ / "trust.pem").c_str(), 1), 0);
    ASSERT_EQ(::setenv("SSL_CERT_DIR", (dir_ / "certs").c_str(), 1), 0);
    gPki = pki_.get();
  }
  void TearDown() override {
    gPki = nullptr;
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::unique_ptr<Pki> pki_;
  std::filesystem::path dir_;
};

[[maybe_unused]] ::testing::Environment* const kPkiEnvironment =
    ::testing::AddGlobalTestEnvironment(new PkiEnvironment);

// A listening socket on 127.0.0.1 with a port of the kernel's choosing.
int listenLoopback(unsigned short& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// What the server made of one connection.
struct Seen {
  bool handshake = false;
  std::string serverName;  // SNI as the client sent it
  std::string request;     // request head as received
};

// A TLS server on a thread: each connection gets one fixed answer to one request.
class TlsServer {
 public:
  static constexpr std::string_view kBody = "hello over tls";

  explicit TlsServer(const Identity& id) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    check(ctx_ && SSL_CTX_use_certificate(ctx_.get(), id.cert.get()) == 1 &&
              SSL_CTX_use_PrivateKey(ctx_.get(), id.key.get()) == 1,
          "server context");
    fd_ = listenLoopback(port_);
    check(::pipe(stop_) == 0, "pipe");
    thread_ = std::thread([this] { loop(); });
  }

  ~TlsServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  unsigned short port() const { return port_; }

  // The next connection, once the server is done with it.
  std::optional<Seen> next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kWait, [&] { return !seen_.empty(); })) return std::nullopt;
    Seen s = std::move(seen_.front());
    seen_.pop_front();
    return s;
  }

 private:
  void loop() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      int n = ::poll(fds, 2, 60'000);
      if (n <= 0 || fds[1].revents != 0) return;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      Seen s = serve(conn);
      ::close(conn);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(s));
      }
      cv_.notify_all();
    }
  }

  Seen serve(int conn) {
    timeval tv{5, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Seen s;
    SslPtr ssl(SSL_new(ctx_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), conn) != 1) return s;
    if (SSL_accept(ssl.get()) != 1) return s;
    s.handshake = true;
    if (const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) {
      s.serverName = sni;
    }
    char buf[4096];
    while (s.request.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl.get(), buf, sizeof buf);
      if (n <= 0) return s;
      s.request.append(buf, static_cast<std::size_t>(n));
    }
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" +
                           std::string(kBody);
    if (SSL_write(ssl.get(), response.data(), static_cast<int>(response.size())) <= 0) return s;
    // Close only once the client has, so the answer is not cut off by a reset.
    while (SSL_read(ssl.get(), buf, sizeof buf) > 0) {
    }
    return s;
  }

  SslCtxPtr ctx_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  unsigned short port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Seen> seen_;
  std::thread thread_;
};

TEST(ClientUrl, SchemesAndDefaultPorts) {
  struct Case {
    std::string url;
    std::string scheme, host, port, hostHeader, target;
    bool ipHost;
  };
  const Case cases[] = {
      {"https://coord.example/x?y=1", "https", "coord.example", "443", "coord.example", "/x?y=1", false},
      {"HTTPS://coord.example:8443", "https", "coord.example", "8443", "coord.example:8443", "/", false},
      {"http://coord.example/x", "http", "coord.example", "80", "coord.example", "/x", false},
      {"https://127.0.0.1/x", "https", "127.0.0.1", "443", "127.0.0.1", "/x", true},
      {"https://[::1]:9443/p", "https", "::1", "9443", "[::1]:9443", "/p", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = detail::parseClientUrl(c.url, {{"http", "80"}, {"https", "443"}});
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->hostHeader, c.hostHeader);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->ipHost, c.ipHost);
  }

  auto ftp = httpRequest("GET", "ftp://coord.example/x");
  ASSERT_FALSE(ftp);
  EXPECT_THAT(ftp.error().message, HasSubstr("unsupported protocol scheme \"ftp\""));
}

TEST(HttpsClient, TrustedCertificateAnswers) {
  ASSERT_NE(gPki, nullptr);
  TlsServer server(gPki->trusted);
  struct Case {
    std::string host;
    std::string serverName;  // none for an address
  };
  for (const Case& c : {Case{"localhost", "localhost"}, Case{"127.0.0.1", ""}}) {
    std::string authority = c.host + ":" + std::to_string(server.port());
    std::string url = "https://" + authority + "/x";
    SCOPED_TRACE(url);
    auto res = httpRequest("GET", url, {}, {}, kWait);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200u);
    EXPECT_EQ(res->body, TlsServer::kBody);

    auto seen = server.next();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->handshake);
    EXPECT_EQ(seen->serverName, c.serverName);
    EXPECT_THAT(seen->request, StartsWith("GET /x HTTP/1.1\r\n"));
    EXPECT_THAT(seen->request, HasSubstr("Host: " + authority + "\r\n"));
  }
}

TEST(HttpsClient, RefusesCertificateThatDoesNotVerify) {
  ASSERT_NE(gPki, nullptr);
  struct Case {
    const char* what;
    const Identity* id;
    std::string host;
  };
  const Case cases[] = {
      {"names another server", &gPki->otherName, "localhost"},
      {"names the address only as a DNS name", &gPki->otherName, "127.0.0.1"},
      {"is not trusted", &gPki->untrusted, "localhost"},
      {"is not trusted", &gPki->untrusted, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    TlsServer server(*c.id);
    std::string url = "https://" + c.host + ":" + std::to_string(server.port()) + "/x";
    SCOPED_TRACE(url + ": certificate " + c.what);
    auto res = httpRequest("GET", url, {}, {}, kWait);
    ASSERT_FALSE(res) << "status " << res->status;
    EXPECT_THAT(res.error().message, StartsWith("Get \"" + url + "\": "));
    EXPECT_THAT(res.error().message, HasSubstr("certificate could not be verified"));

    // The request itself never reached the server.
    auto seen = server.next();
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->handshake);
    EXPECT_EQ(seen->request, "");
  }
}

// A pinned certificate is accepted whoever signed it and whatever it names; any other is
// refused before a byte of the request (its token) leaves.
TEST(HttpsClient, APinnedCertificateIsTheOnlyOneAccepted) {
  ASSERT_NE(gPki, nullptr);
  const std::string right = gPki->untrusted.fingerprint();
  const std::string wrong = gPki->trusted.fingerprint();
  struct Case {
    const char* what;
    const Identity* id;
    std::string pin;
    std::string error;  // empty: answers
  };
  const Case cases[] = {
      {"self-signed, pinned", &gPki->untrusted, right, ""},
      {"naming another server, pinned", &gPki->otherName, gPki->otherName.fingerprint(), ""},
      {"trusted, but another is pinned", &gPki->trusted, gPki->untrusted.fingerprint(),
       "TLS certificate mismatch expected=" + right + " got=" + wrong},
      {"pin is not a fingerprint", &gPki->untrusted, "AB:CD", "not 64 lower-case hex digits"},
  };
  for (const auto& c : cases) {
    TlsServer server(*c.id);
    std::string url = "https://localhost:" + std::to_string(server.port()) + "/x";
    SCOPED_TRACE(c.what);
    Headers headers;
    headers.add("Authorization", "Bearer pin-secret");
    auto res = httpRequest("GET", url, headers, {}, kWait, 1 << 20, ClientTrust{.pinnedCertSHA256 = c.pin});
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->status, 200u);
      auto seen = server.next();
      ASSERT_TRUE(seen);
      EXPECT_THAT(seen->request, HasSubstr("Bearer pin-secret"));
      continue;
    }
    ASSERT_FALSE(res) << "status " << res->status;
    EXPECT_THAT(res.error().message, HasSubstr(c.error));
    if (c.error.starts_with("TLS")) {
      auto seen = server.next();
      ASSERT_TRUE(seen);
      EXPECT_FALSE(seen->handshake);
      EXPECT_EQ(seen->request, "");
    }
  }
}

TEST(HttpsClient, TimeoutCoversHandshake) {
  // The kernel completes the TCP connect; nobody ever answers the TLS hello.
  unsigned short port = 0;
  int fd = listenLoopback(port);
  std::string url = "https://localhost:" + std::to_string(port) + "/x";
  auto res = httpRequest("GET", url, {}, {}, 300ms);
  ::close(fd);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message, StartsWith("Get \"" + url + "\": "));
  EXPECT_THAT(res.error().message, HasSubstr("timeout"));
}

}  // namespace
}  // namespace tarn::net
