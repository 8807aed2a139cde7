#include "agent/base/agent_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class OstrelLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/state/ostrel/Ostrel.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  OstrelLog makeLog() {
    return OstrelLog(path_, [this](std::string_view line) {
      std::lock_guard lock(echoMu_);
      echoed_.emplace_back(line);
    });
  }

  std::string dir_;
  std::string path_;
  std::mutex echoMu_;
  std::vector<std::string> echoed_;
};

const std::string kTime = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))";

TEST_F(OstrelLogTest, WritesTimedLinesMakesItsFolderAndEchoesThem) {
  auto log = makeLog();
  log.write("first");
  log.diag("connected");
  log.write("bad \xff byte");  // not UTF-8: skipped everywhere
  log.write("two\nlines");

  auto lines = fileLines(path_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].ends_with("] two\\nlines")) << lines[2];
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\[" + kTime + "\\] first"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("\\[" + kTime + "\\] AgentRuntime: connected"))) << lines[1];

  // A runtime line is echoed once, in its own form, not a second time as an Ostrel line.
  ASSERT_EQ(echoed_.size(), 3u);
  EXPECT_EQ(echoed_[0], "[Ostrel] first\n");
  EXPECT_TRUE(std::regex_match(echoed_[1], std::regex("\\[TarnwickMacAgent\\]\\[" + kTime + "\\] connected\n")))
      << echoed_[1];
  EXPECT_EQ(echoed_[2], "[Ostrel] two\\nlines\n");
}

// The log holds prompts and commands: the owner's only, also a file an older agent made
// readable for everyone.
TEST_F(OstrelLogTest, TheLogFileIsTheOwnersOnly) {
  auto log = makeLog();
  log.write("first");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  log.write("second");
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fileLines(path_).size(), 2u);
}

TEST_F(OstrelLogTest, AFileThatCannotBeWrittenOnlyLosesTheFileLine) {
  ASSERT_TRUE(std::ofstream(dir_ + "/plain-file").good());
  OstrelLog log(dir_ + "/plain-file/ostrel/Ostrel.log", [this](std::string_view line) { echoed_.emplace_back(line); });
  log.write("still printed");
  EXPECT_EQ(echoed_, std::vector<std::string>{"[Ostrel] still printed\n"});
}

TEST_F(OstrelLogTest, ConcurrentWritersLeaveOnlyWholeLines) {
  auto log = makeLog();
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        // Long enough that a torn write would show.
        log.write("writer " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(500, 'a' + t));
      }
    });
  }
  for (auto& th : threads) th.join();

  auto lines = fileLines(path_);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::map<std::string, int> seen;
  const std::regex shape("\\[" + kTime + "\\] (writer (\\d) line \\d+) ([a-h]{500})");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    EXPECT_EQ(m[4].str(), std::string(500, static_cast<char>('a' + std::stoi(m[3].str()))));
    ++seen[m[2].str()];
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(echoed_.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST(OstrelLogPath, FollowsTheStateFolderAndIgnoresARelativeOne) {
  struct Case {
    std::optional<std::string> state;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{{"/var/st", "/var/st/ostrel/Ostrel.log"},
                                         {"rel/st", "/home/u/.local/state/ostrel/Ostrel.log"},
                                         {"", "/home/u/.local/state/ostrel/Ostrel.log"},
                                         {std::nullopt, "/home/u/.local/state/ostrel/Ostrel.log"}}) {
    auto path = OstrelLog::defaultPath([&](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return std::string("/home/u");
      if (name == "XDG_STATE_HOME") return c.state;
      return std::nullopt;
    });
    EXPECT_EQ(path, c.expected) << c.state.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tarn::agent
