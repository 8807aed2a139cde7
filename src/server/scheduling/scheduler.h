#pragma once
// Per-agent FIFO queues: an agent is handed its next task whenever it is connected and idle.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "server/agents/agent_registry.h"

namespace tarn::server {

class TaskStore;
struct Task;

class Scheduler {
 public:
  Scheduler(TaskStore& store, AgentRegistry& agents) : store_(store), agents_(agents) {}

  // Called with a task id when its assignment fails (releases its workspace lock).
  void setOnDone(std::function<void(const std::string&)> onDone) { onDone_ = std::move(onDone); }

  void Enqueue(const Task& task);
  void tryAssign(const std::string& agentId);
  void Complete(const std::string& agentId, const std::string& taskId);
  [[nodiscard]] Result<> Cancel(const std::string& taskId);
  // Takes a task out of its agent's queue; false when it was not queued.
  bool dropQueued(const std::string& agentId, const std::string& taskId);
  // Queued ids of one agent, oldest first; for tests and diagnostics.
  std::vector<std::string> queued(const std::string& agentId) const;

 private:
  void sendAssign(const AgentConnPtr& conn, const Task& task);
  static void clearBusy(AgentConn& conn, const std::string& taskId);

  TaskStore& store_;
  AgentRegistry& agents_;
  std::function<void(const std::string&)> onDone_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::string>, std::less<>> queues_;
};

bool contains(const std::vector<std::string>& list, std::string_view needle);
bool pathWithinCreateProjectRoot(std::string_view projectPath, std::string_view root);
bool canAgentRun(const AgentConn& agent, std::string_view action, std::string_view projectPath);

}  // namespace tarn::server
