#include "common/log_value.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn {
namespace {

TEST(CutForLog, LongValuesKeepTheirStartAndSayTheirSize) {
  EXPECT_EQ(cutForLog("short"), "short");
  EXPECT_EQ(cutForLog(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(cutForLog(std::string(3 << 20, 'a')), std::string(200, 'a') + "\u2026 (3145728 bytes)");
  // Characters, not bytes: a two-byte character is never split.
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\u00e9";
  EXPECT_EQ(cutForLog(accented, 3), "\u00e9\u00e9\u00e9\u2026 (600 bytes)");
  EXPECT_EQ(cutForLog("abcd", 0), "\u2026 (4 bytes)");
}

}  // namespace
}  // namespace tarn
