#include "common/coalescing_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

using namespace tarn;
using namespace std::chrono_literals;

namespace {

// State owned by a test "store": a counter that changes, and the file it is written to.
// Writes can be held at the door or made to fail.
struct FakeFile {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t gen = 0;        // the owner's change generation
  std::uint64_t collected = 0;  // what the writer took
  std::uint64_t onDisk = 0;     // what the last successful write put down
  int writes = 0;               // attempts
  bool hold = false;
  bool entered = false;
  bool broken = false;

  std::uint64_t change() {
    std::lock_guard lock(mu);
    return ++gen;
  }
  std::uint64_t collect() {
    std::lock_guard lock(mu);
    collected = gen;
    return gen;
  }
  Result<> write() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    ++writes;
    cv.notify_all();
    if (broken) return fail("disk full");
    onDisk = collected;
    return {};
  }
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, pred);
  }
  void set(bool FakeFile::*flag, bool value) {
    std::lock_guard lock(mu);
    this->*flag = value;
    cv.notify_all();
  }
};

std::unique_ptr<CoalescingWriter> writerFor(FakeFile& f, std::chrono::milliseconds interval,
                                            std::chrono::milliseconds retry = 5ms) {
  return std::make_unique<CoalescingWriter>([&f] { return f.collect(); }, [&f] { return f.write(); },
                                            CoalescingWriterOptions{interval, retry, "test file"});
}

}  // namespace

TEST(CoalescingWriter, ChangesMadeDuringAWriteShareTheNextOne) {
  FakeFile f;
  auto writer = writerFor(f, 0ms);
  f.set(&FakeFile::hold, true);
  writer->request(f.change(), true);
  ASSERT_TRUE(f.waitFor([&] { return f.entered; }));

  // The first write is under way; a hundred more changes arrive meanwhile.
  std::uint64_t last = 0;
  for (int i = 0; i < 100; ++i) writer->request(last = f.change());
  auto waiter = std::async(std::launch::async, [&] { return writer->wait(last); });
  f.set(&FakeFile::hold, false);

  EXPECT_TRUE(waiter.get());
  std::lock_guard lock(f.mu);
  EXPECT_EQ(f.onDisk, last);
  EXPECT_EQ(f.writes, 2);
}

TEST(CoalescingWriter, FailedWritesAreRetriedAndReportedOncePerStreak) {
  std::mutex logMu;
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) {
    std::lock_guard lock(logMu);
    lines.emplace_back(line);
  });
  FakeFile f;
  f.broken = true;
  auto writer = writerFor(f, 0ms);

  const std::uint64_t gen = f.change();
  // A caller that only wants the outcome hears of the failure, once.
  std::promise<Result<>> firstOutcome;
  writer->whenDone(gen, [&](const Result<>& r) { firstOutcome.set_value(r); });
  auto heard = firstOutcome.get_future();
  ASSERT_EQ(heard.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(heard.get().error().message, "disk full");
  std::atomic<int> calls{0};
  Result<> outcome = fail("not called");
  writer->whenWritten(gen, [&](const Result<>& r) {
    outcome = r;
    ++calls;
  });
  auto r = writer->wait(gen);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "disk full");
  EXPECT_EQ(writer->health().error().message, "disk full");
  // It keeps trying without further requests; nothing is acknowledged meanwhile.
  ASSERT_TRUE(f.waitFor([&] { return f.writes >= 3; }));
  EXPECT_EQ(calls.load(), 0);

  f.set(&FakeFile::broken, false);
  ASSERT_TRUE(f.waitFor([&] { return f.onDisk == gen; }));
  writer->stop();  // the continuation has run once stop returns
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(outcome);
  EXPECT_TRUE(writer->health());
  EXPECT_TRUE(writer->wait(gen));
  Result<> late = fail("not called");
  writer->whenDone(gen, [&](const Result<>& r) { late = r; });  // known at once
  EXPECT_TRUE(late);

  setLogSink(nullptr);
  std::lock_guard lock(logMu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("test file: write failed, retrying: disk full"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("test file: written again"), std::string::npos) << lines[1];
}

TEST(CoalescingWriter, StopWritesWhatIsPendingAndAnswersTheRest) {
  FakeFile f;
  auto writer = writerFor(f, std::chrono::hours(1));
  writer->request(f.change(), true);
  ASSERT_TRUE(writer->wait(1));
  // Already written: the continuation runs at once, on this thread.
  bool inline_ = false;
  writer->whenWritten(1, [&](const Result<>& r) { inline_ = r.has_value(); });
  EXPECT_TRUE(inline_);

  // A change that would wait an hour for its turn is written by stop.
  writer->request(f.change());
  writer->stop();
  {
    std::lock_guard lock(f.mu);
    EXPECT_EQ(f.onDisk, 2u);
  }
  // After the end nothing more is written and nobody waits.
  const std::uint64_t late = f.change();
  writer->request(late, true);
  EXPECT_EQ(writer->wait(late).error().message, "test file: writer stopped");
  Result<> got;
  writer->whenWritten(late, [&](const Result<>& r) { got = r; });
  EXPECT_FALSE(got);
}

TEST(CoalescingWriter, ContinuationsStillWaitingWhenTheWriterStopsGetAnError) {
  FakeFile f;
  f.broken = true;
  auto writer = writerFor(f, 0ms, std::chrono::hours(1));
  const std::uint64_t gen = f.change();
  ASSERT_FALSE(writer->wait(gen));
  Result<> got;
  int calls = 0;
  writer->whenWritten(gen, [&](const Result<>& r) {
    got = r;
    ++calls;
  });
  writer->stop();
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "test file: writer stopped");
}

// Writing yields the CPU to the threads that serve connections when both want it.
TEST(CoalescingWriter, WritesRunBelowTheOwnersPriority) {
  errno = 0;
  const int owner = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  if (owner >= 19) GTEST_SKIP() << "this thread is already at the lowest priority";
  std::atomic<int> writerNice{owner};
  CoalescingWriter writer([] { return std::uint64_t{1}; },
                          [&] {
                            writerNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
                            return Result<>{};
                          });
  ASSERT_TRUE(writer.wait(1));
  EXPECT_GT(writerNice.load(), owner);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), owner);
}
