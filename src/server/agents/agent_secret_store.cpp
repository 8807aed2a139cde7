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
    if (!kv.value().is_string()) return fail("agent secrets file: digest of " + std::string(kv.key()) + " is not a string");
    store->hashes_.emplace(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  return store;
}

bool AgentSecretStore::VerifyOrRegister(std::string_view agentId, std::string_view token) {
  std::string id = trim(agentId);
  std::string tok = trim(token);
  if (id.empty() || tok.empty()) return false;
  std::string digest = tokenHash(tok);
  std::unique_lock lock(mu_);
  if (auto it = hashes_.find(id); it != hashes_.end()) return constantTimeEquals(it->second, digest);
  hashes_.emplace(id, digest);
  return persistLocked().has_value();
}

bool AgentSecretStore::Verify(std::string_view agentId, std::string_view token) const {
  std::string id = trim(agentId);
  std::string tok = trim(token);
  if (id.empty() || tok.empty()) return false;
  std::string digest = tokenHash(tok);
  std::shared_lock lock(mu_);
  auto it = hashes_.find(id);
  return it != hashes_.end() && constantTimeEquals(it->second, digest);
}

bool AgentSecretStore::VerifyAny(std::string_view token) const {
  std::string tok = trim(token);
  if (tok.empty()) return false;
  std::string digest = tokenHash(tok);
  std::shared_lock lock(mu_);
  bool found = false;
  // Every digest is compared so the time taken does not tell which agent matched.
  for (const auto& [id, hash] : hashes_) found |= constantTimeEquals(hash, digest);
  return found;
}

Result<> AgentSecretStore::persistLocked() {
  if (path_.empty()) return {};
  json::object doc;
  for (const auto& [id, hash] : hashes_) doc.emplace(id, hash);  // std::map: sorted keys
  return writeFileAtomic(path_, toIndentedJSON(doc) + "\n");
}

}  // namespace tarn::server
