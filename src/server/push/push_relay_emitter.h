#pragma once
// Turns task and agent events into push relay notifications: picks the notable ones,
// suppresses repeats, holds an agent's offline notice back until it has stayed away for the
// debounce time, and sends everything from threads of its own.
//
// Publishing never waits for the relay: a notification is offered to a bounded queue that
// one sender thread drains (the HTTP client blocks, so it never runs on the event loop).
// When the queue is full the notification is dropped and logged; the event itself is not
// affected. One sender keeps notifications in the order they were made.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/error.h"
#include "common/time.h"
#include "server/agents/agent_types.h"
#include "server/push/push_relay_client.h"
#include "server/tasks/task.h"

namespace tarn::server {

class PushRelayEmitter {
 public:
  // Notifications waiting for the sender; more are dropped.
  static constexpr std::size_t kQueueSize = 256;
  // Device registrations waiting for their own sender; more are refused.
  static constexpr std::size_t kDeviceQueueSize = 16;
  // A repeated notification within this time (between the events' own times) is skipped.
  static constexpr std::chrono::seconds kDuplicateWindow{60};

  explicit PushRelayEmitter(std::shared_ptr<PushRelayClient> relay,
                            std::chrono::milliseconds offlineDebounce = std::chrono::seconds(20));
  // Stops the timers and the senders; a request in flight is given up to its time-out.
  ~PushRelayEmitter();
  PushRelayEmitter(const PushRelayEmitter&) = delete;
  PushRelayEmitter& operator=(const PushRelayEmitter&) = delete;

  // The task store's event callback: finished, failed, cancelled and awaiting-approval
  // events are sent. Never blocks.
  void NotifyTaskEvent(const TaskEvent& event, const std::optional<Task>& task);
  // The task event types NotifyTaskEvent acts on; the store skips the others.
  static bool WantsTaskEvent(std::string_view type);
  // The agent registry's event callback: offline (debounced), online and keep-awake lost on
  // battery are sent. Safe from any thread; the work runs on the emitter's own loop.
  void NotifyAgentEvent(const AgentEvent& event);
  // For the agent registry: runs its callbacks on the emitter's loop, in the order given.
  std::function<void(std::function<void()>)> spawner();

  // Registers a phone with the relay from the device sender. `done` gets the outcome there,
  // at most once; false (and no call) when too many registrations are already waiting.
  bool RegisterDevice(DeviceRegistrationRequest request, RelayDeadline deadline,
                      std::function<void(Result<>)> done);

  // Whether the id may be sent now (and records it when so). An empty id always passes; a
  // zero time means now.
  bool markRelayEvent(const std::string& eventId, TimePoint at);

 private:
  struct Impl;

  void handleAgentEvent(const AgentEvent& event);
  void sendAgentEvent(const AgentEvent& event, bool withReason);
  // Queues the notification; `deduped` ids are forgotten again when it cannot be sent.
  void enqueue(PushRelayEvent event, bool deduped, TimePoint at);
  void forgetRelayEvent(const std::string& eventId, TimePoint at);

  const std::shared_ptr<PushRelayClient> relay_;
  const std::chrono::milliseconds offlineDebounce_;
  std::mutex mu_;
  std::unordered_map<std::string, TimePoint> recentEvents_;
  std::unique_ptr<Impl> impl_;  // last: its threads stop before the fields above go
};

}  // namespace tarn::server
