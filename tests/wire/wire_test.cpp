#include <gtest/gtest.h>

#include "common/json.h"
#include "wire/ai_system.h"
#include "wire/proposal_record.h"

namespace tarn::wire {
namespace {

TEST(ProposalRecord, WrittenKeysInOrderAndReadBack) {
  ProposalRecord p{"P-1", "Sum", "Why it changed", "Applied.", "diff --git a/x b/x\n", {"x", "dir/y"}};
  json::object message{{"type", "task.proposal_ready"}};
  writeProposal(message, p);
  EXPECT_EQ(toJSON(json::value(message)),
            R"({"type":"task.proposal_ready","proposalId":"P-1","proposalSummary":"Sum",)"
            R"("proposalCommentary":"Why it changed","proposalCompletion":"Applied.",)"
            R"("proposalDiff":"diff --git a/x b/x\n","proposalFiles":["x","dir/y"]})");
  ProposalRecord back = readProposal(message);
  EXPECT_EQ(back.id, p.id);
  EXPECT_EQ(back.files, p.files);
  // Read by the loose rules: trimmed strings, a diff's last line feed included.
  EXPECT_EQ(back.diff, "diff --git a/x b/x");
}

TEST(ProposalRecord, LooseReadingOfWrongKindsAndBlanks) {
  auto parsed = parseJSON(R"({"proposalId":"  P-2 ","proposalSummary":7,"proposalCommentary":null,)"
                          R"("proposalFiles":["a"," ",3,"b "]})");
  ASSERT_TRUE(parsed.has_value());
  ProposalRecord r = readProposal(parsed->as_object());
  EXPECT_EQ(r, (ProposalRecord{"P-2", "", "", "", "", {"a", "b"}}));
}

TEST(AISystem, NamesAndModesAreReadOneWay) {
  struct Case {
    const char* in;
    std::optional<std::string> system, mode;
  };
  for (const Case& c : {
           Case{"", "codex", "on_request"},
           Case{" Claude\n", "claude", std::nullopt},
           Case{"CODEX", "codex", std::nullopt},
           Case{"gpt", std::nullopt, std::nullopt},
           Case{" NONE ", std::nullopt, "none"},
           Case{"On_Request", std::nullopt, "on_request"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeAISystem(c.in), c.system);
    EXPECT_EQ(normalizeApprovalMode(c.in), c.mode);
  }
}

}  // namespace
}  // namespace tarn::wire
