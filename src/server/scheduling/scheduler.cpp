#include "server/scheduling/scheduler.h"

#include <algorithm>
#include <filesystem>

#include "common/log.h"
#include "common/strings.h"
#include "server/tasks/task_store.h"
#include "wire/messages.h"
#include "wire/task_kinds.h"

namespace tarn::server {

void Scheduler::Enqueue(const Task& task) {
  {
    std::lock_guard lock(mu_);
    queues_[task.AgentID].push_back(task.ID);
  }
  tryAssign(task.AgentID);
}

void Scheduler::tryAssign(const std::string& agentId) {
  AgentConnPtr conn = agents_.Get(agentId);
  if (!conn) return;
  // The idle check and the claim are one step: connection lock, then queue lock.
  std::string taskId = conn->claimIfIdle([&] {
    std::lock_guard q(mu_);
    auto it = queues_.find(agentId);
    if (it == queues_.end() || it->second.empty()) return std::string();
    std::string next = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) queues_.erase(it);
    return next;
  });
  if (taskId.empty()) return;
  auto task = store_.Get(taskId);
  if (!task) {
    logf("scheduler: task not found during assign taskId={} agentId={}", taskId, agentId);
    clearBusy(*conn, taskId);
    return;
  }
  if (auto r = store_.UpdateStatusWithErrorCode(taskId, std::string(kStatusAssigned), "", "", std::nullopt); !r) {
    logf("scheduler: task not found during assign taskId={} agentId={}", taskId, agentId);
    clearBusy(*conn, taskId);
    return;
  }
  // The agent acts on the command, so it leaves only once "assigned" is on disk: a restart
  // must not find the task still queued and send it a second time.
  store_.AfterPersisted([this, conn, task = std::move(*task)](const Result<>& persisted) {
    if (!persisted) {
      // The store closed first: the process is going down and the task stays queued on disk.
      clearBusy(*conn, task.ID);
      return;
    }
    sendAssign(conn, task);
  });
}

void Scheduler::sendAssign(const AgentConnPtr& conn, const Task& task) {
  const std::string& agentId = conn->id;
  // The connection may have ended meanwhile; its end dealt with the task.
  if (conn->currentTask() != task.ID) return;
  AgentCommand cmd{wire::kTaskAssign, task.ID,
                   json::object{{"action", task.Action},
                                {"command", task.Command},
                                {"projectPath", task.ProjectPath},
                                {"timeoutSec", task.TimeoutSec},
                                {"system", task.System},
                                {"mode", task.Mode},
                                {"approvalMode", task.ApprovalMode},
                                {"prompt", task.Prompt},
                                {"kind", task.Kind},
                                {"conversationId", task.Conversation}}};
  if (conn->send.tryPush(std::move(cmd))) {
    logf("scheduler: assigned taskId={} agentId={} action={} projectPath={}", task.ID, agentId, task.Action,
         task.ProjectPath);
    return;
  }
  store_.noteFailure(
      store_.UpdateStatusWithErrorCode(task.ID, std::string(kStatusFailed), "agent send buffer full", "", std::nullopt),
      "fail task", task.ID);
  clearBusy(*conn, task.ID);
  logf("scheduler: failed to assign taskId={} agentId={}: send buffer full", task.ID, agentId);
  if (onDone_) onDone_(task.ID);
  tryAssign(agentId);
}

void Scheduler::clearBusy(AgentConn& conn, const std::string& taskId) { conn.clearIfCurrent(taskId); }

void Scheduler::Complete(const std::string& agentId, const std::string& taskId) {
  if (AgentConnPtr conn = agents_.Get(agentId)) conn->clearIfCurrent(taskId);
  tryAssign(agentId);
}

Result<> Scheduler::Cancel(const std::string& taskId) {
  auto task = store_.Get(taskId);
  if (!task) return fail("task not found");
  AgentConnPtr conn = agents_.Get(task->AgentID);
  if (!conn) return fail("agent not connected");
  if (!conn->send.tryPush(AgentCommand{wire::kTaskCancel, taskId, {}})) {
    return fail("failed to send cancel command to agent");
  }
  return {};
}

bool Scheduler::dropQueued(const std::string& agentId, const std::string& taskId) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(agentId);
  if (it == queues_.end()) return false;
  auto pos = std::find(it->second.begin(), it->second.end(), taskId);
  if (pos == it->second.end()) return false;
  it->second.erase(pos);
  if (it->second.empty()) queues_.erase(it);
  return true;
}

std::vector<std::string> Scheduler::queued(const std::string& agentId) const {
  std::lock_guard lock(mu_);
  auto it = queues_.find(agentId);
  if (it == queues_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

bool contains(const std::vector<std::string>& list, std::string_view needle) {
  std::string n = trim(needle);
  for (const auto& item : list) {
    if (equalFold(trim(item), n)) return true;
  }
  return false;
}

bool pathWithinCreateProjectRoot(std::string_view projectPath, std::string_view root) {
  std::string p = trim(projectPath);
  std::string r = trim(root);
  if (p.empty() || r.empty()) return false;
  namespace fs = std::filesystem;
  auto clean = [](const std::string& s) {
    std::string c = fs::path(s).lexically_normal().string();
    while (c.size() > 1 && c.back() == '/') c.pop_back();
    return c;
  };
  std::string cp = clean(p), cr = clean(r);
  if (cp == cr) return true;
  if (cp.front() != '/' || cr.front() != '/') return false;
  std::string rel = fs::path(cp).lexically_relative(cr).string();
  if (rel == ".") return true;
  if (rel.empty() || rel == ".." || rel.starts_with("../")) return false;
  return true;
}

bool canAgentRun(const AgentConn& agent, std::string_view action, std::string_view projectPath) {
  AgentCapabilities caps = agent.capabilitiesCopy();
  if (!caps.TaskKinds.empty()) {
    if (action == wire::kActionAITask && !contains(caps.TaskKinds, wire::kAITaskKind.kind)) return false;
    if (action == wire::kActionChat && !contains(caps.TaskKinds, wire::kChatKind.kind)) return false;
  }
  if (!caps.Actions.empty() && !contains(caps.Actions, action)) return false;
  std::string root = trim(caps.CreateProjectRoot);
  if (action == wire::kActionShell && !root.empty() && equalFold(root, trim(projectPath))) return true;
  if (pathWithinCreateProjectRoot(projectPath, caps.CreateProjectRoot)) return true;
  if (!caps.Projects.empty()) return contains(caps.Projects, projectPath);
  return true;
}

}  // namespace tarn::server
