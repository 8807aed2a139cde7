#include "server/api/agent_admission.h"

#include "net/ws_liveness.h"

#include "server/agents/agent_registry.h"
#include "server/agents/agent_secret_store.h"
#include "server/http/auth.h"

namespace tarn::server {

net::asio::awaitable<AgentAdmission> admitAgent(AgentAdmissionDeps deps, std::string agentId, std::string token,
                                                std::string agentSecret) {
  if (deps.auth.token.empty()) co_return AgentAdmission::Accepted;
  if (token.empty() || !deps.secrets) co_return AgentAdmission::Unauthorized;
  AgentProof proof = deps.secrets->CheckAgent(agentId, token, agentSecret);
  if (proof == AgentProof::Refused) co_return AgentAdmission::Unauthorized;
  if (proof == AgentProof::TokenOnly) {
    // Phones hold this token too: while the agent's own connection still answers, a second
    // one for the same id is somebody else. A connection that no longer answers is stale
    // (the agent is coming back before its old socket was noticed gone) and gives way.
    if (auto live = deps.agents.Get(agentId)) {
      if (auto ws = live->socket.lock()) {
        bool answers = co_await net::answersPing(*ws, deps.pingWait);
        if (answers) co_return AgentAdmission::AlreadyConnected;
      }
    }
  }
  // Checked again under the store's lock, so two newcomers cannot both claim the id.
  if (!deps.secrets->VerifyOrRegisterAgent(agentId, token, agentSecret)) co_return AgentAdmission::Unauthorized;
  co_return AgentAdmission::Accepted;
}

}  // namespace tarn::server
