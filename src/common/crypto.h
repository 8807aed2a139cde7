#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

std::string sha256Hex(std::string_view data);
// URL-safe Base64 without padding.
std::string base64URL(std::string_view data);
// Cryptographically random bytes.
std::string randomBytes(std::size_t n);
// Constant-time over equal lengths; different lengths are unequal at once.
bool constantTimeEquals(std::string_view a, std::string_view b);

// A certificate's SHA-256 fingerprint as clients pin it: 64 lower-case hex digits.
bool isCertFingerprint(std::string_view text);
// The fingerprint as people copy it (upper case, colon-separated, spaces around) in the
// pinned form; nothing when it is not a SHA-256 fingerprint.
std::optional<std::string> normalizeCertFingerprint(std::string_view text);

}  // namespace tarn
