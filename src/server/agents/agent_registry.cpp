#include "server/agents/agent_registry.h"
#include "wire/messages.h"

namespace tarn::server {

bool AgentConn::clearIfCurrent(std::string_view taskId) {
  std::lock_guard lock(mu_);
  if (current_.empty() || current_ != taskId) return false;
  current_.clear();
  return true;
}

std::string AgentConn::takeCurrent() {
  std::lock_guard lock(mu_);
  return std::exchange(current_, {});
}

std::string AgentConn::currentTask() const {
  std::lock_guard lock(mu_);
  return current_;
}

void AgentConn::setCapabilities(AgentCapabilities caps) {
  std::lock_guard lock(mu_);
  capabilities_ = std::move(caps);
  lastSeenAt_ = nowUTC();
  capsUpdated_ = lastSeenAt_;
}

AgentCapabilities AgentConn::capabilitiesCopy() const {
  std::lock_guard lock(mu_);
  return capabilities_;
}

std::pair<AgentCapabilities, TimePoint> AgentConn::capabilitySnapshot() const {
  std::lock_guard lock(mu_);
  return {capabilities_, capsUpdated_};
}

AgentPowerStatus AgentConn::replaceStatus(AgentPowerStatus status) {
  std::lock_guard lock(mu_);
  lastSeenAt_ = nowUTC();
  return std::exchange(status_, std::move(status));
}

AgentPowerStatus AgentConn::powerStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

void AgentConn::touch() {
  std::lock_guard lock(mu_);
  lastSeenAt_ = nowUTC();
}

AgentConn::Snapshot AgentConn::snapshot() const {
  std::lock_guard lock(mu_);
  return {current_, capabilities_, status_, lastSeenAt_};
}

AgentRegistry::AgentRegistry(std::size_t eventLimit) : eventLimit_(eventLimit ? eventLimit : 100) {}

void AgentRegistry::setOnEvent(std::function<void(const AgentEvent&)> onEvent, Spawner spawn) {
  std::unique_lock lock(mu_);
  onEvent_ = std::move(onEvent);
  spawn_ = std::move(spawn);
}

void AgentRegistry::Put(const std::string& agentId, const AgentConnPtr& conn) {
  conn->touch();
  std::unique_lock lock(mu_);
  agents_[agentId] = conn;
}

void AgentRegistry::DeleteIfSame(const std::string& agentId, const AgentConnPtr& conn) {
  std::unique_lock lock(mu_);
  auto it = agents_.find(agentId);
  if (it == agents_.end() || it->second != conn) return;
  appendLocked(AgentEvent{wire::kAgentOffline, agentId, nowUTC(), conn->powerStatus()});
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
    AgentConn::Snapshot snap = conn->snapshot();
    json::object o;
    o["agentId"] = id;
    o["connected"] = true;
    o["currentTask"] = snap.current;
    o["capabilities"] = toJSON(snap.capabilities);
    o["status"] = toJSON(snap.status);
    o["lastSeenAt"] = formatRFC3339Nano(snap.lastSeenAt);
    out.emplace_back(std::move(o));
  }
  return out;
}

void AgentRegistry::UpdateStatus(const std::string& agentId, const AgentPowerStatus& status) {
  std::unique_lock lock(mu_);
  auto it = agents_.find(agentId);
  if (it == agents_.end()) return;
  AgentPowerStatus prev = it->second->replaceStatus(status);
  auto now = nowUTC();
  if (prev.UpdatedAt.empty() && !status.UpdatedAt.empty()) {
    appendLocked(AgentEvent{wire::kAgentOnline, agentId, now, status});
  }
  if (!prev.PowerSource.empty() && prev.PowerSource != status.PowerSource) {
    appendLocked(AgentEvent{wire::kAgentPowerChanged, agentId, now, status});
  }
  if (!prev.DesiredMode.empty() &&
      (prev.DesiredMode != status.DesiredMode || prev.EffectiveMode != status.EffectiveMode)) {
    const char* type = wire::kAgentKeepAwakeChanged;
    if (prev.EffectiveReason == "on_battery" && status.EffectiveMode == "always_ready") {
      type = wire::kAgentKeepAwakeRestored;
    } else if (status.EffectiveReason == "on_battery") {
      type = wire::kAgentKeepAwakeDisabledOnBattery;
    }
    appendLocked(AgentEvent{type, agentId, now, status});
  }
}

void AgentRegistry::Touch(const std::string& agentId) {
  AgentConnPtr conn = Get(agentId);
  if (!conn) return;
  conn->touch();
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
