#pragma once
// The coordinator's TLS identity: a certificate chain and key read from PEM files, the
// context connections take their settings from, and the certificate's fingerprint. A reload
// swaps in a new pair for new connections; connections already open keep theirs.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"

namespace boost::asio::ssl {
class context;
}

namespace tarn::net {

class ServerTls {
 public:
  // Reads the pair; error text says which file and why.
  [[nodiscard]] static Result<std::shared_ptr<ServerTls>> load(std::string certPath,
                                                               std::string keyPath);

  // Reads the files again. On failure the pair in use stays and the error says why.
  [[nodiscard]] Result<> reload();

  // Lower-case hex SHA-256 of the DER leaf certificate in use.
  std::string fingerprint() const;
  // The context new connections use. Internal to src/net.
  std::shared_ptr<boost::asio::ssl::context> context() const;

 private:
  ServerTls(std::string certPath, std::string keyPath);

  const std::string certPath_;
  const std::string keyPath_;
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;
  std::string fingerprint_;
};

// A self-signed certificate for `names` (DNS names and IP addresses; the first is the
// subject's common name) with an ECDSA P-256 key, written to the two paths; the key file is
// readable by its owner only. Existing files are replaced.
[[nodiscard]] Result<> writeSelfSignedPair(const std::string& certPath, const std::string& keyPath,
                                           const std::vector<std::string>& names);

// The names a certificate for this machine carries: localhost, the loopback addresses, the
// host name and the addresses of the network interfaces that are up.
std::vector<std::string> localCertificateNames();

// Lower-case hex SHA-256 of the first certificate in a PEM file.
[[nodiscard]] Result<std::string> pemCertificateFingerprint(const std::string& certPath);

}  // namespace tarn::net
