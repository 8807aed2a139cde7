#pragma once
// Byte-level helpers of the terminal sessions: the phone's base64 input and the UTF-8 text
// read from a pseudo-terminal.
#include <optional>
#include <string>
#include <string_view>

namespace tarn::agent {

// Standard alphabet with padding, nothing else allowed (no white space, no URL alphabet).
std::optional<std::string> decodeBase64Strict(std::string_view text);
std::string encodeBase64(std::string_view bytes);

// Splits what a read delivered into text to pass on now and the bytes of a character cut
// off at the end of the read, which `carry` keeps for the next read. Nullopt when the bytes
// are not UTF-8 (they are dropped, and so is the carry).
std::optional<std::string> takeUTF8(std::string& carry, std::string_view bytes);

}  // namespace tarn::agent
