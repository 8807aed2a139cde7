#pragma once
// The AI systems and approval modes a task may name, read the same way on both sides.
#include <optional>
#include <string>
#include <string_view>

namespace tarn::wire {

// "codex" (also for a blank name) or "claude", in any casing and trimmed; nothing for any
// other name. The coordinator refuses a request with nothing; the agent runs codex.
std::optional<std::string> normalizeAISystem(std::string_view system);
// "on_request" (also for a blank mode) or "none"; nothing for any other mode.
std::optional<std::string> normalizeApprovalMode(std::string_view mode);

}  // namespace tarn::wire
