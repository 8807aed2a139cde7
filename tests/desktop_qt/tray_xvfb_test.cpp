// The tray app as a user meets it: a real X server (Xvfb) with a real tray host (trayer),
// the real agent and coordinator. The icon docks, the onboarding panel appears on the first
// start only, and a screenshot of the screen decodes to the pairing payload.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/agent_log.h"
#include "agent/base/settings_store.h"
#include "agent/desktop/pairing.h"
#include "common/files.h"
#include "desktop_qt/zbar.h"

extern char** environ;

namespace tarn::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process with its output in a file; ended (TERM, then KILL) when dropped.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const fs::path& output,
        int extraFd = -1) {
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (extraFd >= 0) posix_spawn_file_actions_adddup2(&actions, extraFd, extraFd);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  bool started() const { return pid_ > 0; }
  // The exit status once it has ended by itself within `limit`.
  std::optional<int> waitExit(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  // TERM, up to 10 s, then KILL; the exit status.
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

std::string capture(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool have(const char* program) { return ::access(program, X_OK) == 0; }

class TrayOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/usr/bin/Xvfb", "/usr/bin/trayer", "/usr/bin/xwininfo", "/usr/bin/xwd", "/usr/bin/zbarimg"}) {
      if (!have(p)) GTEST_SKIP() << p << " is not installed (scripts/bootstrap installs it)";
    }
    dir_ = fs::temp_directory_path() / ("tarn-xvfb-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Xvfb picks a free display and writes its number to the descriptor it is given.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, dir_ / "xvfb.log", fds[1]);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display_ = ":" + number;
    trayer_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                 "--height", "32", "--SetDockType", "true"},
        std::map<std::string, std::string>{{"DISPLAY", display_}, {"PATH", "/usr/bin:/bin"}}, dir_ / "trayer.log");
    ASSERT_TRUE(waitFor([&] { return tree().find("(\"panel\" \"trayer\")") != std::string::npos; }, 20s))
        << "trayer did not come up";
  }
  void TearDown() override {
    agent_.reset();
    trayer_.reset();
    xvfb_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  std::string tree() { return capture("/usr/bin/xwininfo -root -tree -display " + display_ + " 2>/dev/null"); }

  std::map<std::string, std::string> agentEnvironment() {
    return {{"HOME", (dir_ / "home").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_STATE_HOME", (dir_ / "state").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
            {"DISPLAY", display_},
            {"TARNWICK_SERVER_PATH", TARN_SERVER_BIN},
            // No bus: the tray is the X one, sleep watching and inhibitors say they are unavailable.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()}};
  }
  std::string settingsPath() { return (dir_ / "config" / "ostrel" / "settings.json").string(); }
  std::string logText() {
    auto t = readFile((dir_ / "state" / "ostrel" / "Ostrel.log").string());
    return t ? *t : std::string();
  }
  void startAgent() {
    agent_ = std::make_unique<Child>(std::vector<std::string>{TARN_AGENT_BIN}, agentEnvironment(), dir_ / "agent.out");
    ASSERT_TRUE(agent_->started());
  }

  fs::path dir_;
  std::string display_;
  std::unique_ptr<Child> xvfb_, trayer_, agent_;
};

TEST_F(TrayOnXvfb, IconDocksOnboardingShowsOnceAndItsCodeScans) {
  // A port of our own, so that a coordinator on 8080 elsewhere is no matter.
  fs::create_directories(fs::path(settingsPath()).parent_path());
  const std::string token = "5d1f0e3c9a7b2d4f6e8a0c1b3d5f7a9e2c4b6d8f0a1e3c5b7d9f2a4c6e8b0d1f";
  {
    auto store = SettingsStore::open(settingsPath());
    store->set("token", token);
    store->set("agentId", "xvfb-agent");
    store->setInteger("serverPort", 18000 + ::getpid() % 1000);
    ASSERT_TRUE(store->synchronize());
  }

  startAgent();
  ASSERT_TRUE(waitFor([&] { return logText().find("Status item shown in the system tray") != std::string::npos; }, 30s))
      << logText();
  // Docked: the panel holds a window besides its own.
  ASSERT_TRUE(waitFor(
      [&] {
        std::string t = tree();
        auto at = t.find("(\"panel\" \"trayer\")");
        return at != std::string::npos && t.find("TarnwickMacAgent", at) != std::string::npos;
      },
      30s))
      << tree();
  ASSERT_TRUE(waitFor([&] { return tree().find("\"Ostrel Pairing\"") != std::string::npos; }, 30s)) << tree();
  ASSERT_NE(logText().find("Onboarding panel scheduled"), std::string::npos);

  // What the panel should carry, from the same settings and machine.
  auto store = SettingsStore::open(settingsPath());
  EnvironmentMap env = agentEnvironment();
  OstrelLog quiet((dir_ / "test.log").string(), [](std::string_view) {});
  auto payload = currentPairingPayload(*store, env, quiet);
  if (!payload) GTEST_SKIP() << "this machine has no LAN IPv4 address, so the panel shows no code";
  std::string expected = encodePairingPayload(*payload);
  EXPECT_NE(expected.find(token), std::string::npos);

  std::string shot = (dir_ / "screen.xwd").string();
  std::string decoded;
  ASSERT_TRUE(waitFor(
      [&] {
        capture("/usr/bin/xwd -root -silent -display " + display_ + " -out " + shot);
        decoded = zbarDecode("xwd:" + shot);
        return decoded == expected;
      },
      30s))
      << "decoded: " << decoded << "\nexpected: " << expected;
  EXPECT_EQ(store->integer("didShowOnboardingVersion"), 1);

  // The second start does not show it again.
  int status = agent_->stop();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  ASSERT_TRUE(waitFor([&] { return tree().find("\"Ostrel Pairing\"") == std::string::npos; }, 30s));
  std::size_t before = logText().size();
  startAgent();
  // Launching decides about the panel at once, one way or the other.
  ASSERT_TRUE(waitFor([&] { return logText().find("Onboarding ", before) != std::string::npos; }, 30s));
  std::string second = logText().substr(before);
  EXPECT_NE(second.find("Onboarding already shown"), std::string::npos) << second;
  EXPECT_EQ(second.find("Onboarding panel scheduled"), std::string::npos);
}

TEST(DesktopWithoutDisplay, EndsWithStatusTwoAndSaysWhatToDo) {
  fs::path dir = fs::temp_directory_path() / ("tarn-nodisplay-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Child agent({TARN_AGENT_BIN},
              {{"HOME", dir.string()}, {"XDG_CONFIG_HOME", (dir / "config").string()},
               {"XDG_STATE_HOME", (dir / "state").string()}, {"PATH", "/usr/bin:/bin"}},
              dir / "out");
  auto status = agent.waitExit(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status;
  auto out = readFile((dir / "out").string());
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("TARNWICK_HEADLESS=1"), std::string::npos) << *out;
  EXPECT_EQ(std::count(out->begin(), out->end(), '\n'), 1) << *out;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarn::agent
