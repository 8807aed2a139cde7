#pragma once
#include <string>
#include <string_view>

namespace tarn {

// A random version-4 UUID in canonical lower-case text.
std::string newUUID();
// The same in upper case: the agent's proposal ids and temporary file names.
std::string newUpperUUID();
// True for the text newUUID makes (lower case, version 4, RFC variant) and nothing else: the
// coordinator's task ids, checked before one becomes part of a file name.
bool isLowerUUIDv4(std::string_view text);

}  // namespace tarn
