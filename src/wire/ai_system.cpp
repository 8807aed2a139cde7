#include "wire/ai_system.h"

#include "common/strings.h"

namespace tarn::wire {

std::optional<std::string> normalizeAISystem(std::string_view system) {
  std::string s = toLowerASCII(trim(system));
  if (s.empty()) return "codex";
  if (s == "codex" || s == "claude") return s;
  return std::nullopt;
}

std::optional<std::string> normalizeApprovalMode(std::string_view mode) {
  std::string m = toLowerASCII(trim(mode));
  if (m.empty()) return "on_request";
  if (m == "on_request" || m == "none") return m;
  return std::nullopt;
}

}  // namespace tarn::wire
