#include <gtest/gtest.h>

#include "common/json.h"

namespace tarn {
namespace {

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonLimits, DepthBeyondTheLimitIsAnError) {
  JSONLimits limits{.maxDepth = 8, .maxMemory = 1 << 20};
  EXPECT_TRUE(parseJSON(nested(8), limits));
  EXPECT_FALSE(parseJSON(nested(9), limits));
  // The default bounds a request body far below what the stack could take.
  EXPECT_FALSE(parseJSON(nested(10000), JSONLimits{}));
}

TEST(JsonLimits, DocumentsBeyondTheMemoryBudgetAreRefused) {
  std::string numbers = "[";
  for (int i = 0; i < 100000; ++i) numbers += "1,";
  numbers += "1]";
  // 100,001 values of 16 bytes each do not fit in 1 MiB, whatever the text's size.
  auto refused = parseJSON(numbers, JSONLimits{.maxDepth = 8, .maxMemory = 1 << 20});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the document is too large");
  std::string longString = "{\"a\":\"" + std::string(2 << 20, 'x') + "\"}";
  EXPECT_FALSE(parseJSON(longString, JSONLimits{.maxDepth = 8, .maxMemory = 1 << 20}));

  auto fits = parseJSON(numbers, JSONLimits{.maxDepth = 8, .maxMemory = 8 << 20});
  ASSERT_TRUE(fits) << fits.error().message;
  ASSERT_TRUE(fits->is_array());
  EXPECT_EQ(fits->get_array().size(), 100001u);
  // The value outlives the parse: copying it out reads memory that is still held.
  json::value copy = *fits;
  EXPECT_EQ(copy.get_array().back().as_int64(), 1);
}

}  // namespace
}  // namespace tarn
