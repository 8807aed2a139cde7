#pragma once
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

}  // namespace tarn
