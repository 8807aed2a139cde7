#include "server/tasks/task_store.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "common/files.h"
#include "common/strings.h"

namespace tarn::server {

namespace {

std::string_view payloadString(const json::object& payload, std::string_view key) {
  const json::value* v = payload.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string_view(v->get_string());
}

std::string_view withoutTrailingNewline(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// The log-file line a chat event adds, if any.
std::optional<std::string> chatLogLine(std::string_view type, const json::object& payload) {
  if (type == "task.chat.chunk") {
    std::string_view chunk = payloadString(payload, "chunk");
    if (trimView(chunk).empty()) return std::nullopt;
    return std::string(withoutTrailingNewline(chunk));
  }
  if (type == "task.chat.error") {
    std::string_view message = payloadString(payload, "message");
    if (trimView(message).empty()) return std::nullopt;
    return "[error] " + std::string(message);
  }
  if (type == "task.chat.final") {
    std::string_view text = payloadString(payload, "text");
    if (trimView(text).empty()) return std::nullopt;
    return "[final] " + std::string(withoutTrailingNewline(text));
  }
  return std::nullopt;
}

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
      logs_(options_.logRoot, options_.maxOpenLogFiles) {
  if (!statePath_.empty()) stateFile_ = std::make_unique<TaskStateFile>(statePath_);
}

TaskStore::~TaskStore() { Close(); }

TimePoint TaskStore::now() const { return options_.now ? options_.now() : nowUTC(); }

Result<> TaskStore::load() {
  struct stat st;
  if (::stat(statePath_.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto text = readFile(statePath_);
  if (!text) return std::unexpected(text.error());
  auto doc = parseJSON(*text);
  if (!doc) return fail(fmt::format("decode {}: {}", statePath_, doc.error().message));
  if (doc->is_null()) return {};
  if (!doc->is_object()) return fail(fmt::format("decode {}: want an object", statePath_));
  const json::object& root = doc->get_object();
  auto bad = [&](std::string_view what) {
    return fail(fmt::format("decode {}: {}", statePath_, what));
  };

  SlotMap loaded;
  auto section = [&](std::string_view key) -> Result<const json::object*> {
    const json::value* v = root.if_contains(key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object()) return bad(fmt::format("{}: want an object", key));
    return &v->get_object();
  };
  auto tasks = section("tasks");
  if (!tasks) return std::unexpected(tasks.error());
  auto seqs = section("eventSeq");
  if (!seqs) return std::unexpected(seqs.error());
  auto logs = section("eventLog");
  if (!logs) return std::unexpected(logs.error());

  if (*tasks) {
    for (const auto& kv : **tasks) {
      auto task = taskFromJSON(kv.value());
      if (!task) return bad(fmt::format("tasks[{}]: {}", std::string_view(kv.key()), task.error().message));
      loaded[std::string(kv.key())].task = std::move(*task);
    }
  }
  if (*seqs) {
    for (const auto& kv : **seqs) {
      const json::value& v = kv.value();
      std::optional<std::int64_t> seq;
      if (v.is_int64()) seq = v.get_int64();
      else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        seq = static_cast<std::int64_t>(v.get_uint64());
      else if (!v.is_null())
        return bad(fmt::format("eventSeq[{}]: want an integer", std::string_view(kv.key())));
      loaded[std::string(kv.key())].seq = seq.value_or(0);
    }
  }
  if (*logs) {
    for (const auto& kv : **logs) {
      const json::value& v = kv.value();
      History history;
      if (v.is_array()) {
        for (const auto& item : v.get_array()) {
          auto event = taskEventFromJSON(item);
          if (!event) return bad(fmt::format("eventLog[{}]: {}", std::string_view(kv.key()), event.error().message));
          history.events.push_back(std::make_shared<const TaskEvent>(std::move(*event)));
        }
      } else if (!v.is_null()) {
        return bad(fmt::format("eventLog[{}]: want an array", std::string_view(kv.key())));
      }
      history.appended = history.events.size();
      loaded[std::string(kv.key())].history = std::move(history);
    }
  }

  for (const auto& [id, slot] : loaded) {
    if (!slot.task) continue;
    if (auto r = logs_.check(id); !r) return r;
  }

  // The file on disk already says all this; the cache starts from it so the first
  // rewrite re-encodes only what changes.
  for (const auto& [id, slot] : loaded) {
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
    stateFile_->apply(std::move(delta));
  }
  slots_ = std::move(loaded);
  return {};
}

void TaskStore::start() {
  if (stateFile_) writer_ = std::thread([this] { runWriter(); });
}

void TaskStore::SetOnEvent(OnEvent callback) {
  std::unique_lock lock(mu_);
  onEvent_ = callback ? std::make_shared<const OnEvent>(std::move(callback)) : nullptr;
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

std::shared_ptr<const TaskEvent> TaskStore::makeEventLocked(Slot& slot, std::string_view id,
                                                            std::string_view agentId,
                                                            std::string_view type,
                                                            json::object payload, TimePoint at) {
  if (slot.task && !payload.contains("projectPath")) {
    payload["projectPath"] = slot.task->ProjectPath;
  }
  const std::int64_t seq = slot.seq.value_or(0) + 1;
  slot.seq = seq;
  auto event = std::make_shared<const TaskEvent>(TaskEvent{
      std::string(type), std::string(id), std::string(agentId), at, seq, std::move(payload)});
  if (!slot.history) slot.history.emplace();
  slot.history->events.push_back(event);
  ++slot.history->appended;
  while (slot.history->events.size() > kEventLimit) slot.history->events.pop_front();
  markDirtyLocked(slot, id, false);
  return event;
}

void TaskStore::deliver(const TaskEvent& event, bool hadWatchers) {
  std::shared_ptr<const OnEvent> callback;
  {
    std::shared_lock lock(mu_);
    if (hadWatchers) {
      if (const Slot* slot = findLocked(event.TaskID)) {
        for (const auto& queue : slot->watchers) queue->tryPush(event);
      }
    }
    callback = onEvent_;
  }
  if (callback) (*callback)(event, Get(event.TaskID));
}

Result<> TaskStore::Create(Task task) {
  const std::string id = task.ID;
  {
    std::unique_lock lock(mu_);
    if (closed_) return fail("task store closed");
    const Slot* slot = findLocked(id);
    if ((slot != nullptr && slot->task) || creating_.contains(id)) {
      return fail(fmt::format("task already exists: {}", id));
    }
    creating_.insert(id);
  }
  // The id is reserved, so the file can be opened without holding the lock.
  Result<> opened = logs_.check(id);
  std::uint64_t gen = 0;
  {
    std::unique_lock lock(mu_);
    creating_.erase(id);
    if (!opened) return opened;
    if (closed_) return fail("task store closed");
    Slot& slot = slotLocked(id);
    slot.task = std::move(task);
    markDirtyLocked(slot, id, true);
    gen = changeGen_;
  }
  if (statePath_.empty()) return {};
  return waitPersisted(gen);
}

std::optional<Task> TaskStore::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  const Slot* slot = findLocked(id);
  if (slot == nullptr || !slot->task) return std::nullopt;
  return *slot->task;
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

Result<> TaskStore::UpdateStatusWithErrorCode(std::string_view id, std::string_view status,
                                              std::string_view errorText,
                                              std::string_view errorCode,
                                              std::optional<std::int64_t> exitCode) {
  std::shared_ptr<const TaskEvent> event;
  bool hadWatchers = false;
  std::uint64_t gen = 0;
  {
    std::unique_lock lock(mu_);
    Slot* slot = findLocked(id);
    if (slot == nullptr || !slot->task) return fail("task not found");
    const TimePoint at = now();
    Task& t = *slot->task;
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
    event = makeEventLocked(*slot, id, t.AgentID, statusEventType(status), std::move(payload), at);
    gen = changeGen_;
    hadWatchers = !slot->watchers.empty();

    std::string line = fmt::format("[status] {}", status);
    if (exitCode) line += fmt::format(" exitCode={}", *exitCode);
    logs_.append(id, at, std::move(line));
    if (std::string_view trimmed = trimView(errorText); !trimmed.empty()) {
      logs_.append(id, at, fmt::format("[error] {}", trimmed));
    }
  }
  requestWrite(gen, false);
  deliver(*event, hadWatchers);
  return {};
}

Result<> TaskStore::publish(std::string_view id, std::string_view agentId, std::string_view type,
                            json::object payload, bool chatLines) {
  std::optional<std::string> line;
  if (chatLines) line = chatLogLine(type, payload);
  std::shared_ptr<const TaskEvent> event;
  bool hadWatchers = false;
  std::uint64_t gen = 0;
  {
    std::unique_lock lock(mu_);
    Slot* slot = findLocked(id);
    if (slot == nullptr || !slot->task) return fail("task not found");
    const TimePoint at = now();
    event = makeEventLocked(*slot, id, agentId, type, std::move(payload), at);
    gen = changeGen_;
    hadWatchers = !slot->watchers.empty();
    if (line) logs_.append(id, at, std::move(*line));
  }
  requestWrite(gen, false);
  deliver(*event, hadWatchers);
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
  std::shared_ptr<const TaskEvent> event;
  bool hadWatchers = false;
  std::uint64_t gen = 0;
  {
    std::unique_lock lock(mu_);
    Slot& slot = slotLocked(id);
    const TimePoint at = now();
    json::object payload;
    payload["line"] = line;
    event = makeEventLocked(slot, id, agentId, "task.log", std::move(payload), at);
    gen = changeGen_;
    hadWatchers = !slot.watchers.empty();
    if (slot.task) logs_.append(id, at, std::string(line));
  }
  requestWrite(gen, false);
  deliver(*event, hadWatchers);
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
  requestWrite(gen, false);
  return persistState();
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
  std::shared_lock lock(mu_);
  if (const Slot* slot = findLocked(event.TaskID)) {
    for (const auto& queue : slot->watchers) queue->tryPush(event);
  }
}

Result<> TaskStore::Flush() {
  std::uint64_t gen = 0;
  {
    std::shared_lock lock(mu_);
    gen = changeGen_;
  }
  logs_.flush();
  if (statePath_.empty()) return {};
  return waitPersisted(gen);
}

void TaskStore::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  (void)Flush();
  if (writer_.joinable()) {
    {
      std::lock_guard lock(wmu_);
      stopWriter_ = true;
    }
    writerCv_.notify_one();
    writer_.join();
  }
  logs_.close();
}

// --- state-file writer ---

void TaskStore::requestWrite(std::uint64_t gen, bool urgent) {
  if (statePath_.empty()) return;
  bool wake = false;
  {
    std::lock_guard lock(wmu_);
    // A writer that already knows of pending work needs no further nudge.
    wake = requested_ <= taken_;
    if (gen > requested_) requested_ = gen;
    if (urgent && !urgent_) {
      urgent_ = true;
      wake = true;
    }
  }
  if (wake) writerCv_.notify_one();
}

Result<> TaskStore::waitPersisted(std::uint64_t gen) {
  std::unique_lock lock(wmu_);
  if (completed_ < gen && !writerExited_) {
    bool wake = requested_ <= taken_ || !urgent_;
    if (gen > requested_) requested_ = gen;
    urgent_ = true;
    if (wake) writerCv_.notify_one();
    doneCv_.wait(lock, [&] { return completed_ >= gen || writerExited_; });
  }
  if (lastSuccess_ >= gen) return {};
  if (completed_ < gen) return fail("task store closed");
  return std::unexpected(lastError_);
}

Result<> TaskStore::persistState() const {
  if (statePath_.empty()) return {};
  std::lock_guard lock(wmu_);
  if (failing_) return std::unexpected(lastError_);
  return {};
}

std::uint64_t TaskStore::collectChanges() {
  std::vector<TaskStateDelta> deltas;
  std::uint64_t gen = 0;
  {
    std::unique_lock lock(mu_);
    gen = changeGen_;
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
  return gen;
}

void TaskStore::runWriter() {
  using Steady = std::chrono::steady_clock;
  Steady::time_point lastStart{};
  Steady::duration lastDuration{};
  Steady::time_point retryAt{};
  std::unique_lock lock(wmu_);
  for (;;) {
    auto haveWork = [&] { return requested_ > taken_ || stopWriter_; };
    bool retry = false;
    if (failing_) {
      retry = !writerCv_.wait_until(lock, retryAt, haveWork);
    } else {
      writerCv_.wait(lock, haveWork);
    }
    if (!retry && requested_ <= taken_) break;  // stopping, nothing left to write
    // Once stopping, one last write takes whatever is pending; publishers that go on
    // publishing cannot keep the writer alive.
    const bool last = stopWriter_;
    if (!stopWriter_ && !urgent_) {
      // Rest at least as long as the last write took, so that rewriting a large file keeps
      // the writer busy half the time at most and leaves the cores to the publishers.
      auto rest = std::max<Steady::duration>(options_.writeInterval, 2 * lastDuration);
      writerCv_.wait_until(lock, lastStart + rest, [&] { return urgent_ || stopWriter_; });
    }
    urgent_ = false;
    lock.unlock();

    lastStart = Steady::now();
    const std::uint64_t gen = collectChanges();
    {
      std::lock_guard guard(wmu_);
      taken_ = std::max(taken_, gen);
    }
    Result<> written = stateFile_->write();
    lastDuration = Steady::now() - lastStart;

    lock.lock();
    completed_ = std::max(completed_, gen);
    if (written) {
      lastSuccess_ = completed_;
      failing_ = false;
    } else {
      failing_ = true;
      lastError_ = written.error();
      retryAt = Steady::now() + options_.retryInterval;
    }
    doneCv_.notify_all();
    if (last) break;
  }
  writerExited_ = true;
  doneCv_.notify_all();
}

}  // namespace tarn::server
