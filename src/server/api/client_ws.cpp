#include "server/api/client_ws.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <charconv>
#include <limits>

#include "common/strings.h"
#include "net/async_signal.h"
#include "server/http/auth.h"
#include "server/http/respond.h"
#include "server/tasks/event_frame.h"
#include "server/tasks/task_store.h"
#include "wire/messages.h"
#include "wire/proposal_record.h"

namespace tarn::server {

namespace asio = net::asio;

std::int64_t parseAfterSeq(std::string_view text) {
  std::string t = trim(text);
  std::string_view digits = t;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec == std::errc::result_out_of_range || magnitude > max) {
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

namespace {

json::value orNull(const std::vector<std::string>& files) {
  if (files.empty()) return nullptr;
  return toJSONArray(files);
}

TaskEvent snapshotOf(const Task& t, std::int64_t seq) {
  json::object p;
  p["status"] = t.Status;
  p["action"] = t.Action;
  p["projectPath"] = t.ProjectPath;
  p["kind"] = t.Kind;
  p["system"] = t.System;
  p["mode"] = t.Mode;
  p["approvalMode"] = t.ApprovalMode;
  p["conversationId"] = t.Conversation;
  p["approvalState"] = t.ApprovalState;
  p["approvalRequestId"] = t.ApprovalRequestID;
  p["approvalExpiresAt"] = t.ApprovalExpiresAt ? json::value(formatRFC3339Nano(*t.ApprovalExpiresAt)) : nullptr;
  p["toolDetails"] = t.ToolDetails ? json::value(*t.ToolDetails) : nullptr;
  p[wire::kProposalId] = t.ProposalID;
  p[wire::kProposalSummary] = t.ProposalSummary;
  p[wire::kProposalCommentary] = t.ProposalCommentary;
  p[wire::kProposalCompletion] = t.ProposalCompletion;
  p["commentary"] = t.Commentary;
  p[wire::kProposalDiff] = t.ProposalDiff;
  p[wire::kProposalFiles] = orNull(t.ProposalFiles);
  p["resultCommentary"] = t.ResultCommentary;
  p["chatText"] = t.ChatText;
  p["createdAt"] = formatRFC3339Nano(t.CreatedAt);
  return TaskEvent{wire::kTaskSnapshot, t.ID, t.AgentID, nowUTC(), seq, sortedObjectDeep(p)};
}

// Reads and discards what the client sends; its end (close or failure) ends the stream.
asio::awaitable<void> discardReads(std::shared_ptr<net::WebSocket> ws, std::shared_ptr<std::atomic<bool>> ended,
                                   std::shared_ptr<net::AsyncSignal> wake) {
  for (;;) {
    auto msg = co_await ws->read();
    if (!msg) break;
  }
  ended->store(true);
  wake->notify();
}

// Writes the retained events after `mark`, oldest first, moving the mark; false once the
// connection is gone.
asio::awaitable<bool> replayAfter(net::WebSocket& ws, const TaskStore& store, const std::string& taskId,
                                  std::int64_t& mark) {
  for (const TaskEvent& e : store.GetEventLog(taskId)) {
    if (e.Seq <= mark) continue;
    std::string text = eventFrame(e);
    bool written = co_await ws.write(std::move(text));
    if (!written) co_return false;
    mark = e.Seq;
  }
  co_return true;
}

}  // namespace

asio::awaitable<void> clientWS(const ClientStreamDeps& deps, net::Exchange& ex) {
  const net::Request& req = ex.request();
  std::string taskId = trim(req.queryParam("taskId"));
  if (taskId.empty()) co_return writeError(ex.response(), 400, "taskId is required");
  auto task = deps.store.Get(taskId);
  if (!task) co_return writeError(ex.response(), 404, "task not found");
  if (!authorizeAgentRequest(deps.auth, task->AgentID, req)) {
    co_return writeError(ex.response(), 401, "unauthorized for task");
  }
  std::int64_t afterSeq = parseAfterSeq(req.queryParam("afterSeq"));
  auto ws = co_await ex.acceptWebSocket(1024 * 1024);
  if (!ws) co_return;

  // Subscribe before reading the history so nothing made in between is lost.
  TaskSubscription sub = deps.store.Subscribe(taskId);
  auto wake = std::make_shared<net::AsyncSignal>(ws->executor());
  auto ended = std::make_shared<std::atomic<bool>>(false);
  sub.queue->setNotifier([wake] { wake->notify(); });
  asio::co_spawn(ws->executor(), discardReads(ws, ended, wake), asio::detached);

  std::int64_t mark = afterSeq;
  auto replayOp = replayAfter(*ws, deps.store, taskId, mark);
  bool open = co_await std::move(replayOp);
  auto current = deps.store.Get(taskId);
  if (open && current) {
    std::string snapshot = eventFrame(snapshotOf(*current, ++deps.counter));
    open = co_await ws->write(std::move(snapshot));
  }

  // Events this reader had no room for are still in the history while it holds them; a
  // reader that fell behind gets them from there, so it never misses the last one (a task's
  // end) with nothing after it to show the gap. The queue is asked only when a gap shows or
  // it ran dry, not once per event. An event taken before a catch-up is in the history too,
  // or older than all of it: the catch-up carries the mark past it.
  while (open && !ended->load()) {
    auto live = sub.queue->tryPop();
    const bool heartbeat = live && live->event->Type == wire::kTaskHeartbeat;
    const bool gap = live && !heartbeat && live->event->Seq > mark + 1;
    if ((!live || gap) && sub.queue->takeOverflow()) {
      auto catchUp = replayAfter(*ws, deps.store, taskId, mark);
      open = co_await std::move(catchUp);
      continue;
    }
    if (!live) {
      if (sub.queue->closed()) break;
      co_await wake->wait();
      continue;
    }
    if (live->together) {
      for (const LiveEvent& one : *live->together) {
        if (one.event->Seq <= mark) continue;
        auto write = ws->writeShared(one.frame);
        open = co_await std::move(write);
        if (!open) break;
        mark = one.event->Seq;
      }
      continue;
    }
    if (!heartbeat && live->event->Seq <= mark) continue;
    bool written = co_await ws->writeShared(live->frame);
    if (!written) break;
    if (!heartbeat) mark = live->event->Seq;
  }
  sub.cancel();
  co_await ws->close();
}

}  // namespace tarn::server
