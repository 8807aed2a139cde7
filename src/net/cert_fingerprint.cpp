#include "net/cert_fingerprint.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace tarn::net {

Result<std::string> certificateFingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &len) != 1) {
    ERR_clear_error();
    return fail("tls: fingerprint: the certificate cannot be digested");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kDigits[md[i] >> 4];
    out += kDigits[md[i] & 0xF];
  }
  return out;
}

}  // namespace tarn::net
