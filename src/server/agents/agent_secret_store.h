#pragma once
// Per-agent secrets, kept as digests: the first token an agent connects with and, once the
// agent brings one, a secret of its own that phones never see. Once an agent has a secret
// recorded, its channel is open only to connections that present it.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarn::server {

// SHA-256 of the token as 64 lower-case hex characters.
std::string tokenHash(std::string_view token);

// What an agent's connection proves before any liveness check.
enum class AgentProof {
  Refused,    // the recorded secret was not presented, or the token is not the recorded one
  OwnSecret,  // the agent presented the secret recorded for it
  TokenOnly,  // the token is acceptable, but nothing shows this is the agent already known
};

class AgentSecretStore {
 public:
  // Empty path keeps secrets in memory only. A missing file is fine; an unreadable or
  // undecodable one fails.
  [[nodiscard]] static Result<std::unique_ptr<AgentSecretStore>> NewAgentSecretStore(std::string_view path);
  AgentSecretStore() = default;

  // A connection without an agent secret of its own.
  bool VerifyOrRegister(std::string_view agentId, std::string_view token);
  // Checks a connecting agent's token and agent secret (empty when it sent none); records
  // nothing.
  AgentProof CheckAgent(std::string_view agentId, std::string_view token, std::string_view agentSecret) const;
  // As CheckAgent, then records what the connection brings when that is new: its token
  // when nothing is recorded for the id, and its agent secret when none is. False when
  // refused or when saving the new record failed.
  bool VerifyOrRegisterAgent(std::string_view agentId, std::string_view token, std::string_view agentSecret);
  // Bearer tokens only: an agent secret never passes as a token.
  bool Verify(std::string_view agentId, std::string_view token) const;
  bool VerifyAny(std::string_view token) const;

  const std::string& path() const { return path_; }

 private:
  // One agent's record: the digest of its first token, and of its own secret (empty until
  // it brought one).
  struct Entry {
    std::string token;
    std::string agentSecret;
  };

  [[nodiscard]] Result<> persistLocked();
  AgentProof checkLocked(std::string_view agentId, const std::string& tokenDigest,
                         const std::string& secretDigest) const;

  mutable std::shared_mutex mu_;
  std::string path_;
  std::map<std::string, Entry, std::less<>> hashes_;
};

}  // namespace tarn::server
