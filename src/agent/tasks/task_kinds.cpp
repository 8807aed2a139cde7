#include <algorithm>

#include "agent/tasks/task_kind.h"
#include "wire/task_kinds.h"

namespace tarn::agent {

namespace {

struct TaskKindRow {
  wire::TaskKindName name;
  TaskHandler handler;  // empty: not started by "task.assign"
};

// One row per kind, in the order the agent advertises them.
const std::vector<TaskKindRow>& rows() {
  static const std::vector<TaskKindRow> table = {
      {wire::kBuildKind, templateTask},
      {wire::kAITaskKind, aiTask},
      {wire::kChatKind, chatTask},
      {wire::kShellKind, shellTask},
      // Its sessions come as "terminal." commands.
      {wire::kTerminalSessionKind, nullptr},
  };
  return table;
}

}  // namespace

const TaskHandler& taskHandlerFor(std::string_view action) {
  static const TaskHandler fallback = templateTask;
  const auto& table = rows();
  auto row = std::find_if(table.begin(), table.end(),
                          [&](const TaskKindRow& r) { return r.name.action == action && r.handler; });
  return row == table.end() ? fallback : row->handler;
}

std::vector<std::string> advertisedTaskKinds() {
  std::vector<std::string> kinds;
  for (const auto& row : rows()) kinds.emplace_back(row.name.kind);
  return kinds;
}

}  // namespace tarn::agent
