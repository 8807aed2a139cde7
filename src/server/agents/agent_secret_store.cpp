#include "server/agents/agent_secret_store.h"

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "common/strings.h"

namespace tarn::server {

std::string tokenHash(std::string_view token) { return sha256Hex(token); }

Result<std::unique_ptr<AgentSecretStore>> AgentSecretStore::NewAgentSecretStore(std::string_view path) {
  auto store = std::make_unique<AgentSecretStore>();
  store->path_ = trim(path);
  if (store->path_.empty()) return store;
  std::error_code ec;
  if (!std::filesystem::exists(store->path_, ec) && !ec) return store;
  auto text = readFile(store->path_);
  if (!text) return std::unexpected(text.error());
  auto doc = parseJSON(*text);
  if (!doc) return fail(doc.error().message);
  if (doc->is_null()) return store;
  if (!doc->is_object()) return fail("agent secrets file is not a JSON object");
  for (const auto& kv : doc->get_object()) {
    // A digest alone is an agent's token; an agent with a secret of its own has both.
    Entry entry;
    if (kv.value().is_string()) {
      entry.token = std::string(kv.value().get_string());
    } else {
      const json::object* both = kv.value().if_object();
      const json::value* token = both ? both->if_contains("token") : nullptr;
      const json::value* secret = both ? both->if_contains("agentSecret") : nullptr;
      if (!token || !token->is_string() || !secret || !secret->is_string()) {
        return fail("agent secrets file: the entry of " + std::string(kv.key()) + " is neither a digest nor both digests");
      }
      entry.token = std::string(token->get_string());
      entry.agentSecret = std::string(secret->get_string());
    }
    store->hashes_.emplace(std::string(kv.key()), std::move(entry));
  }
  return store;
}

bool AgentSecretStore::VerifyOrRegister(std::string_view agentId, std::string_view token) {
  return VerifyOrRegisterAgent(agentId, token, "");
}

AgentProof AgentSecretStore::checkLocked(std::string_view id, const std::string& tokenDigest,
                                         const std::string& secretDigest) const {
  auto it = hashes_.find(id);
  if (it == hashes_.end()) return AgentProof::TokenOnly;
  const Entry& entry = it->second;
  if (!constantTimeEquals(entry.token, tokenDigest)) return AgentProof::Refused;
  if (entry.agentSecret.empty()) return AgentProof::TokenOnly;
  bool own = !secretDigest.empty() && constantTimeEquals(entry.agentSecret, secretDigest);
  return own ? AgentProof::OwnSecret : AgentProof::Refused;
}

AgentProof AgentSecretStore::CheckAgent(std::string_view agentId, std::string_view token,
                                        std::string_view agentSecret) const {
  std::string id = trim(agentId);
  std::string tok = trim(token);
  std::string secret = trim(agentSecret);
  if (id.empty() || tok.empty()) return AgentProof::Refused;
  std::string tokenDigest = tokenHash(tok);
  std::string secretDigest = secret.empty() ? std::string() : tokenHash(secret);
  std::shared_lock lock(mu_);
  return checkLocked(id, tokenDigest, secretDigest);
}

bool AgentSecretStore::VerifyOrRegisterAgent(std::string_view agentId, std::string_view token,
                                             std::string_view agentSecret) {
  std::string id = trim(agentId);
  std::string tok = trim(token);
  std::string secret = trim(agentSecret);
  if (id.empty() || tok.empty()) return false;
  std::string tokenDigest = tokenHash(tok);
  std::string secretDigest = secret.empty() ? std::string() : tokenHash(secret);
  std::unique_lock lock(mu_);
  switch (checkLocked(id, tokenDigest, secretDigest)) {
    case AgentProof::Refused:
      return false;
    case AgentProof::OwnSecret:
      return true;
    case AgentProof::TokenOnly:
      break;
  }
  auto [it, added] = hashes_.try_emplace(id, Entry{tokenDigest, ""});
  if (secretDigest.empty()) {
    if (!added) return true;  // the recorded token, nothing new
  } else {
    it->second.agentSecret = secretDigest;
  }
  return persistLocked().has_value();
}

bool AgentSecretStore::Verify(std::string_view agentId, std::string_view token) const {
  std::string id = trim(agentId);
  std::string tok = trim(token);
  if (id.empty() || tok.empty()) return false;
  std::string digest = tokenHash(tok);
  std::shared_lock lock(mu_);
  auto it = hashes_.find(id);
  return it != hashes_.end() && constantTimeEquals(it->second.token, digest);
}

bool AgentSecretStore::VerifyAny(std::string_view token) const {
  std::string tok = trim(token);
  if (tok.empty()) return false;
  std::string digest = tokenHash(tok);
  std::shared_lock lock(mu_);
  bool found = false;
  // Every digest is compared so the time taken does not tell which agent matched.
  for (const auto& [id, entry] : hashes_) found |= constantTimeEquals(entry.token, digest);
  return found;
}

Result<> AgentSecretStore::persistLocked() {
  if (path_.empty()) return {};
  json::object doc;
  for (const auto& [id, entry] : hashes_) {  // std::map: sorted keys
    if (entry.agentSecret.empty()) {
      doc.emplace(id, entry.token);
    } else {
      doc.emplace(id, json::object{{"token", entry.token}, {"agentSecret", entry.agentSecret}});
    }
  }
  return writeFileAtomic(path_, toIndentedJSON(doc) + "\n");
}

}  // namespace tarn::server
