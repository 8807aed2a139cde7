#include "common/log_value.h"

namespace tarn {

std::string cutForLog(std::string_view value, std::size_t maxChars) {
  std::size_t chars = 0;
  std::size_t at = 0;
  for (; at < value.size(); ++at) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(value[at]) & 0xC0) != 0x80) {
      if (chars == maxChars) break;
      ++chars;
    }
  }
  if (at == value.size()) return std::string(value);
  std::string out(value.substr(0, at));
  out += "\u2026 (";
  out += std::to_string(value.size());
  out += " bytes)";
  return out;
}

}  // namespace tarn
