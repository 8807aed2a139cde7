#pragma once
// The pinned AI command-line tools and the scripted model API they talk to in the tests.
#include <cstdlib>
#include <string>

#include "harness.h"

namespace tarn::e2e {

// Where the test setup installed `claude` and `codex`.
inline std::string aiBin() { return std::string(TARN_AI_CLIS_DIR) + "/node_modules/.bin"; }

// The scripted model API (tests/e2e/mock/model_api.py) on a free loopback port.
class MockModelAPI {
 public:
  explicit MockModelAPI(const std::string& stderrPath)
      : child_(std::string(TARN_SOURCE_DIR) + "/tests/e2e/mock/model_api.py",
               {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}}, stderrPath) {
    auto line = child_.readLine(std::chrono::seconds(20));
    if (line && line->starts_with("PORT ")) port_ = static_cast<unsigned short>(std::stoi(line->substr(5)));
  }
  unsigned short port() const { return port_; }

 private:
  ChildProcess child_;
  unsigned short port_ = 0;
};

}  // namespace tarn::e2e
