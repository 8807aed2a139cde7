#include "wire/proposal_record.h"

#include "common/strings.h"
#include "wire/loose_read.h"

namespace tarn::wire {

void writeProposal(json::object& message, const ProposalRecord& p) {
  message[kProposalId] = p.id;
  message[kProposalSummary] = p.summary;
  message[kProposalCommentary] = p.commentary;
  message[kProposalCompletion] = p.completion;
  message[kProposalDiff] = p.diff;
  message[kProposalFiles] = toJSONArray(p.files);
}

ProposalRecord readProposal(const json::object& message) {
  auto str = [&](const char* key) { return trim(looseString(message.if_contains(key))); };
  return {str(kProposalId),         str(kProposalSummary), str(kProposalCommentary),
          str(kProposalCompletion), str(kProposalDiff),    looseStrings(message.if_contains(kProposalFiles))};
}

}  // namespace tarn::wire
