#pragma once
#include <cstdint>
#include <string_view>
#include <variant>

#include "net/http.h"

namespace tarn::server {

class TaskStore;
struct AuthConfig;

struct TaskLogFileDeps {
  TaskStore& store;
  const AuthConfig& auth;
  // Most bytes one answer carries; the client asks again from where it stopped.
  std::uint64_t maxAnswerBytes = std::uint64_t{8} << 20;
};

// A "Range" header against a file of `size` bytes.
struct WholeFile {};
struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
struct Unsatisfiable {};
using RangeAsk = std::variant<WholeFile, ByteSpan, Unsatisfiable>;
// One range of the "bytes" unit; anything else (several ranges, other units, bad syntax) is
// ignored and gives the whole file, as a server may.
RangeAsk parseRange(std::string_view header, std::uint64_t size);

// Whether the path is "/v1/tasks/<id>/log".
bool isTaskLogPath(std::string_view path);
// GET "/v1/tasks/<id>/log": the task's log file, or the asked part of it.
net::asio::awaitable<void> taskLogFile(const TaskLogFileDeps& deps, net::Exchange& ex);

}  // namespace tarn::server
