#pragma once
// Per-agent token digests: the first token an agent connects with becomes its secret.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarn::server {

// SHA-256 of the token as 64 lower-case hex characters.
std::string tokenHash(std::string_view token);

class AgentSecretStore {
 public:
  // Empty path keeps secrets in memory only. A missing file is fine; an unreadable or
  // undecodable one fails.
  [[nodiscard]] static Result<std::unique_ptr<AgentSecretStore>> NewAgentSecretStore(std::string_view path);
  AgentSecretStore() = default;

  bool VerifyOrRegister(std::string_view agentId, std::string_view token);
  bool Verify(std::string_view agentId, std::string_view token) const;
  bool VerifyAny(std::string_view token) const;

  const std::string& path() const { return path_; }

 private:
  [[nodiscard]] Result<> persistLocked();

  mutable std::shared_mutex mu_;
  std::string path_;
  std::map<std::string, std::string, std::less<>> hashes_;
};

}  // namespace tarn::server
