#pragma once
// A proposal as it travels: the agent's "task.proposal_ready" and "task.awaiting_approval",
// the coordinator's task record and the events phones see all carry the same six keys.
#include <string>
#include <vector>

#include "common/json.h"

namespace tarn::wire {

inline constexpr char kProposalId[] = "proposalId";
inline constexpr char kProposalSummary[] = "proposalSummary";
inline constexpr char kProposalCommentary[] = "proposalCommentary";
inline constexpr char kProposalCompletion[] = "proposalCompletion";
inline constexpr char kProposalDiff[] = "proposalDiff";
inline constexpr char kProposalFiles[] = "proposalFiles";

struct ProposalRecord {
  std::string id;
  std::string summary;
  std::string commentary;
  std::string completion;
  std::string diff;
  std::vector<std::string> files;

  friend bool operator==(const ProposalRecord&, const ProposalRecord&) = default;
};

// Adds the six keys to a message, in the order above.
void writeProposal(json::object& message, const ProposalRecord& proposal);
// Reads them by the loose rules: strings trimmed, files without blanks.
ProposalRecord readProposal(const json::object& message);

}  // namespace tarn::wire
