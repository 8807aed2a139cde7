#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

#include "net/http.h"

namespace tarn::server {

class TaskStore;
struct AuthConfig;

struct TaskListDeps {
  TaskStore& store;
  const AuthConfig& auth;
};

inline constexpr std::size_t kTaskListDefaultLimit = 50;
inline constexpr std::size_t kTaskListMaxLimit = 200;
// Text fields a list entry keeps are cut to this many bytes (on a character boundary).
inline constexpr std::size_t kTaskListTextLimit = 512;

// The "limit" parameter: absent or blank gives the default; nullopt unless 1 to the maximum.
std::optional<std::size_t> parseTaskListLimit(std::string_view text);

// GET "/v1/tasks?agentId=&limit=": the agent's newest tasks, each without its large fields.
net::asio::awaitable<void> listTasks(const TaskListDeps& deps, net::Exchange& ex);

}  // namespace tarn::server
