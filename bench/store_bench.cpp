// Task store: events published per second with 1 and with 1,000 stored tasks (200 retained
// events each, state file on disk), and how long a change takes to reach the state file
// under that load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/tasks/task_state_file.h"
#include "server/tasks/task_store.h"

namespace {

using namespace tarn;
using namespace tarn::server;
using Steady = std::chrono::steady_clock;

constexpr const char* kProbeTask = "00000000-probe";  // sorts first: its text leads the file

std::string taskId(int i) { return fmt::format("{:08x}-7c1e-4d2a-9b3f-{:012x}", i + 1, i + 1); }

Task makeTask(const std::string& id) {
  Task t;
  t.ID = id;
  t.HostID = "bench-host";
  t.AgentID = "agent-1";
  t.ProjectPath = "/Users/dev/projects/app";
  t.Action = "build_ios";
  t.Command = "xcodebuild -scheme App build";
  t.TimeoutSec = 1800;
  t.Status = "running";
  t.CreatedAt = nowUTC();
  t.UpdatedAt = t.CreatedAt;
  return t;
}

// A store loaded from a state file of `tasks` tasks with 200 retained events each.
struct StoreFixture {
  std::string dir;
  std::string statePath;
  std::unique_ptr<TaskStore> store;
  std::vector<std::string> ids;

  explicit StoreFixture(int tasks) {
    char tmpl[] = "/tmp/store-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    statePath = dir + "/state/tasks.json";

    TaskStateFile file(statePath);
    auto addTask = [&](const std::string& id, int events) {
      TaskStateDelta delta;
      delta.id = id;
      delta.taskChanged = true;
      delta.task = makeTask(id);
      if (events > 0) {
        delta.seq = events;
        delta.hasHistory = true;
        delta.appended = static_cast<std::uint64_t>(events);
        delta.retained = static_cast<std::size_t>(events);
        for (int s = 1; s <= events; ++s) {
          auto e = std::make_shared<TaskEvent>();
          e->Type = "task.log";
          e->TaskID = id;
          e->AgentID = "agent-1";
          e->Timestamp = nowUTC();
          e->Seq = s;
          e->Payload = json::object{{"line", fmt::format("[{}/200] Compiling Sources/Module{}.swift", s, s)},
                                    {"projectPath", "/Users/dev/projects/app"}};
          delta.newEvents.push_back(std::move(e));
        }
      }
      file.apply(std::move(delta));
    };
    for (int i = 0; i < tasks; ++i) {
      ids.push_back(taskId(i));
      addTask(ids.back(), TaskStore::kEventLimit);
    }
    addTask(kProbeTask, 0);
    if (auto r = file.fold(); !r) std::abort();

    TaskStoreOptions options;
    options.logRoot = dir + "/logs";
    auto opened = TaskStore::NewPersistentTaskStore(statePath, options);
    if (!opened) {
      fmt::print(stderr, "cannot open the bench store: {}\n", opened.error().message);
      std::abort();
    }
    store = std::move(*opened);
  }
  ~StoreFixture() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

StoreFixture& fixture(int tasks) {
  static std::map<int, std::unique_ptr<StoreFixture>> fixtures;
  auto& f = fixtures[tasks];
  if (!f) f = std::make_unique<StoreFixture>(tasks);
  return *f;
}

// Changes the probe task every few milliseconds; each probe's delay is the time until the
// store reports it durable (in the journal or the state file). The probe does not hurry
// the writer, so it sees the delay publishers get.
class PersistProbe {
 public:
  explicit PersistProbe(TaskStore& store) : store_(store) {
    prober_ = std::thread([this] { probe(); });
  }
  ~PersistProbe() { stop(); }

  void stop() {
    if (stopped_.exchange(true)) return;
    prober_.join();
    // The last probes are counted as the writer takes them in its own time, before Flush
    // rewrites the whole file; their continuations touch this object, so it waits for them.
    {
      std::unique_lock lock(mu_);
      counted_.wait_for(lock, std::chrono::seconds(60), [&] { return outstanding_ == 0; });
    }
    (void)store_.Flush();
  }
  double worstMs() const { return worst_.count() / 1e6; }
  double meanMs() const { return measured_ ? total_.count() / 1e6 / measured_ : 0; }
  int measured() const { return measured_; }

 private:
  void probe() {
    for (int n = 0; !stopped_; ++n) {
      const auto sent = Steady::now();
      (void)store_.SetCommentary(kProbeTask, fmt::format("probe-{}", n));
      {
        std::lock_guard lock(mu_);
        ++outstanding_;
      }
      store_.AfterPersisted([this, sent](const Result<>& r) {
        auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - sent);
        std::lock_guard lock(mu_);
        if (r) {
          worst_ = std::max(worst_, delay);
          total_ += delay;
          ++measured_;
        }
        if (--outstanding_ == 0) counted_.notify_all();
      }, /*urgent=*/false);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  TaskStore& store_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable counted_;
  int outstanding_ = 0;  // probes whose continuation has not run yet
  std::chrono::nanoseconds worst_{0};
  std::chrono::nanoseconds total_{0};
  int measured_ = 0;
  std::thread prober_;
};

// Arguments: stored tasks, how many of them receive the events (round robin).
void BM_PublishLog(benchmark::State& state) {
  const int stored = static_cast<int>(state.range(0));
  const int active = static_cast<int>(state.range(1));
  StoreFixture& f = fixture(stored);
  TaskStore& store = *f.store;
  std::unique_ptr<PersistProbe> probe;
  if (stored >= 1000) probe = std::make_unique<PersistProbe>(store);

  const std::string line = "[ 42%] Building CXX object src/CMakeFiles/app.dir/module.cpp.o";
  int next = 0;
  for (auto _ : state) {
    store.PublishLog(f.ids[static_cast<std::size_t>(next)], "agent-1", line);
    if (++next == active) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
  if (probe) {
    probe->stop();
    state.counters["worst_persist_delay_ms"] = probe->worstMs();
    state.counters["mean_persist_delay_ms"] = probe->meanMs();
    state.counters["probes"] = probe->measured();
  } else {
    (void)store.Flush();
  }
}

BENCHMARK(BM_PublishLog)
    ->ArgNames({"stored", "active"})
    ->Args({1, 1})
    ->Args({1000, 1})
    ->Args({1000, 1000})
    ->MinTime(3.0)
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
