#pragma once
// Long values in log lines: what a peer sends may be megabytes, a log line stays short.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarn {

inline constexpr std::size_t kLogValueChars = 200;

// The value itself when it has at most maxChars characters; otherwise its first maxChars
// characters and "… (N bytes)" with the whole value's size. Never cuts a UTF-8 character.
std::string cutForLog(std::string_view value, std::size_t maxChars = kLogValueChars);

}  // namespace tarn
