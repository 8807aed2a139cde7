#pragma once
#include <string>
#include <string_view>

namespace tarn {

// Trims ASCII and Unicode white space (as the clients' own trimming does) from both ends.
std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);
std::string toLowerASCII(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
bool startsWithFold(std::string_view s, std::string_view prefix);
// Double-quoted, escaped form of a string, for "%q" in log lines.
std::string quoted(std::string_view s);

}  // namespace tarn
