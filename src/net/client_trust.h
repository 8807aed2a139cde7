#pragma once
// Whom the HTTP and WebSocket clients trust over TLS.
#include <string>

namespace tarn::net {

// The certificate is verified and must name the URL's host (an address host must appear as
// an address), unless a pin is set.
struct ClientTrust {
  // PEM file of trusted certificates, read on every connect. Empty: the system trust store
  // (SSL_CERT_FILE / SSL_CERT_DIR, loaded once for the process).
  std::string caFile;
  // SHA-256 of the server's DER certificate, 64 lower-case hex digits. When set, exactly
  // that certificate is accepted (a self-signed one included) and nothing else.
  std::string pinnedCertSHA256;
};

}  // namespace tarn::net
