// Component tests log a lot; keep their output readable unless TARN_TEST_LOG is set.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/log.h"

namespace {
class QuietLog : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("TARN_TEST_LOG")) tarn::setLogSink([](std::string_view) {});
  }
};
const auto* const quiet = ::testing::AddGlobalTestEnvironment(new QuietLog);
}  // namespace
