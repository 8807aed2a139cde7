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
// Double-quoted, escaped form of a string, for "%q" in log lines: quotes and backslashes,
// control characters, line separators and bytes that are not UTF-8 come out as escapes.
std::string quoted(std::string_view s);
// The same escapes for control characters, line separators and stray bytes, without quotes;
// quotes and backslashes stay. Text that went through it holds no line break.
std::string escapeControls(std::string_view s);
// Chat clean-up: line ends become line feeds, other control characters go.
std::string sanitizeForChat(std::string_view text);
// Well-formed UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool isValidUTF8(std::string_view text);

}  // namespace tarn
