#include "agent/proposal/proposal_text.h"

#include <optional>

#include "agent/chat/chat_json_line_parser.h"
#include "agent/exec/process_runner.h"
#include "agent/config/resolution.h"
#include "agent/proposal/proposal_workspace.h"
#include "common/json.h"
#include "common/strings.h"

namespace tarn::agent {

AITaskExecutionStrategy aiTaskExecutionStrategy(const std::optional<std::string>& system, std::string_view mode,
                                                const std::optional<std::string>& approvalMode) {
  if (normalizeAISystem(system) == "codex" && toLowerASCII(trim(mode)) == "apply") {
    return {true, normalizeApprovalMode(approvalMode) == "on_request"};
  }
  return {};
}

bool looksLikeStructuredCodexOutput(std::string_view raw) {
  std::string text = trim(raw);
  if (text.empty()) return false;
  if (text.find("{\"type\":") != std::string::npos || text.find("\"type\":\"") != std::string::npos) return true;
  bool any = false;
  for (std::string_view line : splitLines(text)) {
    std::string t = trim(line);
    if (t.empty()) continue;
    any = true;
    if (!t.starts_with("{") && !t.starts_with("[command") && !t.starts_with("^D")) return false;
  }
  return any;
}

std::string normalizeNarrativeText(std::string_view text, std::size_t maxLength) {
  std::string clean = sanitizeForChat(text);
  std::string joined;
  for (std::string_view line : splitLines(clean)) {
    std::string t = trim(line);
    if (t.empty() || t.starts_with("{\"type\":") || t.starts_with("[command") || t.starts_with("^D")) continue;
    if (!joined.empty()) joined += '\n';
    joined += t;
  }
  joined = trim(joined);
  if (characterCount(joined) <= maxLength) return joined;
  std::string rest = dropCharacters(joined, maxLength);
  std::string head = trim(std::string_view(joined).substr(0, joined.size() - rest.size()));
  return head + "\u2026";
}

bool looksLikeGenericProposalFallback(std::string_view raw) {
  std::string text = toLowerASCII(trim(raw));
  return text == "proposed changes are ready for review." || text.starts_with("proposed changes for ") ||
         text.find("satisfy the latest request") != std::string::npos ||
         text.find("keeps the change scoped") != std::string::npos ||
         text.find("avoids unrelated edits") != std::string::npos ||
         text.starts_with("what i will change: i will update ");
}

std::optional<std::string> noDiffCommentary(std::string_view modelOutput) {
  std::string n = normalizeNarrativeText(modelOutput, 1200);
  if (n.empty() || looksLikeGenericProposalFallback(n)) return std::nullopt;
  return n;
}

std::string proposalSummary(std::string_view commentary) {
  std::string n = normalizeNarrativeText(commentary, 220);
  for (std::string_view line : splitLines(n)) {
    std::string t = trim(line);
    if (!t.empty()) return t;
  }
  return n;
}

std::string applyCompletionSummary(const std::vector<std::string>& files, std::string_view commentary) {
  std::string n = normalizeNarrativeText(commentary, 1200);
  if (!n.empty()) {
    if (files.empty()) return "Applied the approved changes.\n\n" + n;
    return "Applied the approved changes to " + std::to_string(files.size()) + " file" +
           (files.size() == 1 ? "" : "s") + ".\n\n" + n;
  }
  if (files.empty()) return "Applied approved changes.";
  if (files.size() == 1) return "Applied approved changes to " + files.front() + ".";
  return "Applied approved changes to " + std::to_string(files.size()) + " files.";
}

CodexProposalOutput parseCodexProposalOutput(std::string_view output) {
  std::string trimmed = trim(output);
  if (trimmed.empty()) return {};
  ChatJSONLineParser parser(ChatJSONProvider::Codex);
  ParseResult p = parser.process(output);
  ParseResult f = parser.finish();
  std::string deltas;
  for (const auto& d : p.deltas) deltas += d;
  for (const auto& d : f.deltas) deltas += d;
  std::string primary;
  for (const std::string& candidate : {p.finalText ? trim(*p.finalText) : std::string(),
                                       f.finalText ? trim(*f.finalText) : std::string(), trim(deltas)}) {
    if (!candidate.empty()) primary = candidate;
  }
  CodexProposalOutput out;
  for (const auto* list : {&p.diagnostics, &f.diagnostics}) {
    for (const auto& d : *list) {
      std::string t = trim(d);
      if (!t.empty()) out.diagnostics.push_back(std::move(t));
    }
  }
  if (auto decoded = parseJSON(primary); decoded && decoded->is_object()) {
    const auto& obj = decoded->as_object();
    auto* response = obj.if_contains("response");
    auto* completion = obj.if_contains("completion_draft");
    if (response && completion && response->is_string() && completion->is_string()) {
      std::string r = trim(std::string_view(response->as_string()));
      if (!r.empty()) {
        out.responseText = std::move(r);
        out.completionDraft = trim(std::string_view(completion->as_string()));
        return out;
      }
    }
  }
  std::string n = normalizeNarrativeText(primary, 1200);
  if (!n.empty() || !out.diagnostics.empty()) {
    out.responseText = std::move(n);
    return out;
  }
  if (!looksLikeStructuredCodexOutput(trimmed)) return {normalizeNarrativeText(trimmed, 1200), "", {}};
  return {};
}

}  // namespace tarn::agent
