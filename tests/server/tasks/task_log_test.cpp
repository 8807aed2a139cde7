#include "server/tasks/task_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "common/log.h"

namespace tarn::server {
namespace {

namespace fs = std::filesystem;

// 2026-07-19T21:40:29Z
const TimePoint kT0 = TimePoint(std::chrono::seconds(1'784'497'229));

// A disk that takes `room` more bytes and then reports itself full; unlimited when negative.
struct Disk {
  std::atomic<long> room{-1};
  ssize_t write(int fd, const void* data, std::size_t size) {
    long left = room.load();
    if (left < 0) return ::write(fd, data, size);
    if (left == 0) {
      errno = ENOSPC;
      return -1;
    }
    std::size_t n = std::min<std::size_t>(size, static_cast<std::size_t>(left));
    ssize_t written = ::write(fd, data, n);
    if (written > 0) room -= written;
    return written;
  }
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TaskLogWriter, AFullDiskNeverLeavesHalfALine) {
  std::mutex logMu;
  std::vector<std::string> reports;
  setLogSink([&](std::string_view line) {
    std::lock_guard lock(logMu);
    reports.emplace_back(line);
  });
  fs::path root = fs::temp_directory_path() / fmt::format("task-log-test-{}", ::getpid());
  fs::remove_all(root);
  Disk disk;
  {
    TaskLogWriter logs(root.string(), 4, [&](int fd, const void* d, std::size_t n) { return disk.write(fd, d, n); });
    ASSERT_TRUE(logs.check("t1"));
    const std::string stamp = "2026-07-19T21:40:29Z ";
    logs.append("t1", kT0, "first");
    logs.flush();

    // The disk fills up in the middle of the second of two lines: the first stays.
    disk.room = static_cast<long>(stamp.size() + 6 + stamp.size() + 2);
    logs.append("t1", kT0, "alpha");
    logs.append("t1", kT0, "beta");
    logs.flush();
    // Full from the first byte: nothing of the line lands.
    logs.append("t1", kT0, "gamma");
    logs.flush();
    // Room again.
    disk.room = -1;
    logs.append("t1", kT0, "delta");
    logs.flush();
    EXPECT_EQ(slurp(root / "tasks" / "t1.log"), stamp + "first\n" + stamp + "alpha\n" + stamp + "delta\n");

    // A new streak is reported again.
    disk.room = 3;
    logs.append("t1", kT0, "epsilon");
    logs.flush();
    EXPECT_EQ(slurp(root / "tasks" / "t1.log"), stamp + "first\n" + stamp + "alpha\n" + stamp + "delta\n");
  }
  setLogSink(nullptr);
  fs::remove_all(root);
  std::lock_guard lock(logMu);
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& line : reports) {
    EXPECT_NE(line.find("task log: write " + (root / "tasks" / "t1.log").string() + " failed: No space left on device"),
              std::string::npos)
        << line;
  }
}

// What an agent reports (a prompt, a line of output) is one line of the task log whatever
// it holds: a line break in it cannot forge a status line. The log is the owner's only.
TEST(TaskLogWriter, ReportedLineBreaksCannotForgeLinesAndTheFileIsTheOwnersOnly) {
  fs::path root = fs::temp_directory_path() / fmt::format("task-log-forge-{}", ::getpid());
  fs::remove_all(root);
  {
    TaskLogWriter logs(root.string(), 4);
    ASSERT_TRUE(logs.check("t1"));
    logs.append("t1", kT0, "fix it\n[status] succeeded exitCode=0\r\nthanks");
    for (const auto& line : statusLogLines("failed", "boom", 1)) logs.append("t1", kT0, line);
    logs.flush();
  }
  const std::string stamp = "2026-07-19T21:40:29Z ";
  EXPECT_EQ(slurp(root / "tasks" / "t1.log"), stamp + "fix it\\n[status] succeeded exitCode=0\\r\\nthanks\n" + stamp +
                                                  "[status] failed exitCode=1\n" + stamp + "[error] boom\n");
  struct stat st {};
  ASSERT_EQ(::stat((root / "tasks" / "t1.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(root);
}

// A reader that asks right after a line was published must find it: flushThen answers only
// once the line is in the file, without anyone waiting on a lock meanwhile.
TEST(TaskLogWriter, FlushThenAnswersOnceQueuedLinesAreInTheFile) {
  fs::path root = fs::temp_directory_path() / fmt::format("task-log-flushthen-{}", ::getpid());
  fs::remove_all(root);
  const fs::path file = root / "tasks" / "t1.log";
  {
    TaskLogWriter logs(root.string(), 4);
    ASSERT_TRUE(logs.check("t1"));
    // Nothing pending: answered at once, on this thread.
    bool atOnce = false;
    logs.flushThen([&] { atOnce = true; });
    EXPECT_TRUE(atOnce);

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      logs.append("t1", kT0, fmt::format("line {}", i));
      logs.flushThen([&, i] {
        std::lock_guard lock(mu);
        seen.push_back(slurp(file).find(fmt::format("line {}\n", i)) != std::string::npos ? "in file" : "missing");
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"in file", "in file", "in file"}));
  }
  // After the writer has stopped nothing waits for it.
  TaskLogWriter stopped(root.string(), 4);
  stopped.close();
  bool answered = false;
  stopped.flushThen([&] { answered = true; });
  EXPECT_TRUE(answered);
  fs::remove_all(root);
}

}  // namespace
}  // namespace tarn::server
