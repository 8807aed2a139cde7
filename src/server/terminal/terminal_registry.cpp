#include "server/terminal/terminal_registry.h"

#include <mutex>

#include "common/log.h"
#include "common/strings.h"
#include "server/agents/wire.h"
#include "server/scheduling/workspace_locks.h"
#include "wire/messages.h"

namespace tarn::server {

json::object toJSON(const TerminalSessionInfo& info) {
  json::object o{{"sessionId", info.SessionID},
                 {"agentId", info.AgentID},
                 {"projectPath", info.ProjectPath},
                 {"status", info.Status},
                 {"startedAt", formatRFC3339Nano(info.StartedAt)},
                 {"updatedAt", formatRFC3339Nano(info.UpdatedAt)}};
  if (info.ExitCode) o["exitCode"] = *info.ExitCode;
  if (!info.Error.empty()) o["error"] = info.Error;
  return o;
}

bool isLiveTerminalStatus(std::string_view status) {
  // The words as this system writes them, without a copy: every keystroke's echo asks.
  if (status == "running" || status == "attached" || status == "opening") return true;
  std::string s = toLowerASCII(trim(status));
  return s == "opening" || s == "running" || s == "attached";
}

void closeTerminalClient(const TerminalClientPtr& client, json::object message) {
  if (!client) return;
  (void)client->push(message);
  client->send.close();
}

std::optional<TerminalSessionInfo> TerminalRegistry::SessionByID(const std::string& sessionID) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<TerminalSessionInfo> TerminalRegistry::SessionForProject(const std::string& agentID,
                                                                       const std::string& projectPath) const {
  std::shared_lock lock(mu_);
  auto p = byProj_.find(lockKey(agentID, projectPath));
  if (p == byProj_.end()) return std::nullopt;
  auto it = sessions_.find(p->second);
  if (it == sessions_.end() || !isLiveTerminalStatus(it->second.Status)) return std::nullopt;
  return it->second;
}

void TerminalRegistry::Upsert(TerminalSessionInfo session) {
  std::string key = lockKey(session.AgentID, session.ProjectPath);
  std::string id = session.SessionID;
  bool live = isLiveTerminalStatus(session.Status);
  std::unique_lock lock(mu_);
  sessions_[id] = std::move(session);
  if (live) {
    byProj_[key] = id;
  } else if (auto p = byProj_.find(key); p != byProj_.end() && p->second == id) {
    byProj_.erase(p);
  }
}

std::optional<TerminalSessionInfo> TerminalRegistry::markEnded(const std::string& sessionID, std::string status,
                                                               std::optional<std::int64_t> exitCode,
                                                               const std::string& error) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return std::nullopt;
  TerminalSessionInfo& s = it->second;
  s.Status = std::move(status);
  s.UpdatedAt = nowUTC();
  s.ExitCode = exitCode;
  s.Error = trim(error);
  if (auto p = byProj_.find(lockKey(s.AgentID, s.ProjectPath)); p != byProj_.end() && p->second == sessionID) {
    byProj_.erase(p);
  }
  buffers_.erase(sessionID);
  return s;
}

std::optional<TerminalSessionInfo> TerminalRegistry::MarkClosed(const std::string& sessionID, std::int64_t exitCode,
                                                                const std::string& error) {
  return markEnded(sessionID, "closed", exitCode, error);
}

std::optional<TerminalSessionInfo> TerminalRegistry::MarkFailed(const std::string& sessionID,
                                                                const std::string& error) {
  return markEnded(sessionID, "failed", std::nullopt, error);
}

void TerminalRegistry::AppendOutput(const std::string& sessionID, const std::string& chunk) {
  if (trimView(chunk).empty()) return;
  std::unique_lock lock(mu_);
  appendOutputLocked(sessionID, chunk, sessions_.find(sessionID));
}

void TerminalRegistry::appendOutputLocked(const std::string& sessionID, std::string chunk,
                                          Sessions::iterator session) {
  if (session != sessions_.end()) {
    session->second.UpdatedAt = nowUTC();
    // An ended session is never attached again, and its buffer is gone: output that still
    // comes for it (a shell that outlived the agent's reconnect) would be kept for nobody.
    if (!isLiveTerminalStatus(session->second.Status)) return;
  }
  auto& buffer = buffers_[sessionID];
  buffer.push_back(std::move(chunk));
  while (buffer.size() > kMaxBufferedChunks) buffer.pop_front();
}

std::vector<std::string> TerminalRegistry::BufferedOutput(const std::string& sessionID) const {
  std::shared_lock lock(mu_);
  auto it = buffers_.find(sessionID);
  if (it == buffers_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

bool TerminalRegistry::HasBufferedOutput(const std::string& sessionID) const {
  std::shared_lock lock(mu_);
  auto it = buffers_.find(sessionID);
  return it != buffers_.end() && !it->second.empty();
}

TerminalClientPtr TerminalRegistry::AttachClient(const std::string& sessionID, TerminalClientPtr client) {
  std::unique_lock lock(mu_);
  TerminalClientPtr& slot = clients_[sessionID];
  TerminalClientPtr previous = std::move(slot);
  slot = std::move(client);
  return previous == slot ? nullptr : previous;
}

void TerminalRegistry::DetachClient(const std::string& sessionID, const TerminalClientPtr& client) {
  std::unique_lock lock(mu_);
  auto it = clients_.find(sessionID);
  if (it != clients_.end() && it->second == client) clients_.erase(it);
}

bool TerminalRegistry::SendToClient(const std::string& sessionID, const json::object& message) {
  TerminalClientPtr client;
  {
    std::shared_lock lock(mu_);
    auto it = clients_.find(sessionID);
    if (it == clients_.end()) return false;
    client = it->second;
  }
  return client->push(message);
}

void TerminalRegistry::closeClient(const std::string& sessionID, json::object message) {
  TerminalClientPtr client;
  {
    std::unique_lock lock(mu_);
    auto it = clients_.find(sessionID);
    if (it == clients_.end()) return;
    client = std::move(it->second);
    clients_.erase(it);
  }
  closeTerminalClient(client, std::move(message));
}

void TerminalRegistry::handleAgentReport(const std::string& agentID, const json::object& report,
                                         std::string_view frame) {
  ReportReader r(report);
  std::string type = r.str("type");
  std::string sessionID = r.str("sessionId");
  if (sessionID.empty()) {
    if (type == wire::kTerminalError) {
      logf("agentWS: terminal.error without sessionId agentId={} error={}", agentID, r.str("error"));
    }
    return;
  }
  if (type == wire::kTerminalOutput) {
    // Every keystroke's echo comes this way: one lock for the owner check, the kept output
    // and the attached client, and no copy of the session's record.
    std::string chunk = r.raw("data");
    TerminalClientPtr client;
    {
      std::unique_lock lock(mu_);
      auto it = sessions_.find(sessionID);
      // An agent speaks only for its own sessions.
      if (it != sessions_.end() && it->second.AgentID != agentID) return;
      if (!trimView(chunk).empty()) appendOutputLocked(sessionID, std::move(chunk), it);
      if (auto c = clients_.find(sessionID); c != clients_.end()) client = c->second;
    }
    if (client) (void)(frame.empty() ? client->push(report) : client->send.tryPush(std::string(frame)));
    return;
  }
  // An agent speaks only for its own sessions.
  auto existing = SessionByID(sessionID);
  if (existing && existing->AgentID != agentID) return;

  if (type == wire::kTerminalOpened) {
    TerminalSessionInfo info;
    info.SessionID = sessionID;
    info.AgentID = agentID;
    info.ProjectPath = r.str("projectPath");
    info.Status = r.str("status");
    if (info.Status.empty()) info.Status = "running";
    info.StartedAt = info.UpdatedAt = nowUTC();
    Upsert(std::move(info));
  } else if (type == wire::kTerminalStatus) {
    if (existing) {
      existing->Status = r.str("status");
      existing->UpdatedAt = nowUTC();
      Upsert(std::move(*existing));
    }
  } else if (type == wire::kTerminalClosed) {
    MarkClosed(sessionID, r.integer("exitCode"), r.raw("error"));
  } else if (type == wire::kTerminalError) {
    MarkFailed(sessionID, r.raw("error"));
  } else if (type != wire::kTerminalCompletion) {
    return;
  }
  SendToClient(sessionID, report);
}

void TerminalRegistry::HandleAgentDisconnect(const std::string& agentID) {
  std::vector<std::string> live;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, s] : sessions_) {
      if (s.AgentID == agentID && isLiveTerminalStatus(s.Status)) live.push_back(id);
    }
  }
  for (const std::string& id : live) {
    MarkFailed(id, "agent disconnected");
    closeClient(id, json::object{{"type", wire::kTerminalError}, {"sessionId", id}, {"error", "agent disconnected"}});
  }
}

}  // namespace tarn::server
