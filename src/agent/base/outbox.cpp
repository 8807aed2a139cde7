#include "agent/base/outbox.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/async_ws_client.h"
#include "wire/messages.h"

namespace tarn::agent {

namespace asio = boost::asio;

namespace {

std::string stringField(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

// Messages that only say how things are now: one waiting is enough, the newest.
std::string stateKey(std::string_view type, std::string_view taskId) {
  if (type == wire::kAgentRegister || type == wire::kAgentHeartbeat || type == wire::kAgentStatus) return std::string(type);
  if (type == wire::kTaskHeartbeat) return std::string(type) + "\n" + std::string(taskId);
  return {};
}

// What a log line's message adds to the line and the task id.
constexpr std::size_t kLogEnvelope = 40;
// Lines that wait together leave in messages of about this size at most (one longer line
// goes alone).
constexpr std::size_t kLogBatchBytes = 64 * 1024;

// The timers never expire; cancel() wakes every waiter at once. Their expiry is set once,
// since setting it again would cancel the other waiters too.
asio::awaitable<void> waitSignal(asio::steady_timer& timer) {
  boost::system::error_code ec;
  auto wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(wait);
}

}  // namespace

Outbox::Outbox(asio::any_io_executor executor, std::size_t highWater, SendFailed onFailure, std::size_t limit,
               Log log)
    : executor_(executor), highWater_(highWater), onFailure_(std::move(onFailure)),
      limit_(limit ? limit : 4 * highWater), log_(std::move(log)), progress_(executor) {
  progress_.expires_at(asio::steady_timer::time_point::max());
}

void Outbox::bind(std::shared_ptr<net::ClientWebSocket> ws) {
  unbind();
  ws_ = std::move(ws);
  batchLogLines_ = false;
}

void Outbox::unbind() {
  ++generation_;
  ws_.reset();
  writerRunning_ = false;  // the old writer stops at its next step
  dropQueued();
}

void Outbox::dropQueued() {
  if (dropped_ && log_) log_("outbox dropped " + std::to_string(dropped_) + " messages that belong to no task");
  dropped_ = 0;
  queue_.clear();
  queuedState_.clear();
  bytes_ = 0;
  progress_.cancel();
}

Outbox::Item Outbox::take(std::list<Item>::iterator it) {
  if (!it->stateKey.empty()) queuedState_.erase(it->stateKey);
  bytes_ -= it->bytes;
  Item item = std::move(*it);
  queue_.erase(it);
  return item;
}

bool Outbox::send(const json::object& message) {
  if (!ws_) return false;
  Item item{toJSON(message), stringField(message, "type"), stringField(message, "taskId"), {}};
  item.stateKey = stateKey(item.type, item.taskId);
  item.bytes = item.text.size();
  return queue(std::move(item));
}

bool Outbox::sendLog(std::string_view taskId, std::string line) {
  if (!ws_) return false;
  Item item{std::move(line), wire::kTaskLog, std::string(taskId), {}, true};
  item.bytes = item.text.size() + item.taskId.size() + kLogEnvelope;
  return queue(std::move(item));
}

bool Outbox::queue(Item item) {
  if (!item.stateKey.empty()) {
    // The one still waiting says less than this one: it goes, this one takes the end.
    if (auto found = queuedState_.find(item.stateKey); found != queuedState_.end()) take(found->second);
  }
  // State messages need no limit: one of each waits at most.
  if (bytes_ >= limit_ && item.taskId.empty() && item.stateKey.empty()) {
    if (dropped_++ == 0 && log_) {
      log_("outbox full: " + std::to_string(bytes_) + " bytes waiting for the coordinator; dropping messages " +
           "that belong to no task (first: " + (item.type.empty() ? "unknown" : item.type) + ")");
    }
    return false;
  }
  bytes_ += item.bytes;
  queue_.push_back(std::move(item));
  if (!queue_.back().stateKey.empty()) queuedState_[queue_.back().stateKey] = std::prev(queue_.end());
  if (!writerRunning_) {
    // Started here, the writer runs at once when this is its loop: the message is on its
    // way before the caller goes on.
    writerRunning_ = true;
    asio::co_spawn(executor_, writeLoop(ws_, generation_), asio::detached);
  }
  return true;
}

std::string Outbox::encodeLog(Item& first) {
  std::string out;
  out.reserve(first.bytes + 16);
  out += R"({"type":"task.log","taskId":)";
  appendJSONString(out, first.taskId);
  if (!batchLogLines_) {
    out += R"(,"line":)";
    appendJSONString(out, first.text);
    out += '}';
    return out;
  }
  out += R"(,"lines":[)";
  appendJSONString(out, first.text);
  while (!queue_.empty() && queue_.front().logLine && queue_.front().taskId == first.taskId &&
         out.size() + queue_.front().text.size() < kLogBatchBytes) {
    Item next = take(queue_.begin());
    out += ',';
    appendJSONString(out, next.text);
  }
  out += "]}";
  return out;
}

asio::awaitable<void> Outbox::room() {
  auto self = shared_from_this();
  while (ws_ && bytes_ > highWater_) co_await waitSignal(progress_);
}

asio::awaitable<void> Outbox::flushed() {
  auto self = shared_from_this();
  while (ws_ && (!queue_.empty() || writing_)) co_await waitSignal(progress_);
}

asio::awaitable<void> Outbox::writeLoop(std::shared_ptr<net::ClientWebSocket> ws, std::uint64_t generation) {
  auto self = shared_from_this();
  for (;;) {
    if (generation != generation_) co_return;
    if (queue_.empty()) {
      writerRunning_ = false;
      co_return;
    }
    Item item = take(queue_.begin());
    if (item.logLine) item.text = encodeLog(item);
    if (dropped_ && bytes_ < limit_ / 2) {
      if (log_) log_("outbox drained: dropped " + std::to_string(dropped_) + " messages that belong to no task");
      dropped_ = 0;
    }
    writing_ = true;
    bool ok = co_await ws->write(std::move(item.text));
    writing_ = false;
    if (generation != generation_) co_return;
    if (!ok) {
      // The connection is gone; the receive side notices and reconnects. What is queued
      // would fail the same way.
      std::string why = ws->endReason();
      if (why.empty()) why = "connection closed";
      ws_.reset();
      ++generation_;
      writerRunning_ = false;
      dropQueued();
      if (onFailure_) onFailure_(item.type, item.taskId, why);
      co_return;
    }
    progress_.cancel();
  }
}

}  // namespace tarn::agent
