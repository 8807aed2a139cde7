#pragma once
// The task kinds both programs name: the action a task carries and the kind an agent
// advertises for it. One row per kind; the agent offers them in this order.
#include <string_view>

namespace tarn::wire {

inline constexpr char kActionBuild[] = "build_ios";
inline constexpr char kActionAITask[] = "ai_task";
inline constexpr char kActionChat[] = "chat";
inline constexpr char kActionShell[] = "shell";
inline constexpr char kActionTerminalSession[] = "terminal_session";

struct TaskKindName {
  std::string_view action;  // "action" of a task and of "task.assign"
  std::string_view kind;    // what "agent.register" lists in "taskKinds"
};

inline constexpr TaskKindName kBuildKind{kActionBuild, "build"};
inline constexpr TaskKindName kAITaskKind{kActionAITask, "ai_task"};
inline constexpr TaskKindName kChatKind{kActionChat, "chat"};
inline constexpr TaskKindName kShellKind{kActionShell, "shell"};
inline constexpr TaskKindName kTerminalSessionKind{kActionTerminalSession, "terminal_session"};

inline constexpr TaskKindName kTaskKindNames[] = {kBuildKind, kAITaskKind, kChatKind, kShellKind,
                                                  kTerminalSessionKind};

}  // namespace tarn::wire
