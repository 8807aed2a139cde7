#include "server/push/push_relay_emitter.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "common/bounded_queue.h"
#include "common/log.h"
#include "common/strings.h"
#include "wire/messages.h"
#include "wire/proposal_record.h"

namespace tarn::server {

namespace asio = boost::asio;

namespace {

// Blocking relay calls, run one after another by a thread of their own.
class SendLane {
 public:
  explicit SendLane(std::size_t capacity) : queue_(capacity), thread_([this] { run(); }) {}
  ~SendLane() { stop(); }

  bool offer(std::function<void()> job) { return queue_.tryPush(std::move(job)); }
  // Lets the call in progress finish; whatever still waits is dropped.
  void stop() {
    stopping_ = true;
    queue_.close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    for (;;) {
      auto job = queue_.popWait(std::chrono::hours(1));
      if (stopping_) return;
      if (job) {
        (*job)();
      } else if (queue_.closed()) {
        return;
      }
    }
  }

  BoundedQueue<std::function<void()>> queue_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

bool isNotableTaskEvent(std::string_view type) {
  return type == wire::kTaskFinished || type == wire::kTaskFailed || type == wire::kTaskCancelled ||
         type == wire::kTaskAwaitingApproval;
}

std::string payloadString(const json::object& payload, std::string_view key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->value().is_string()) return {};
  return trim(std::string_view(it->value().get_string()));
}

std::string firstNonBlank(std::string_view a, std::string_view b) {
  std::string first = trim(a);
  return first.empty() ? trim(b) : first;
}

}  // namespace

struct PushRelayEmitter::Impl {
  Impl() : loop([this] { io.run(); }) {}
  ~Impl() {
    // The loop first: its timers hand notifications to the lanes.
    work.reset();
    io.stop();
    if (loop.joinable()) loop.join();
    // Handlers still queued never run now; the loop destroys them, and the timers they hold.
    events.stop();
    devices.stop();
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Pending offline notices by agent id; touched only on the loop's thread.
  std::unordered_map<std::string, std::shared_ptr<asio::steady_timer>> offlineTimers;
  SendLane events{kQueueSize};
  SendLane devices{kDeviceQueueSize};
  std::thread loop;  // last: starts once everything it uses exists
};

PushRelayEmitter::PushRelayEmitter(std::shared_ptr<PushRelayClient> relay, std::chrono::milliseconds offlineDebounce)
    : relay_(std::move(relay)), offlineDebounce_(offlineDebounce), impl_(std::make_unique<Impl>()) {}

PushRelayEmitter::~PushRelayEmitter() { impl_.reset(); }

std::function<void(std::function<void()>)> PushRelayEmitter::spawner() {
  return [this](std::function<void()> f) { asio::post(impl_->io, std::move(f)); };
}

bool PushRelayEmitter::WantsTaskEvent(std::string_view type) { return isNotableTaskEvent(type); }

void PushRelayEmitter::NotifyTaskEvent(const TaskEvent& event, const std::optional<Task>& task) {
  if (!task || !isNotableTaskEvent(event.Type)) return;
  std::string eventId;
  bool deduped = false;
  if (event.Type == wire::kTaskAwaitingApproval) {
    if (auto request = firstNonBlank(payloadString(event.Payload, "approvalRequestId"), task->ApprovalRequestID);
        !request.empty()) {
      eventId = fmt::format("task:{}:approval_request:{}", task->ID, request);
    } else if (auto proposal = firstNonBlank(payloadString(event.Payload, wire::kProposalId), task->ProposalID);
               !proposal.empty()) {
      eventId = fmt::format("task:{}:proposal_approval:{}", task->ID, proposal);
    }
    deduped = !eventId.empty();
  }
  if (eventId.empty()) eventId = fmt::format("task:{}:{}:{}", task->ID, event.Seq, event.Type);

  PushRelayEvent e;
  e.eventId = std::move(eventId);
  e.type = event.Type;
  e.hostId = task->HostID;
  // Events carry their agent; the task's is the fallback so the relay can always route it.
  e.agentId = event.AgentID.empty() ? task->AgentID : event.AgentID;
  e.projectPath = task->ProjectPath;
  e.taskId = task->ID;
  e.taskKind = task->Kind;
  e.action = task->Action;
  e.approvalRequestId = payloadString(event.Payload, "approvalRequestId");
  e.conversationId = task->Conversation;
  e.occurredAt = formatRFC3339Nano(event.Timestamp);

  TimePoint at = event.Timestamp == TimePoint{} ? nowUTC() : event.Timestamp;
  if (deduped && !markRelayEvent(e.eventId, at)) {
    logf("push relay duplicate skipped eventId={} type={} agentId={} taskId={}", relayLogValue(e.eventId),
         relayLogValue(e.type), relayLogValue(e.agentId), relayLogValue(e.taskId));
    return;
  }
  enqueue(std::move(e), deduped, at);
}

void PushRelayEmitter::NotifyAgentEvent(const AgentEvent& event) {
  asio::dispatch(impl_->io, [this, event] { handleAgentEvent(event); });
}

void PushRelayEmitter::handleAgentEvent(const AgentEvent& event) {
  auto& timers = impl_->offlineTimers;
  if (event.Type == wire::kAgentOffline) {
    if (auto it = timers.find(event.AgentID); it != timers.end()) it->second->cancel();
    auto timer = std::make_shared<asio::steady_timer>(impl_->io, offlineDebounce_);
    timers[event.AgentID] = timer;
    timer->async_wait([this, self = impl_.get(), timer, event](const boost::system::error_code& ec) {
      if (ec) return;
      auto& pending = self->offlineTimers;
      auto it = pending.find(event.AgentID);
      // A newer offline event or the agent's return replaced or removed this timer.
      if (it == pending.end() || it->second != timer) return;
      pending.erase(it);
      sendAgentEvent(event, false);
    });
  } else if (event.Type == wire::kAgentOnline) {
    if (auto it = timers.find(event.AgentID); it != timers.end()) {
      it->second->cancel();
      timers.erase(it);
    }
    sendAgentEvent(event, false);
  } else if (event.Type == wire::kAgentKeepAwakeDisabledOnBattery && event.Status.EffectiveReason == "on_battery") {
    sendAgentEvent(event, true);
  }
}

void PushRelayEmitter::sendAgentEvent(const AgentEvent& event, bool withReason) {
  PushRelayEvent e;
  e.eventId = fmt::format("agent:{}:{}:{}", event.AgentID, event.Timestamp.time_since_epoch().count(), event.Type);
  e.type = event.Type;
  e.agentId = event.AgentID;
  if (withReason) e.effectiveReason = event.Status.EffectiveReason;
  e.occurredAt = formatRFC3339Nano(event.Timestamp);
  enqueue(std::move(e), false, event.Timestamp);
}

void PushRelayEmitter::enqueue(PushRelayEvent event, bool deduped, TimePoint at) {
  std::string eventId = event.eventId, type = event.type, agentId = event.agentId, taskId = event.taskId;
  auto job = [this, event = std::move(event), deduped, at] {
    auto sent = relay_->SendEvent(std::chrono::steady_clock::now() + PushRelayClient::kTimeout, event);
    if (sent) return;
    if (deduped) forgetRelayEvent(event.eventId, at);
    logf("push relay event failed eventId={} type={} agentId={} taskId={}: {}", relayLogValue(event.eventId),
         relayLogValue(event.type), relayLogValue(event.agentId), relayLogValue(event.taskId),
         relayLogValue(sent.error().message));
  };
  if (impl_->events.offer(std::move(job))) return;
  if (deduped) forgetRelayEvent(eventId, at);
  logf("push relay queue full, notification dropped eventId={} type={} agentId={} taskId={}",
       relayLogValue(eventId), relayLogValue(type), relayLogValue(agentId), relayLogValue(taskId));
}

bool PushRelayEmitter::RegisterDevice(DeviceRegistrationRequest request, RelayDeadline deadline,
                                      std::function<void(Result<>)> done) {
  return impl_->devices.offer([this, request = std::move(request), deadline, done = std::move(done)] {
    done(relay_->RegisterDevice(deadline, request));
  });
}

bool PushRelayEmitter::markRelayEvent(const std::string& eventId, TimePoint at) {
  if (eventId.empty()) return true;
  if (at == TimePoint{}) at = nowUTC();
  std::lock_guard lock(mu_);
  std::erase_if(recentEvents_, [&](const auto& entry) { return at - entry.second > kDuplicateWindow; });
  if (recentEvents_.contains(eventId)) return false;
  recentEvents_.emplace(eventId, at);
  return true;
}

void PushRelayEmitter::forgetRelayEvent(const std::string& eventId, TimePoint at) {
  std::lock_guard lock(mu_);
  // Only this attempt's record: a later send of the same id keeps its own.
  if (auto it = recentEvents_.find(eventId); it != recentEvents_.end() && it->second == at) recentEvents_.erase(it);
}

}  // namespace tarn::server
