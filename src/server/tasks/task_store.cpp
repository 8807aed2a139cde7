#include "server/tasks/task_store.h"

#include <malloc.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "common/log.h"
#include "common/strings.h"
#include "server/tasks/event_frame.h"
#include "wire/messages.h"

namespace tarn::server {

namespace {

void clearToolRequest(Task& t) {
  t.ToolDetails.reset();
  t.ApprovalRequestID.clear();
  t.ApprovalExpiresAt.reset();
}

}  // namespace

Result<std::unique_ptr<TaskStore>> TaskStore::NewPersistentTaskStore(std::string_view statePath,
                                                                     TaskStoreOptions options) {
  std::unique_ptr<TaskStore> store(new TaskStore(trim(statePath), std::move(options)));
  if (!store->statePath_.empty()) {
    if (auto r = store->load(); !r) return std::unexpected(r.error());
  }
  store->start();
  return store;
}

TaskStore::TaskStore(std::string statePath, TaskStoreOptions options)
    : statePath_(std::move(statePath)),
      options_(std::move(options)),
      logs_(options_.logRoot, options_.maxOpenLogFiles, options_.logWrite) {
  if (!statePath_.empty()) {
    stateFile_ = std::make_unique<TaskStateFile>(statePath_, options_.journalFoldBytes);
  }
}

TaskStore::~TaskStore() { Close(); }

TimePoint TaskStore::now() const { return options_.now ? options_.now() : nowUTC(); }

Result<> TaskStore::load() {
  auto stored = stateFile_->read();
  if (!stored) return std::unexpected(stored.error());
  for (const auto& [id, entry] : *stored) {
    if (!entry.task) continue;
    if (auto r = logs_.check(id); !r) return r;
  }

  SlotMap loaded;
  for (auto& [id, entry] : *stored) {
    Slot& slot = loaded[id];
    slot.task = std::move(entry.task);
    slot.seq = entry.seq;
    // Numbers reserved before a crash may have reached someone: continue above them.
    if (entry.reserved > slot.seq.value_or(0)) slot.seq = entry.reserved;
    slot.durable = slot.seq.value_or(0);
    if (entry.history) {
      History history;
      history.events.assign(std::make_move_iterator(entry.history->begin()),
                            std::make_move_iterator(entry.history->end()));
      history.appended = history.events.size();
      slot.history = std::move(history);
    }
    // The file and journal on disk already say all this.
    TaskStateDelta delta;
    delta.id = id;
    delta.taskChanged = true;
    delta.task = slot.task;
    delta.seq = slot.seq;
    if (slot.history) {
      delta.hasHistory = true;
      delta.appended = slot.history->appended;
      delta.retained = slot.history->events.size();
      delta.newEvents.assign(slot.history->events.begin(), slot.history->events.end());
    }
    stateFile_->seed(std::move(delta));
  }
  slots_ = std::move(loaded);
  stored->clear();
  stateFile_->openJournal();
  // Decoding a large file leaves much of the heap free; give it back.
  ::malloc_trim(0);
  return {};
}

void TaskStore::start() {
  if (!stateFile_) return;
  CoalescingWriterOptions options{options_.writeInterval, options_.retryInterval,
                                  fmt::format("task state {}", statePath_)};
  writer_ = std::make_unique<CoalescingWriter>([this] { return collectChanges(); },
                                               [this] { return writeState(); }, std::move(options));
}

void TaskStore::SetOnEvent(OnEvent callback, EventTypeFilter wants) {
  std::unique_lock lock(mu_);
  onEvent_ = callback ? std::make_shared<const EventListener>(EventListener{std::move(callback), std::move(wants)})
                      : nullptr;
}

TaskStore::Slot* TaskStore::findLocked(std::string_view id) {
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : &it->second;
}

const TaskStore::Slot* TaskStore::findLocked(std::string_view id) const {
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : &it->second;
}

TaskStore::Slot& TaskStore::slotLocked(std::string_view id) {
  auto it = slots_.find(id);
  if (it == slots_.end()) it = slots_.emplace(std::string(id), Slot{}).first;
  return it->second;
}

void TaskStore::markDirtyLocked(Slot& slot, std::string_view id, bool taskChanged) {
  if (statePath_.empty()) return;
  if (!slot.dirty) {
    slot.dirty = true;
    dirtyIds_.emplace_back(id);
  }
  if (taskChanged) slot.taskDirty = true;
  ++changeGen_;
}

void TaskStore::reserveLocked(Slot& slot, std::int64_t upTo) {
  if (!writer_ || closed_) return;
  // Extend once half the block is used, so the writer has time to put the next one down
  // before anyone needs it.
  if (slot.reserved - upTo >= slot.block / 2) return;
  slot.reserved = upTo + slot.block;
}

TaskStore::Made TaskStore::makeEventLocked(Slot& slot, std::string_view id,
                                           std::string_view agentId, std::string_view type,
                                           json::object payload, TimePoint at) {
  if (slot.task && !payload.contains("projectPath")) {
    payload["projectPath"] = slot.task->ProjectPath;
  }
  const std::int64_t seq = slot.seq.value_or(0) + 1;
  slot.seq = seq;
  Made made;
  made.event = std::make_shared<const TaskEvent>(TaskEvent{
      std::string(type), std::string(id), std::string(agentId), at, seq, std::move(payload)});
  if (!slot.history) slot.history.emplace();
  slot.history->events.push_back(made.event);
  ++slot.history->appended;
  while (slot.history->events.size() > kEventLimit) slot.history->events.pop_front();
  reserveLocked(slot, seq);
  if (writer_ && !closed_ && seq > slot.durable) {
    made.mustWait = true;
    // Outran the writer: a bigger block next time (once, not again for each event of a
    // batch made beyond it under the same lock).
    if (slot.durable > 0 && seq == slot.durable + 1) slot.block = std::min(slot.block * 2, kMaxBlock);
  }
  markDirtyLocked(slot, id, false);
  made.gen = changeGen_;
  made.hadWatchers = !slot.watchers.empty();
  return made;
}

void TaskStore::requestWrite(std::uint64_t gen, bool mustWait) {
  if (!writer_) return;
  writer_->request(gen, mustWait);
  // A number goes out only once the file covers it. While the disk fails the event still
  // goes out; the writer reports the failure and keeps trying.
  if (mustWait && !writer_->failing()) writer_->settle(gen);
}

void TaskStore::finishPublish(const Made& made) {
  requestWrite(made.gen, made.mustWait);
  deliver(made.event, made.hadWatchers);
}

void TaskStore::deliver(const std::shared_ptr<const TaskEvent>& event, bool hadWatchers) {
  if (hadWatchers) {
    // Encoded outside the lock, once for all subscribers.
    auto frame = std::make_shared<const std::string>(eventFrame(*event));
    std::shared_lock lock(mu_);
    if (const Slot* slot = findLocked(event->TaskID)) {
      for (const auto& queue : slot->watchers) queue->tryPush(LiveEvent{event, frame, nullptr});
    }
  }
  tellListener(*event);
}

void TaskStore::deliverTogether(const std::vector<Made>& made) {
  if (made.size() == 1) return deliver(made.front().event, made.front().hadWatchers);
  if (std::any_of(made.begin(), made.end(), [](const Made& m) { return m.hadWatchers; })) {
    auto together = std::make_shared<std::vector<LiveEvent>>();
    together->reserve(made.size());
    for (const Made& m : made) {
      together->push_back(LiveEvent{m.event, std::make_shared<const std::string>(eventFrame(*m.event)), nullptr});
    }
    LiveEvent live{together->front().event, together->front().frame, together};
    std::shared_lock lock(mu_);
    if (const Slot* slot = findLocked(live.event->TaskID)) {
      for (const auto& queue : slot->watchers) queue->tryPush(live);
    }
  }
  for (const Made& m : made) tellListener(*m.event);
}

void TaskStore::tellListener(const TaskEvent& event) {
  std::shared_ptr<const EventListener> listener;
  {
    std::shared_lock lock(mu_);
    listener = onEvent_;
  }
  // A log line must not cost a copy of the task (its chat text and diff) nobody reads.
  if (!listener || (listener->wants && !listener->wants(event.Type))) return;
  listener->callback(event, Get(event.TaskID));
}

Result<> TaskStore::claim(const std::string& id) {
  std::unique_lock lock(mu_);
  if (closed_) return fail("task store closed");
  const Slot* slot = findLocked(id);
  if ((slot != nullptr && slot->task) || creating_.contains(id)) {
    return fail(fmt::format("task already exists: {}", id));
  }
  creating_.insert(id);
  return {};
}

Result<std::uint64_t> TaskStore::admit(Task task, const Result<>& opened) {
  const std::string id = task.ID;
  std::unique_lock lock(mu_);
  creating_.erase(id);
  if (!opened) return std::unexpected(opened.error());
  if (closed_) return fail("task store closed");
  Slot& slot = slotLocked(id);
  slot.task = std::move(task);
  // The write the creator waits for carries the task's first block of numbers too.
  reserveLocked(slot, slot.seq.value_or(0));
  markDirtyLocked(slot, id, true);
  return changeGen_;
}

Result<> TaskStore::Create(Task task) {
  if (auto claimed = claim(task.ID); !claimed) return claimed;
  // The id is claimed, so the file can be opened without holding the lock.
  const Result<> opened = logs_.check(task.ID);
  auto gen = admit(std::move(task), opened);
  if (!gen) return std::unexpected(gen.error());
  if (!writer_) return {};
  return writer_->wait(*gen);
}

void TaskStore::Create(Task task, std::function<void(const Result<>&)> done) {
  if (auto claimed = claim(task.ID); !claimed) return done(claimed);
  // Creating a file can take a while: the log writer's thread does it, not the caller's.
  std::string id = task.ID;
  logs_.openThen(std::move(id), [this, task = std::move(task), done = std::move(done)](
                                     const Result<>& opened) mutable {
    auto gen = admit(std::move(task), opened);
    if (!gen) return done(Result<>(std::unexpected(gen.error())));
    if (!writer_) return done(Result<>{});
    writer_->whenDone(*gen, std::move(done));
  });
}

std::optional<Task> TaskStore::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  const Slot* slot = findLocked(id);
  if (slot == nullptr || !slot->task) return std::nullopt;
  return *slot->task;
}

bool TaskStore::BelongsTo(std::string_view id, std::string_view agentId) const {
  std::shared_lock lock(mu_);
  const Slot* slot = findLocked(id);
  return slot != nullptr && slot->task && slot->task->AgentID == agentId;
}

std::vector<Task> TaskStore::List() const {
  std::shared_lock lock(mu_);
  std::vector<Task> out;
  out.reserve(slots_.size());
  for (const auto& [id, slot] : slots_) {
    if (slot.task) out.push_back(*slot.task);
  }
  return out;
}

std::vector<Task> TaskStore::NewestOf(std::string_view agentId, std::size_t limit) const {
  std::shared_lock lock(mu_);
  std::vector<const Task*> mine;
  for (const auto& [id, slot] : slots_) {
    if (slot.task && slot.task->AgentID == agentId) mine.push_back(&*slot.task);
  }
  auto newer = [](const Task* a, const Task* b) {
    if (a->CreatedAt != b->CreatedAt) return a->CreatedAt > b->CreatedAt;
    return a->ID > b->ID;
  };
  std::size_t n = std::min(limit, mine.size());
  std::partial_sort(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(n), mine.end(), newer);
  std::vector<Task> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(*mine[i]);
  return out;
}

std::vector<std::string> TaskStore::StartedTasksOf(std::string_view agentId) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, slot] : slots_) {
    if (!slot.task) continue;
    const Task& t = *slot.task;
    if (t.AgentID != agentId || (t.Status != kStatusAssigned && t.Status != kStatusRunning)) continue;
    if (t.ApprovalState == kApprovalAwaitingClient && !t.ProposalDiff.empty()) continue;
    out.push_back(id);
  }
  return out;
}

Result<> TaskStore::UpdateStatusWithErrorCode(std::string_view id, std::string_view status,
                                              std::string_view errorText,
                                              std::string_view errorCode,
                                              std::optional<std::int64_t> exitCode) {
  Made made;
  {
    std::unique_lock lock(mu_);
    Slot* slot = findLocked(id);
    if (slot == nullptr || !slot->task) return fail("task not found");
    const TimePoint at = now();
    Task& t = *slot->task;
    if (isTerminalStatus(t.Status)) {
      // A task's first end is its end. What comes after (the exit of a process stopped by a
      // cancel or a time limit) goes to the log file only.
      if (isTerminalStatus(status)) {
        for (std::string& line : statusLogLines(status, errorText, exitCode)) {
          logs_.append(id, at, fmt::format("[after {}] {}", t.Status, line));
        }
      }
      return fail("task is already finished");
    }
    t.Status = std::string(status);
    t.Error = std::string(errorText);
    t.ErrorCode = std::string(errorCode);
    t.ExitCode = exitCode;
    t.UpdatedAt = at;
    if (isTerminalStatus(status)) {
      t.ApprovalState = terminalApprovalState(t.ApprovalState, status);
      clearToolRequest(t);
    }
    json::object payload;
    payload["status"] = status;
    payload["error"] = errorText;
    payload["errorCode"] = errorCode;
    if (exitCode) payload["exitCode"] = *exitCode;
    else payload["exitCode"] = nullptr;
    markDirtyLocked(*slot, id, true);
    made = makeEventLocked(*slot, id, t.AgentID, statusEventType(status), std::move(payload), at);
    for (std::string& line : statusLogLines(status, errorText, exitCode)) {
      logs_.append(id, at, std::move(line));
    }
  }
  finishPublish(made);
  return {};
}

Result<> TaskStore::publish(std::string_view id, std::string_view agentId, std::string_view type,
                            json::object payload, bool chatLines) {
  std::optional<std::string> line;
  if (chatLines) line = chatLogLine(type, payload);
  Made made;
  {
    std::unique_lock lock(mu_);
    Slot* slot = findLocked(id);
    if (slot == nullptr || !slot->task) return fail("task not found");
    const TimePoint at = now();
    if (chatLines && type == wire::kTaskChatChunk) {
      const json::value* chunk = payload.if_contains("chunk");
      slot->chatEcho = chunk && chunk->is_string() ? std::string(chunk->as_string()) : std::string();
    }
    made = makeEventLocked(*slot, id, agentId, type, std::move(payload), at);
    if (line) logs_.append(id, at, std::move(*line));
  }
  finishPublish(made);
  return {};
}

Result<> TaskStore::PublishEvent(std::string_view id, std::string_view agentId,
                                 std::string_view type, json::object payload) {
  return publish(id, agentId, type, std::move(payload), false);
}

Result<> TaskStore::PublishAgentEvent(std::string_view id, std::string_view agentId,
                                      std::string_view type, json::object payload) {
  return publish(id, agentId, type, std::move(payload), true);
}

void TaskStore::PublishLog(std::string_view id, std::string_view agentId, std::string_view line) {
  PublishLogs(id, agentId, std::span<const std::string_view>(&line, 1));
}

void TaskStore::PublishLogs(std::string_view id, std::string_view agentId, std::span<const std::string_view> lines) {
  if (lines.empty()) return;
  std::vector<Made> made;
  made.reserve(lines.size());
  bool mustWait = false;
  {
    std::unique_lock lock(mu_);
    Slot& slot = slotLocked(id);
    const TimePoint at = now();
    for (std::string_view line : lines) {
      json::object payload;
      payload["line"] = line;
      made.push_back(makeEventLocked(slot, id, agentId, wire::kTaskLog, std::move(payload), at));
      mustWait = mustWait || made.back().mustWait;
      const bool echo = !slot.chatEcho.empty() && slot.chatEcho == line;
      slot.chatEcho.clear();
      if (slot.task && !echo) logs_.append(id, at, std::string(line));
    }
  }
  // The last event's generation covers the ones before it.
  requestWrite(made.back().gen, mustWait);
  deliverTogether(made);
}

template <class Change>
Result<> TaskStore::setTask(std::string_view id, Change&& change) {
  std::uint64_t gen = 0;
  {
    std::unique_lock lock(mu_);
    Slot* slot = findLocked(id);
    if (slot == nullptr || !slot->task) return fail("task not found");
    change(*slot->task);
    slot->task->UpdatedAt = now();
    markDirtyLocked(*slot, id, true);
    gen = changeGen_;
  }
  if (!writer_) return {};
  writer_->request(gen);
  return writer_->health();
}

Result<> TaskStore::SetApprovalState(std::string_view id, std::string_view state) {
  return setTask(id, [&](Task& t) {
    t.ApprovalState = trim(state);
    if (t.ApprovalState != kApprovalAwaitingClient) clearToolRequest(t);
  });
}

Result<> TaskStore::SetToolApproval(std::string_view id, std::string_view requestId,
                                    std::optional<json::object> toolDetails,
                                    TimePoint expiresAt) {
  return setTask(id, [&](Task& t) {
    t.ApprovalState = std::string(kApprovalAwaitingClient);
    t.ApprovalRequestID = trim(requestId);
    t.ApprovalExpiresAt = expiresAt;
    t.ToolDetails = std::move(toolDetails);
  });
}

Result<> TaskStore::SetProposal(std::string_view id, std::string_view proposalId,
                                std::string_view summary, std::string_view commentary,
                                std::string_view completion, std::string_view diff,
                                std::vector<std::string> files) {
  return setTask(id, [&](Task& t) {
    t.ProposalID = trim(proposalId);
    t.ProposalSummary = trim(summary);
    t.ProposalCommentary = trim(commentary);
    t.ProposalCompletion = trim(completion);
    t.ProposalDiff = std::string(diff);
    t.ProposalFiles = std::move(files);
  });
}

Result<> TaskStore::SetCommentary(std::string_view id, std::string_view text) {
  return setTask(id, [&](Task& t) { t.Commentary = trim(text); });
}

Result<> TaskStore::SetResultCommentary(std::string_view id, std::string_view text) {
  return setTask(id, [&](Task& t) { t.ResultCommentary = trim(text); });
}

Result<> TaskStore::AppendChatChunk(std::string_view id, std::string_view chunk) {
  return setTask(id, [&](Task& t) { t.ChatText.append(chunk); });
}

Result<> TaskStore::SetChatFinal(std::string_view id, std::string_view text) {
  return setTask(id, [&](Task& t) { t.ChatText = std::string(text); });
}

void TaskStore::noteFailure(const Result<>& outcome, std::string_view what,
                            std::string_view id) const {
  if (outcome) return;
  if (writer_ && writer_->failing()) return;  // the writer has reported it
  logf("task store: {} taskId={}: {}", what, id, outcome.error().message);
}

void TaskStore::AfterPersisted(std::function<void(const Result<>&)> then, bool urgent) {
  std::uint64_t gen = 0;
  {
    std::shared_lock lock(mu_);
    gen = changeGen_;
  }
  if (!writer_) return then(Result<>{});
  writer_->whenWritten(gen, std::move(then), urgent);
}

std::vector<TaskEvent> TaskStore::GetEventLog(std::string_view id) const {
  std::shared_lock lock(mu_);
  std::vector<TaskEvent> out;
  const Slot* slot = findLocked(id);
  if (slot == nullptr || !slot->history) return out;
  out.reserve(slot->history->events.size());
  for (const auto& event : slot->history->events) out.push_back(*event);
  return out;
}

TaskSubscription TaskStore::Subscribe(std::string_view id) {
  auto queue = std::make_shared<TaskEventQueue>(kSubscriberQueueSize);
  {
    std::unique_lock lock(mu_);
    slotLocked(id).watchers.push_back(queue);
  }
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto cancel = [this, key = std::string(id), queue, cancelled] {
    if (cancelled->exchange(true)) return;
    std::unique_lock lock(mu_);
    auto it = slots_.find(key);
    if (it != slots_.end()) {
      Slot& slot = it->second;
      std::erase(slot.watchers, queue);
      if (slot.watchers.empty() && !slot.task && !slot.seq && !slot.history && !slot.dirty) {
        slots_.erase(it);
      }
    }
    queue->close();
  };
  return TaskSubscription{std::move(queue), std::move(cancel)};
}

void TaskStore::OfferLive(const TaskEvent& event) {
  {
    std::shared_lock lock(mu_);
    const Slot* slot = findLocked(event.TaskID);
    if (slot == nullptr || slot->watchers.empty()) return;
  }
  LiveEvent live{std::make_shared<const TaskEvent>(event),
                 std::make_shared<const std::string>(eventFrame(event))};
  std::shared_lock lock(mu_);
  if (const Slot* slot = findLocked(event.TaskID)) {
    for (const auto& queue : slot->watchers) queue->tryPush(live);
  }
}

std::uint64_t TaskStore::giveBackReservations() {
  std::unique_lock lock(mu_);
  if (writer_) {
    // The file then says exactly what was handed out. Until a later write covers them,
    // numbers above are not on disk, whatever a write already under way reports.
    ++givebacks_;
    for (auto& [id, slot] : slots_) {
      const std::int64_t last = slot.seq.value_or(0);
      if (slot.reserved <= last) continue;
      slot.reserved = 0;
      slot.durable = std::min(slot.durable, last);
      markDirtyLocked(slot, id, false);
    }
  }
  return changeGen_;
}

std::uint64_t TaskStore::requestFold() {
  std::unique_lock lock(mu_);
  // A generation of its own: even with nothing new to write, a write must run, and the
  // writer that collects this generation already sees that it is to fold.
  foldUpTo_.store(++changeGen_);
  return changeGen_;
}

Result<> TaskStore::Flush() {
  giveBackReservations();
  const std::uint64_t gen = requestFold();
  logs_.flush();
  if (!writer_) return {};
  return writer_->wait(gen);
}

void TaskStore::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  giveBackReservations();
  const std::uint64_t gen = requestFold();
  logs_.flush();
  if (writer_) {
    // A failure is the writer's to report; stopping tries once more.
    writer_->settle(gen);
    writer_->stop();
  }
  logs_.close();
}

// --- writer side ---

std::uint64_t TaskStore::collectChanges() {
  std::vector<TaskStateDelta> deltas;
  std::uint64_t gen = 0;
  {
    std::unique_lock lock(mu_);
    gen = changeGen_;
    if (givebacks_ != collectedGivebacks_) {
      // What failed writes had collected before the give-back no longer holds.
      covering_.clear();
      collectedGivebacks_ = givebacks_;
    }
    deltas.reserve(dirtyIds_.size());
    for (std::string& id : dirtyIds_) {
      TaskStateDelta delta;
      delta.id = std::move(id);
      auto it = slots_.find(delta.id);
      if (it == slots_.end()) {
        delta.taskChanged = true;  // gone: drop it from the file
      } else {
        Slot& slot = it->second;
        delta.taskChanged = slot.taskDirty;
        if (slot.taskDirty) delta.task = slot.task;
        delta.seq = slot.seq;
        delta.reserved = slot.reserved;
        std::int64_t& covered = covering_[delta.id];
        covered = std::max({covered, slot.seq.value_or(0), slot.reserved});
        if (slot.history) {
          const History& h = *slot.history;
          delta.hasHistory = true;
          delta.appended = h.appended;
          delta.retained = h.events.size();
          const std::uint64_t seen = stateFile_->appendedSeen(delta.id);
          std::size_t fresh = h.events.size();
          if (h.appended >= seen) {
            fresh = static_cast<std::size_t>(
                std::min<std::uint64_t>(h.appended - seen, h.events.size()));
          }
          delta.newEvents.assign(h.events.end() - static_cast<std::ptrdiff_t>(fresh),
                                 h.events.end());
        }
        slot.dirty = false;
        slot.taskDirty = false;
      }
      deltas.push_back(std::move(delta));
    }
    dirtyIds_.clear();
  }
  // Encoding happens here, outside the store's lock.
  for (auto& delta : deltas) stateFile_->apply(std::move(delta));
  collectedGen_ = gen;
  return gen;
}

Result<> TaskStore::writeState() {
  const bool fold = foldUpTo_.load() > foldedGen_;
  Result<> written = fold ? stateFile_->fold() : stateFile_->commit();
  if (!written) return written;  // what was collected stays to be covered by a later write
  if (fold) foldedGen_ = collectedGen_;
  std::unique_lock lock(mu_);
  // Reservations given back since the collection are not on disk any more: leave the
  // numbers to the next write.
  if (givebacks_ == collectedGivebacks_) {
    for (const auto& [id, covered] : covering_) {
      if (Slot* slot = findLocked(id)) slot->durable = std::max(slot->durable, covered);
    }
  }
  covering_.clear();
  return written;
}

}  // namespace tarn::server
