#include "net/server_tls.h"

#include <boost/asio/ssl/context.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "net/cert_fingerprint.h"

namespace tarn::net {

namespace ssl = boost::asio::ssl;

namespace {

template <auto F>
struct Free {
  template <class T>
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Free<BN_free>>;

// ECDHE with AEAD ciphers only, for TLS 1.2; TLS 1.3 has only such suites.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr unsigned char kSessionContext[] = "tarnwick-server";

// The first OpenSSL error (the cause; later ones only say where it surfaced) as text, the
// queue emptied.
std::string sslError() {
  unsigned long code = ERR_peek_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}


// Takes http/1.1 when the client offers it; otherwise the handshake goes on without ALPN.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned inlen, void*) {
  static constexpr std::string_view kHttp11 = "http/1.1";
  unsigned i = 0;
  while (i < inlen) {
    unsigned n = in[i];
    if (i + 1 + n > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == kHttp11) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// A key file that asks for a passphrase is refused instead of prompting on the terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

struct Loaded {
  std::shared_ptr<ssl::context> ctx;
  std::string fingerprint;
};

Result<Loaded> loadContext(const std::string& certPath, const std::string& keyPath) {
  ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(c, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(c, kTls13Suites) != 1) {
    return fail("tls: settings: " + sslError());
  }
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  // Resumption: the server's session cache (TLS 1.2 session ids) and tickets (both versions).
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(c, 4096);
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_alpn_select_cb(c, selectAlpn, nullptr);
  SSL_CTX_set_default_passwd_cb(c, noPassphrase);

  if (SSL_CTX_use_certificate_chain_file(c, certPath.c_str()) != 1) {
    return fail(fmt::format("tls: certificate \"{}\": {}", certPath, sslError()));
  }
  if (SSL_CTX_use_PrivateKey_file(c, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    return fail(fmt::format("tls: key \"{}\": {}", keyPath, sslError()));
  }
  if (SSL_CTX_check_private_key(c) != 1) {
    return fail(fmt::format("tls: key \"{}\" does not match certificate \"{}\": {}", keyPath,
                            certPath, sslError()));
  }
  auto fp = certificateFingerprint(SSL_CTX_get0_certificate(c));
  if (!fp) return std::unexpected(fp.error());
  return Loaded{std::move(ctx), std::move(*fp)};
}

// Writes `data` to `path` through a temporary file in the same folder, with `mode`.
Result<> writeFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(fmt::format("tls: create \"{}\": {}", tmp, std::strerror(errno)));
  bool ok = ::fchmod(fd, mode) == 0;
  while (ok && !data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) data.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("tls: write \"{}\": {}", path, std::strerror(err)));
  }
  return {};
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool isAddress(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isDnsName(std::string_view s) {
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.front() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.';
  });
}

}  // namespace

ServerTls::ServerTls(std::string certPath, std::string keyPath)
    : certPath_(std::move(certPath)), keyPath_(std::move(keyPath)) {}

Result<std::shared_ptr<ServerTls>> ServerTls::load(std::string certPath, std::string keyPath) {
  std::shared_ptr<ServerTls> tls(new ServerTls(std::move(certPath), std::move(keyPath)));
  if (auto r = tls->reload(); !r) return std::unexpected(r.error());
  return tls;
}

Result<> ServerTls::reload() {
  auto loaded = loadContext(certPath_, keyPath_);
  if (!loaded) return std::unexpected(loaded.error());
  std::lock_guard lock(mu_);
  ctx_ = std::move(loaded->ctx);
  fingerprint_ = std::move(loaded->fingerprint);
  return {};
}

std::string ServerTls::fingerprint() const {
  std::lock_guard lock(mu_);
  return fingerprint_;
}

std::shared_ptr<ssl::context> ServerTls::context() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

Result<> writeSelfSignedPair(const std::string& certPath, const std::string& keyPath,
                             const std::vector<std::string>& names) {
  if (names.empty()) return fail("tls: a certificate needs at least one name");
  ERR_clear_error();
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) return fail("tls: new key: " + sslError());
  X509* x = cert.get();

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("tls: serial: " + sslError());
  serial[0] &= 0x7f;  // positive
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  std::string altNames;
  for (const auto& n : names) {
    if (!altNames.empty()) altNames += ",";
    altNames += (isAddress(n) ? "IP:" : "DNS:") + n;
  }
  X509_NAME* subject = X509_get_subject_name(x);
  bool ok = bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr &&
            X509_set_version(x, X509_VERSION_3) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(x), 3650, 0, nullptr) != nullptr &&
            X509_set_pubkey(x, key.get()) == 1 &&
            X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(names[0].c_str()),
                                       -1, -1, 0) == 1 &&
            X509_set_issuer_name(x, subject) == 1;
  if (!ok) return fail("tls: certificate fields: " + sslError());

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  const std::pair<int, std::string> exts[] = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, altNames},
  };
  for (const auto& [nid, value] : exts) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str()));
    if (!ext || X509_add_ext(x, ext.get(), -1) != 1) {
      return fail(fmt::format("tls: certificate extension {}: {}", value, sslError()));
    }
  }
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return fail("tls: sign: " + sslError());

  BioPtr keyBio(BIO_new(BIO_s_mem()));
  BioPtr certBio(BIO_new(BIO_s_mem()));
  if (!keyBio || !certBio ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(certBio.get(), x) != 1) {
    return fail("tls: encode: " + sslError());
  }
  // The key first: a certificate on disk always has its key beside it.
  if (auto r = writeFileAtomically(keyPath, bioText(keyBio.get()), 0600); !r) return r;
  return writeFileAtomically(certPath, bioText(certBio.get()), 0644);
}

std::vector<std::string> localCertificateNames() {
  std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
  auto add = [&names](std::string n) {
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  };
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && isDnsName(host)) add(host);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return names;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) add(text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      // Link-local addresses only mean something with an interface attached.
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
      if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) add(text);
    }
  }
  ::freeifaddrs(list);
  return names;
}

Result<std::string> pemCertificateFingerprint(const std::string& certPath) {
  ERR_clear_error();
  BioPtr bio(BIO_new_file(certPath.c_str(), "r"));
  if (!bio) return fail(fmt::format("tls: certificate \"{}\": {}", certPath, sslError()));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail(fmt::format("tls: certificate \"{}\": {}", certPath, sslError()));
  return certificateFingerprint(cert.get());
}

}  // namespace tarn::net
