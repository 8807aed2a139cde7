#pragma once
// How an AI task runs, and the texts of a proposal: codex's final answer read from its
// event stream, the narrative filter, the summary and the after-apply message.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::agent {

struct AITaskExecutionStrategy {
  bool proposal = false;          // false: run the command like any task
  bool requiresApproval = false;  // proposals only
};

// codex in "apply" mode edits a copy and proposes a diff; everything else is a command.
AITaskExecutionStrategy aiTaskExecutionStrategy(const std::optional<std::string>& system, std::string_view mode,
                                                const std::optional<std::string>& approvalMode);

struct CodexProposalOutput {
  std::string responseText;
  std::string completionDraft;
  std::vector<std::string> diagnostics;
};

CodexProposalOutput parseCodexProposalOutput(std::string_view output);
bool looksLikeStructuredCodexOutput(std::string_view text);
// Chat clean-up, event and tool lines dropped, cut to maxLength characters plus "…".
std::string normalizeNarrativeText(std::string_view text, std::size_t maxLength);
bool looksLikeGenericProposalFallback(std::string_view text);
// The narrative, unless it is empty or a generic sentence.
std::optional<std::string> noDiffCommentary(std::string_view modelOutput);
std::string proposalSummary(std::string_view commentary);
std::string applyCompletionSummary(const std::vector<std::string>& files, std::string_view commentary);

inline constexpr const char* kCodexNotAuthenticatedMessage =
    "Codex не авторизован на Mac. Выполни codex login (или настрой API-ключ) и повтори.";

}  // namespace tarn::agent
