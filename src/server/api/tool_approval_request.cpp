#include "server/api/tool_approval_request.h"

#include <atomic>

#include "common/log.h"
#include "common/log_value.h"
#include "common/strings.h"
#include "net/async_signal.h"
#include "server/http/respond.h"
#include "server/tasks/task_store.h"

namespace tarn::server {

namespace asio = net::asio;

namespace {

// A value in the notation the log lines have always used: map[k:v ...], [a b], bare strings.
void appendPlain(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "<nil>"; break;
    case json::kind::string: out += v.get_string(); break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        appendPlain(out, e);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      out += "map[";
      bool first = true;
      for (const auto& kv : sortedObject(v.get_object())) {
        if (!first) out += ' ';
        first = false;
        out += kv.key();
        out += ':';
        appendPlain(out, kv.value());
      }
      out += ']';
      break;
    }
    default: out += tarn::toJSON(v);
  }
}

struct ToolRequest {
  std::string toolName;
  json::value toolInput;  // an object, or null when absent
};

std::optional<ToolRequest> decodeToolRequest(std::string_view body) {
  auto doc = parseJSON(body, JSONLimits{});
  if (!doc) return std::nullopt;
  ToolRequest r;
  if (doc->is_null()) return r;
  if (!doc->is_object()) return std::nullopt;
  for (const auto& kv : doc->get_object()) {
    if (equalFold(kv.key(), "toolName")) {
      if (kv.value().is_string()) {
        r.toolName = std::string(kv.value().get_string());
      } else if (!kv.value().is_null()) {
        return std::nullopt;
      }
    } else if (equalFold(kv.key(), "toolInput")) {
      if (!kv.value().is_object() && !kv.value().is_null()) return std::nullopt;
      r.toolInput = kv.value();
    }
  }
  return r;
}

// Waits for the entry to change; false when the time ran out or the caller hung up.
asio::awaitable<bool> waitForChange(net::AsyncSignal& wake, const std::atomic<bool>& gone,
                                    std::chrono::steady_clock::time_point deadline) {
  if (gone.load()) co_return false;
  bool woke = co_await wake.waitUntil(deadline);
  co_return woke && !gone.load();
}

void answer(net::Response& res, bool approved, const std::string& requestId) {
  writeJSON(res, 200, json::object{{"approved", approved}, {"approvalRequestId", requestId}});
}

}  // namespace

asio::awaitable<void> toolApprovalRequest(const ToolApprovalRequestDeps& deps, net::Exchange& ex,
                                          const std::string& taskId) {
  const net::Request& req = ex.request();
  net::Response& res = ex.response();
  logf("toolApprovalRequest taskId={} raw={}", cutForLog(taskId), cutForLog(req.body));
  auto request = decodeToolRequest(req.body);
  if (!request) co_return writeError(res, 400, "invalid request");
  std::string inputText;
  if (request->toolInput.is_null()) {
    inputText = "map[]";
  } else {
    appendPlain(inputText, request->toolInput);
  }
  logf("toolApprovalRequest toolName={} toolInput={}", cutForLog(request->toolName), cutForLog(inputText));

  auto task = deps.store.Get(taskId);
  if (!task) co_return writeError(res, 404, "task not found");
  if (isTerminalStatus(task->Status)) co_return writeError(res, 409, "task is no longer awaiting approval");

  json::object details{{"toolName", request->toolName}, {"toolInput", request->toolInput}};
  const ToolApprovalBroker& broker = deps.broker;
  auto [entry, duplicate] = broker.registerRequest(taskId, toolApprovalKey(request->toolName, request->toolInput));
  auto wake = std::make_shared<net::AsyncSignal>(ex.executor());
  int waker = entry->addWaker([wake] { wake->notify(); });
  // A caller that hangs up gives up its place, as if its time had run out.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  ex.onCallerGone([wake, gone] {
    gone->store(true);
    wake->notify();
  });
  auto deadline = std::chrono::steady_clock::now() + deps.timeout;
  auto expiresAt = nowUTC() + std::chrono::duration_cast<std::chrono::nanoseconds>(deps.timeout);

  if (duplicate) {
    // Joins the identical pending request and shares its outcome.
    while (!entry->done()) {
      bool woke = co_await waitForChange(*wake, *gone, deadline);
      if (!woke) break;
    }
    entry->removeWaker(waker);
    co_return answer(res, entry->done() && entry->approved(), entry->requestID);
  }

  // The task may have ended between the check above and the registration; nothing would
  // settle this request then.
  if (auto current = deps.store.Get(taskId); !current || isTerminalStatus(current->Status)) {
    entry->removeWaker(waker);
    broker.settle(taskId, entry, false);
    co_return answer(res, false, entry->requestID);
  }

  while (!entry->ready()) {
    bool woke = co_await waitForChange(*wake, *gone, deadline);
    if (!woke) break;
  }
  if (!entry->ready()) {
    entry->removeWaker(waker);
    broker.expire(*task, entry, false);
    co_return answer(res, false, entry->requestID);
  }
  if (entry->done()) {
    entry->removeWaker(waker);
    co_return answer(res, entry->approved(), entry->requestID);
  }

  broker.show(*task, *entry, details, expiresAt);
  while (!entry->decision()) {
    bool woke = co_await waitForChange(*wake, *gone, deadline);
    if (!woke) break;
  }
  entry->removeWaker(waker);
  if (auto decision = entry->decision()) {
    broker.settle(taskId, entry, *decision);
    logf("toolApprovalRequest resolved taskId={} approved={}", taskId, *decision);
    co_return answer(res, *decision, entry->requestID);
  }
  broker.expire(*task, entry, true);
  logf("toolApprovalRequest timeout taskId={} approved=false", taskId);
  answer(res, false, entry->requestID);
}

}  // namespace tarn::server
