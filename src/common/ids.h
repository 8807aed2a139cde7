#pragma once
#include <string>

namespace tarn {

// A random version-4 UUID in canonical lower-case text.
std::string newUUID();

}  // namespace tarn
