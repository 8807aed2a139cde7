#pragma once
// The agent's own error values: a code in the "AgentRuntime" domain and the text the
// coordinator shows the user.
#include <expected>
#include <string>
#include <utility>

namespace tarn::agent {

struct AgentError {
  static constexpr const char* kDomain = "AgentRuntime";
  int code = 0;
  std::string description;
};

template <class T = void>
using AgentResult = std::expected<T, AgentError>;

inline std::unexpected<AgentError> agentFail(int code, std::string description) {
  return std::unexpected<AgentError>(AgentError{code, std::move(description)});
}

}  // namespace tarn::agent
