#include "server/agents/agent_registry.h"

namespace tarn::server {

AgentRegistry::AgentRegistry(std::size_t eventLimit) : eventLimit_(eventLimit ? eventLimit : 100) {}

void AgentRegistry::setOnEvent(std::function<void(const AgentEvent&)> onEvent, Spawner spawn) {
  std::unique_lock lock(mu_);
  onEvent_ = std::move(onEvent);
  spawn_ = std::move(spawn);
}

void AgentRegistry::Put(const std::string& agentId, const AgentConnPtr& conn) {
  {
    std::lock_guard c(conn->mu);
    conn->lastSeenAt = nowUTC();
  }
  std::unique_lock lock(mu_);
  agents_[agentId] = conn;
}

void AgentRegistry::DeleteIfSame(const std::string& agentId, const AgentConnPtr& conn) {
  std::unique_lock lock(mu_);
  auto it = agents_.find(agentId);
  if (it == agents_.end() || it->second != conn) return;
  AgentPowerStatus last;
  {
    std::lock_guard c(conn->mu);
    last = conn->status;
  }
  appendLocked(AgentEvent{"agent.offline", agentId, nowUTC(), std::move(last)});
  agents_.erase(it);
}

AgentConnPtr AgentRegistry::Get(const std::string& agentId) const {
  std::shared_lock lock(mu_);
  auto it = agents_.find(agentId);
  return it == agents_.end() ? nullptr : it->second;
}

json::array AgentRegistry::List() const {
  std::shared_lock lock(mu_);
  json::array out;
  for (const auto& [id, conn] : agents_) {
    std::lock_guard c(conn->mu);
    json::object o;
    o["agentId"] = id;
    o["connected"] = true;
    o["currentTask"] = conn->current;
    o["capabilities"] = toJSON(conn->capabilities);
    o["status"] = toJSON(conn->status);
    o["lastSeenAt"] = formatRFC3339Nano(conn->lastSeenAt);
    out.emplace_back(std::move(o));
  }
  return out;
}

void AgentRegistry::UpdateStatus(const std::string& agentId, const AgentPowerStatus& status) {
  std::unique_lock lock(mu_);
  auto it = agents_.find(agentId);
  if (it == agents_.end()) return;
  AgentPowerStatus prev;
  {
    std::lock_guard c(it->second->mu);
    prev = it->second->status;
    it->second->status = status;
    it->second->lastSeenAt = nowUTC();
  }
  auto now = nowUTC();
  if (prev.UpdatedAt.empty() && !status.UpdatedAt.empty()) {
    appendLocked(AgentEvent{"agent.online", agentId, now, status});
  }
  if (!prev.PowerSource.empty() && prev.PowerSource != status.PowerSource) {
    appendLocked(AgentEvent{"agent.power.changed", agentId, now, status});
  }
  if (!prev.DesiredMode.empty() &&
      (prev.DesiredMode != status.DesiredMode || prev.EffectiveMode != status.EffectiveMode)) {
    const char* type = "agent.keep_awake.changed";
    if (prev.EffectiveReason == "on_battery" && status.EffectiveMode == "always_ready") {
      type = "agent.keep_awake.restored";
    } else if (status.EffectiveReason == "on_battery") {
      type = "agent.keep_awake.disabled_on_battery";
    }
    appendLocked(AgentEvent{type, agentId, now, status});
  }
}

void AgentRegistry::Touch(const std::string& agentId) {
  AgentConnPtr conn = Get(agentId);
  if (!conn) return;
  std::lock_guard c(conn->mu);
  conn->lastSeenAt = nowUTC();
}

std::vector<AgentEvent> AgentRegistry::Events() const {
  std::shared_lock lock(mu_);
  return {events_.begin(), events_.end()};
}

void AgentRegistry::AppendEvent(AgentEvent event) {
  std::unique_lock lock(mu_);
  appendLocked(std::move(event));
}

void AgentRegistry::appendLocked(AgentEvent event) {
  events_.push_back(event);
  while (events_.size() > eventLimit_) events_.pop_front();
  if (onEvent_ && spawn_) {
    spawn_([cb = onEvent_, e = std::move(event)] { cb(e); });
  }
}

}  // namespace tarn::server
