#pragma once
// Self-signed test certificates made in memory with OpenSSL.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarn::testing_tls {

template <auto F>
struct Free {
  template <class T>
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Free<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Free<SSL_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION_free>>;

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("openssl: ") + what);
}

// A self-signed certificate and its key.
struct Identity {
  KeyPtr key;
  CertPtr cert;

  std::string pem() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert.get()) == 1, "write certificate");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }

  // SHA-256 of the DER certificate, lower-case hex: what clients pin.
  std::string fingerprint() const {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    check(X509_digest(cert.get(), EVP_sha256(), md, &len) == 1, "digest");
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      static constexpr char kDigits[] = "0123456789abcdef";
      out += kDigits[md[i] >> 4];
      out += kDigits[md[i] & 0xF];
    }
    return out;
  }
};

inline Identity makeIdentity(const std::string& commonName, const std::string& altNames) {
  Identity id;
  id.key.reset(EVP_EC_gen("P-256"));
  check(id.key != nullptr, "generate key");
  id.cert.reset(X509_new());
  X509* x = id.cert.get();
  check(X509_set_version(x, X509_VERSION_3) == 1, "version");
  static long serial = 1;
  check(ASN1_INTEGER_set(X509_get_serialNumber(x), serial++) == 1, "serial");
  check(X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600) != nullptr, "not after");
  check(X509_set_pubkey(x, id.key.get()) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(x);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                   -1, -1, 0) == 1,
        "subject");
  check(X509_set_issuer_name(x, name) == 1, "issuer");
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_subject_alt_name, altNames.c_str()}}) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
    check(ext != nullptr && X509_add_ext(x, ext.get(), -1) == 1, "extension");
  }
  check(X509_sign(x, id.key.get(), EVP_sha256()) > 0, "sign");
  return id;
}

}  // namespace tarn::testing_tls
