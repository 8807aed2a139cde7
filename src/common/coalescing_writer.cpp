#include "common/coalescing_writer.h"

#include <algorithm>
#include <vector>

#include "common/log.h"
#include "common/thread_priority.h"

namespace tarn {

CoalescingWriter::CoalescingWriter(Collect collect, Write write, CoalescingWriterOptions options)
    : collect_(std::move(collect)), write_(std::move(write)), options_(std::move(options)) {
  thread_ = std::thread([this] {
    lowerThreadPriority();
    run();
  });
}

CoalescingWriter::~CoalescingWriter() { stop(); }

void CoalescingWriter::request(std::uint64_t gen, bool urgent) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    // A writer that already knows of pending work needs no further nudge.
    wake = requested_ <= taken_;
    if (gen > requested_) requested_ = gen;
    if (urgent && !urgent_) {
      urgent_ = true;
      wake = true;
    }
  }
  if (wake) workCv_.notify_one();
}

void CoalescingWriter::awaitLocked(std::unique_lock<std::mutex>& lock, std::uint64_t gen) {
  if (completed_ >= gen || exited_) return;
  if (gen > requested_) requested_ = gen;
  urgent_ = true;
  workCv_.notify_one();
  doneCv_.wait(lock, [&] { return completed_ >= gen || exited_; });
}

Result<> CoalescingWriter::wait(std::uint64_t gen) {
  if (onWriterThread()) return fail(options_.what + ": wait on the writer thread");
  std::unique_lock lock(mu_);
  awaitLocked(lock, gen);
  if (lastSuccess_ >= gen) return {};
  if (completed_ < gen) return fail(options_.what + ": writer stopped");
  return std::unexpected(lastError_);
}

void CoalescingWriter::settle(std::uint64_t gen) {
  if (onWriterThread()) return;
  std::unique_lock lock(mu_);
  awaitLocked(lock, gen);
}

void CoalescingWriter::whenWritten(std::uint64_t gen, Done done, bool urgent) {
  Result<> now;
  {
    std::lock_guard lock(mu_);
    if (lastSuccess_ < gen) {
      if (!exited_) {
        continuations_.emplace(gen, std::move(done));
        if (gen > requested_) requested_ = gen;
        if (urgent) urgent_ = true;
        workCv_.notify_one();
        return;
      }
      now = fail(options_.what + ": writer stopped");
    }
  }
  done(now);
}

void CoalescingWriter::whenDone(std::uint64_t gen, Done done) {
  Result<> now;
  {
    std::lock_guard lock(mu_);
    if (lastSuccess_ < gen) {
      if (completed_ >= gen) {
        now = std::unexpected(lastError_);
      } else if (exited_) {
        now = fail(options_.what + ": writer stopped");
      } else {
        outcomes_.emplace(gen, std::move(done));
        if (gen > requested_) requested_ = gen;
        urgent_ = true;
        workCv_.notify_one();
        return;
      }
    }
  }
  done(now);
}

Result<> CoalescingWriter::health() const {
  std::lock_guard lock(mu_);
  if (failing_) return std::unexpected(lastError_);
  return {};
}

bool CoalescingWriter::failing() const {
  std::lock_guard lock(mu_);
  return failing_;
}

bool CoalescingWriter::onWriterThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void CoalescingWriter::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  workCv_.notify_one();
  if (!thread_.joinable()) return;
  // A continuation that stops its own writer lets the thread end by itself.
  if (onWriterThread()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void CoalescingWriter::run() {
  using Steady = std::chrono::steady_clock;
  Steady::time_point lastStart{};
  Steady::duration lastDuration{};
  Steady::time_point retryAt{};
  std::vector<Done> ready;
  std::vector<Done> answered;
  std::unique_lock lock(mu_);
  for (;;) {
    auto haveWork = [&] { return requested_ > taken_ || stop_; };
    bool retry = false;
    if (failing_) {
      retry = !workCv_.wait_until(lock, retryAt, haveWork);
    } else {
      workCv_.wait(lock, haveWork);
    }
    if (!retry && requested_ <= taken_ && !(stop_ && failing_)) break;  // nothing left to write
    // Once stopping, one last write takes whatever is pending; owners that go on changing
    // things cannot keep the writer alive.
    const bool last = stop_;
    if (!stop_ && !urgent_) {
      // Rest at least as long as the last write took, so that rewriting a large file keeps
      // the writer busy half the time at most.
      auto rest = std::max<Steady::duration>(options_.interval, 2 * lastDuration);
      workCv_.wait_until(lock, lastStart + rest, [&] { return urgent_ || stop_; });
    }
    urgent_ = false;
    lock.unlock();

    lastStart = Steady::now();
    const std::uint64_t gen = collect_();
    lock.lock();
    taken_ = std::max(taken_, gen);
    lock.unlock();
    Result<> written = write_();
    lastDuration = Steady::now() - lastStart;

    lock.lock();
    completed_ = std::max(completed_, gen);
    if (written) {
      if (failing_) logf("{}: written again", options_.what);
      lastSuccess_ = completed_;
      failing_ = false;
      auto end = continuations_.upper_bound(lastSuccess_);
      for (auto it = continuations_.begin(); it != end; ++it) ready.push_back(std::move(it->second));
      continuations_.erase(continuations_.begin(), end);
    } else {
      if (!failing_) logf("{}: write failed, retrying: {}", options_.what, written.error().message);
      failing_ = true;
      lastError_ = written.error();
      retryAt = Steady::now() + options_.retryInterval;
    }
    auto covered = outcomes_.upper_bound(completed_);
    for (auto it = outcomes_.begin(); it != covered; ++it) answered.push_back(std::move(it->second));
    outcomes_.erase(outcomes_.begin(), covered);
    doneCv_.notify_all();
    if (!ready.empty() || !answered.empty()) {
      lock.unlock();
      for (Done& done : ready) done(Result<>{});
      ready.clear();
      for (Done& done : answered) done(written);
      answered.clear();
      lock.lock();
    }
    if (last) break;
  }
  exited_ = true;
  std::multimap<std::uint64_t, Done> orphans;
  orphans.swap(continuations_);
  orphans.merge(outcomes_);
  doneCv_.notify_all();
  lock.unlock();
  const Result<> stopped = fail(options_.what + ": writer stopped");
  for (auto& [gen, done] : orphans) done(stopped);
}

}  // namespace tarn
