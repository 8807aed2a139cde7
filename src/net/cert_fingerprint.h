#pragma once
// The fingerprint clients pin: SHA-256 of the DER certificate, 64 lower-case hex digits.
#include <openssl/x509.h>

#include <string>

#include "common/error.h"

namespace tarn::net {

[[nodiscard]] Result<std::string> certificateFingerprint(X509* cert);

}  // namespace tarn::net
