#include "agent/base/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarn::agent {
namespace {

using Kind = JSONValue::Kind;

TEST(JSONValue, DecodesEveryKindWithWholeNumbersAsIntegers) {
  auto cmd = decodeAgentCommand(
      R"({"type":"t","payload":{"s":"x","i":-7,"w":12.0,"d":12.5,"huge":18446744073709551615,"b":false,)"
      R"("o":{"k":[1,"y"]},"a":[],"n":null}})");
  ASSERT_TRUE(cmd) << cmd.error().message;
  struct Case {
    const char* key;
    Kind kind;
  };
  for (const Case& c : std::vector<Case>{{"s", Kind::String}, {"i", Kind::Int}, {"w", Kind::Int},
                                         {"d", Kind::Double}, {"huge", Kind::Double}, {"b", Kind::Bool},
                                         {"o", Kind::Object}, {"a", Kind::Array}, {"n", Kind::Null}}) {
    const JSONValue* v = payloadValue(*cmd, c.key);
    ASSERT_NE(v, nullptr) << c.key;
    EXPECT_EQ(v->kind(), c.kind) << c.key;
  }
  const auto* nested = payloadValue(*cmd, "o")->object();
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->at("k"), JSONValue(JSONValue::Array{JSONValue(1), JSONValue("y")}));
}

TEST(JSONValue, IntValueTruncatesFiniteDoublesInRangeAndNeverParsesText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    JSONValue value;
    std::optional<std::int64_t> expected;
  };
  for (const Case& c : std::vector<Case>{
           {JSONValue(std::int64_t{12}), 12},
           {JSONValue(12.9), 12},
           {JSONValue(-12.9), -12},
           {JSONValue(9.2e18), 9200000000000000000},
           {JSONValue(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min()},
           {JSONValue(9223372036854775808.0), std::nullopt},
           {JSONValue(1e300), std::nullopt},
           {JSONValue(nan), std::nullopt},
           {JSONValue(inf), std::nullopt},
           {JSONValue(-inf), std::nullopt},
           {JSONValue("12"), std::nullopt},
           {JSONValue(true), std::nullopt},
           {JSONValue(), std::nullopt},
       }) {
    EXPECT_EQ(c.value.intValue(), c.expected) << static_cast<int>(c.value.kind());
  }
}

TEST(JSONValue, StringArrayKeepsOnlyStringsInOrder) {
  JSONValue mixed(JSONValue::Array{JSONValue("a"), JSONValue(1), JSONValue(), JSONValue("b"),
                                   JSONValue(JSONValue::Array{JSONValue("c")})});
  EXPECT_EQ(stringArray(&mixed), (std::vector<std::string>{"a", "b"}));
  JSONValue text("a");
  EXPECT_TRUE(stringArray(&text).empty());
  EXPECT_TRUE(stringArray(nullptr).empty());
}

TEST(AgentCommandDecoding, AcceptsTheEnvelopeAndRejectsMalformedFrames) {
  auto full = decodeAgentCommand(R"({"type":"task.assign","taskId":"t-1","payload":{"prompt":"hi","n":3},"x":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->type, "task.assign");
  EXPECT_EQ(full->taskId, "t-1");
  EXPECT_EQ(payloadString(*full, "prompt"), "hi");
  // Only a string counts as a string.
  EXPECT_EQ(payloadString(*full, "n"), std::nullopt);
  EXPECT_EQ(payloadInt(*full, "n"), 3);
  EXPECT_EQ(payloadString(*full, "missing"), std::nullopt);

  auto bare = decodeAgentCommand(R"({"type":"agent.hello","taskId":null,"payload":null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->taskId);
  EXPECT_FALSE(bare->payload);
  EXPECT_EQ(payloadString(*bare, "prompt"), std::nullopt);
  EXPECT_TRUE(payloadStringArray(*bare, "files").empty());

  std::string deep(200, '[');
  deep += std::string(200, ']');
  for (std::string frame : {std::string("not json"), std::string("[]"), std::string(R"("type")"),
                            std::string(R"({"taskId":"t"})"), std::string(R"({"type":7})"),
                            std::string(R"({"type":"x","taskId":5})"), std::string(R"({"type":"x","payload":[]})"),
                            std::string(R"({"type":"x","payload":{"k":)") + deep + "}}"}) {
    EXPECT_FALSE(decodeAgentCommand(frame)) << frame;
  }
}

}  // namespace
}  // namespace tarn::agent
