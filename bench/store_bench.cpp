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
      file.seed(std::move(delta));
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

// Changes the probe task every few milliseconds and watches the state file being replaced
// (inotify); each probe's delay is the time until the first file that carries it.
class PersistProbe {
 public:
  PersistProbe(TaskStore& store, const std::string& statePath)
      : store_(store), path_(statePath) {
    namespace fs = std::filesystem;
    dirName_ = fs::path(path_).parent_path().string();
    fileName_ = fs::path(path_).filename().string();
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(inotify_, dirName_.c_str(), IN_MOVED_TO);
    watcher_ = std::thread([this] { watch(); });
    prober_ = std::thread([this] { probe(); });
  }
  ~PersistProbe() { stop(); }

  void stop() {
    if (stopped_.exchange(true)) return;
    prober_.join();
    (void)store_.Flush();  // every probe is now on disk
    done_ = true;
    watcher_.join();
    ::close(inotify_);
  }
  double worstMs() const { return worst_.count() / 1e6; }
  double meanMs() const { return measured_ ? total_.count() / 1e6 / measured_ : 0; }
  int measured() const { return measured_; }
  int replacements() const { return replacements_; }

 private:
  void probe() {
    while (!stopped_) {
      {
        std::lock_guard lock(mu_);
        sent_.push_back(Steady::now());
      }
      (void)store_.SetCommentary(kProbeTask, fmt::format("probe-{}", sent_.size() - 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The newest probe number in the file's first bytes, or -1.
  long newestOnDisk() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[8192];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    ::close(fd);
    if (n <= 0) return -1;
    std::string_view head(buf, static_cast<std::size_t>(n));
    auto at = head.find("\"probe-");
    if (at == std::string_view::npos) return -1;
    return std::strtol(head.data() + at + 7, nullptr, 10);
  }

  void watch() {
    alignas(inotify_event) char events[4096];
    for (;;) {
      pollfd p{inotify_, POLLIN, 0};
      ::poll(&p, 1, 20);
      bool replaced = false;
      for (;;) {
        ssize_t n = ::read(inotify_, events, sizeof events);
        if (n <= 0) break;
        for (char* at = events; at < events + n;) {
          auto* e = reinterpret_cast<inotify_event*>(at);
          if (e->len > 0 && fileName_ == e->name) replaced = true;
          at += sizeof(inotify_event) + e->len;
        }
      }
      if (replaced) {
        ++replacements_;
        const auto seenAt = Steady::now();
        long newest = newestOnDisk();
        std::lock_guard lock(mu_);
        for (; newest >= 0 && next_ <= newest && next_ < static_cast<long>(sent_.size()); ++next_) {
          auto delay = seenAt - sent_[static_cast<std::size_t>(next_)];
          worst_ = std::max(worst_, std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
          total_ += delay;
          ++measured_;
        }
      }
      if (done_ && !replaced) return;
    }
  }

  TaskStore& store_;
  std::string path_, dirName_, fileName_;
  int inotify_ = -1;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<Steady::time_point> sent_;
  long next_ = 0;
  std::chrono::nanoseconds worst_{0};
  std::chrono::nanoseconds total_{0};
  int measured_ = 0;
  int replacements_ = 0;
  std::thread watcher_, prober_;
};

// Arguments: stored tasks, how many of them receive the events (round robin).
void BM_PublishLog(benchmark::State& state) {
  const int stored = static_cast<int>(state.range(0));
  const int active = static_cast<int>(state.range(1));
  StoreFixture& f = fixture(stored);
  TaskStore& store = *f.store;
  std::unique_ptr<PersistProbe> probe;
  if (stored >= 1000) probe = std::make_unique<PersistProbe>(store, f.statePath);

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
    state.counters["state_writes"] = probe->replacements();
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
