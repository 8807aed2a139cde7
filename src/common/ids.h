#pragma once
#include <string>

namespace tarn {

// A random version-4 UUID in canonical lower-case text.
std::string newUUID();
// The same in upper case: the agent's proposal ids and temporary file names.
std::string newUpperUUID();

}  // namespace tarn
