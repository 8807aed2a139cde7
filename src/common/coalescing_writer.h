#pragma once
// Keeps a file up to date with in-memory state from one background thread.
//
// The owner counts its changes in generations (under its own lock) and asks for a
// generation to be written. The thread collects what changed and writes it, at most once
// per interval, so a burst of changes shares one write. A failed write is tried again
// later, changes or not; since every write is a whole snapshot, the next success heals all
// that failed before. A caller that acts on the outcome waits for its own generation, or
// hands over a continuation that runs once its generation is on disk.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"

namespace tarn {

struct CoalescingWriterOptions {
  // Least time between the starts of two writes; a write that took longer stretches the gap
  // to twice its duration. Urgent requests do not wait for it.
  std::chrono::milliseconds interval{20};
  // After a failed write the file is tried again this much later.
  std::chrono::milliseconds retryInterval{1000};
  // Names the file in the log line that reports a failure streak.
  std::string what = "state file";
};

class CoalescingWriter {
 public:
  // Both run on the writer thread, one after the other. `collect` copies out what changed
  // and returns the newest generation it holds; `write` puts the collected state on disk.
  using Collect = std::function<std::uint64_t()>;
  using Write = std::function<Result<>()>;
  using Done = std::function<void(const Result<>&)>;

  CoalescingWriter(Collect collect, Write write, CoalescingWriterOptions options = {});
  ~CoalescingWriter();
  CoalescingWriter(const CoalescingWriter&) = delete;
  CoalescingWriter& operator=(const CoalescingWriter&) = delete;

  // Generation `gen` wants writing; urgent skips the rest between writes.
  void request(std::uint64_t gen, bool urgent = false);
  // Asks urgently and returns once a write that covers `gen` has finished: its error if it
  // failed, an error too when the writer stopped first or when called on the writer thread.
  [[nodiscard]] Result<> wait(std::uint64_t gen);
  // The same wait for callers that go on whatever the outcome.
  void settle(std::uint64_t gen);
  // Runs `done` once a write that covers `gen` has succeeded (at once, on the calling
  // thread, when one already has); otherwise on the writer thread after that write, with no
  // lock held. When the writer stops first, `done` gets an error. Not urgent: the write
  // comes in its own time.
  void whenWritten(std::uint64_t gen, Done done, bool urgent = true);
  // The waiting-free form of wait(): runs `done` with the outcome of the first write that
  // covers `gen` (at once when that is known), otherwise on the writer thread after it.
  void whenDone(std::uint64_t gen, Done done);

  // The last write's error while writes are failing.
  [[nodiscard]] Result<> health() const;
  bool failing() const;
  bool onWriterThread() const;

  // Writes what is pending one last time and ends the thread. Later requests are ignored and
  // later waits return at once.
  void stop();

 private:
  void run();
  void awaitLocked(std::unique_lock<std::mutex>& lock, std::uint64_t gen);

  const Collect collect_;
  const Write write_;
  const CoalescingWriterOptions options_;

  mutable std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable doneCv_;
  std::uint64_t requested_ = 0;    // newest generation asked to be written
  std::uint64_t taken_ = 0;        // newest generation collected
  std::uint64_t completed_ = 0;    // newest generation whose write attempt finished
  std::uint64_t lastSuccess_ = 0;  // newest generation written successfully
  bool urgent_ = false;
  bool failing_ = false;
  Error lastError_;
  bool stop_ = false;
  bool exited_ = false;
  std::multimap<std::uint64_t, Done> continuations_;  // whenWritten
  std::multimap<std::uint64_t, Done> outcomes_;       // whenDone
  std::thread thread_;
};

}  // namespace tarn
