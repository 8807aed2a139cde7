#pragma once
// Runs the real power daemon for a test: a private system bus with python-dbusmock's logind
// on it, a folder of fake power-supply and thermal readings, the daemon binary with its
// socket in a temporary folder, and a plain blocking client of its line protocol.
// Shared by the daemon's tests and the agent's client tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarn::testing {

using namespace std::chrono_literals;

inline std::string makeTempDir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

// Reads a line from `fd` into `line` (without its newline); false at end, error or time-out.
inline bool readLineFrom(int fd, std::string& pending, std::string& line, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto nl = pending.find('\n');
    if (nl != std::string::npos) {
      line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, n);
  }
}

// python-dbusmock's logind on a private system bus. The helper prints the bus address once
// logind answers and tears both down when its standard input closes; it exits with 77 when
// dbusmock or dbus-daemon is not installed. While it lives, DBUS_SYSTEM_BUS_ADDRESS points
// at it (in this process and so in the daemons it starts).
class LogindMock {
 public:
  static constexpr const char* kScript = R"PY(
import os, shutil, subprocess, sys
try:
    from dbusmock import DBusTestCase
except ImportError:
    sys.exit(77)
if not shutil.which('dbus-daemon'):
    sys.exit(77)
DBusTestCase.start_system_bus()
try:
    server, _ = DBusTestCase.spawn_server_template('logind', {}, stdout=subprocess.DEVNULL)
    print(os.environ['DBUS_SYSTEM_BUS_ADDRESS'], flush=True)
    sys.stdin.read()
    server.terminate()
    server.wait()
finally:
    DBusTestCase.stop_dbus(DBusTestCase.system_bus_pid)
)PY";

  enum class Started { ok, missing, failed };

  Started start() {
    if (const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return Started::failed;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string script = kScript;
    char python[] = "/usr/bin/python3", dashC[] = "-c";
    char* argv[] = {python, dashC, script.data(), nullptr};
    int rc = posix_spawn(&pid_, python, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toHelper_ = in[1];
    fromHelper_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      return Started::missing;
    }
    std::string pending, address;
    if (!readLineFrom(fromHelper_, pending, address, 30s)) {
      close(toHelper_);
      toHelper_ = -1;
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return WIFEXITED(status) && WEXITSTATUS(status) == 77 ? Started::missing : Started::failed;
    }
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    return Started::ok;
  }

  ~LogindMock() {
    if (toHelper_ >= 0) close(toHelper_);
    if (fromHelper_ >= 0) close(fromHelper_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (saved_) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // Block inhibitors of the lid switch that logind lists for `who`; -1 when it cannot be asked.
  static int lidInhibitors(std::string_view who = "OstrelPowerDaemon") {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return -1;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int count = -1;
    if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "ListInhibitors", &error, &reply, "") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
      count = 0;
      const char *what, *by, *why, *mode;
      uint32_t uid, pid;
      while (sd_bus_message_read(reply, "(ssssuu)", &what, &by, &why, &mode, &uid, &pid) > 0) {
        if (std::string_view(what) == "sleep:handle-lid-switch" && by == who && std::string_view(mode) == "block") {
          ++count;
        }
      }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return count;
  }

  // logind notices a closed descriptor on its own time.
  static bool waitForLidInhibitors(int expected) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (lidInhibitors() != expected) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int toHelper_ = -1;
  int fromHelper_ = -1;
  std::optional<std::string> saved_;
};

// A power-supply folder with one mains adapter and one battery, and a thermal folder with
// one zone whose critical trip point is at 100 °C.
class PowerFolder {
 public:
  explicit PowerFolder(const std::string& root) : root_(root) {
    namespace fs = std::filesystem;
    fs::create_directories(supply() + "/AC");
    fs::create_directories(supply() + "/BAT0");
    fs::create_directories(thermal() + "/thermal_zone0");
    put(supply() + "/AC/type", "Mains");
    put(supply() + "/BAT0/type", "Battery");
    put(supply() + "/BAT0/capacity", "80");
    put(thermal() + "/thermal_zone0/trip_point_0_type", "critical");
    put(thermal() + "/thermal_zone0/trip_point_0_temp", "100000");
    setAC(true);
    setCritical(false);
  }

  std::string supply() const { return root_ + "/power_supply"; }
  std::string thermal() const { return root_ + "/thermal"; }

  void setAC(bool ac) {
    put(supply() + "/AC/online", ac ? "1" : "0");
    put(supply() + "/BAT0/status", ac ? "Charging" : "Discharging");
  }
  void setCritical(bool critical) { put(thermal() + "/thermal_zone0/temp", critical ? "105000" : "45000"); }

 private:
  // Replaced whole, so a reader never sees half a value.
  static void put(const std::string& path, const std::string& value) {
    std::string tmp = path + ".tmp";
    { std::ofstream(tmp) << value << "\n"; }
    std::filesystem::rename(tmp, path);
  }
  std::string root_;
};

// The daemon binary with its own environment; its standard error is collected line by line.
class DaemonProcess {
 public:
  DaemonProcess() = default;
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  bool start(const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos && !kv.starts_with("OSTREL_")) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> strings;
    for (const auto& [k, v] : all) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::string bin = TARN_POWER_DAEMON_BIN;
    char* argv[] = {bin.data(), nullptr};
    int rc = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    if (rc != 0) {
      close(err[0]);
      pid_ = -1;
      return false;
    }
    reader_ = std::thread([this, fd = err[0]] {
      std::string pending, line;
      while (readLineFrom(fd, pending, line, 3600s)) {
        std::lock_guard lock(mu_);
        lines_.push_back(line);
        cv_.notify_all();
      }
      close(fd);
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    return waitForLine("power daemon listening on");
  }

  ~DaemonProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // Waits until `count` lines contain `text`.
  bool waitForLine(std::string_view text, int count = 1, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return countLocked(text) >= count; });
  }
  int countLines(std::string_view text) {
    std::lock_guard lock(mu_);
    return countLocked(text);
  }
  std::string log() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  bool running() {
    std::lock_guard lock(mu_);
    return !ended_;
  }

 private:
  int countLocked(std::string_view text) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// One connection to the daemon, blocking, every read bounded.
class LineClient {
 public:
  explicit LineClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~LineClient() { closeNow(); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void closeNow() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(n);
    }
    return true;
  }

  // The next reply line, parsed; nullopt when the daemon closed, timed out or sent no object.
  std::optional<boost::json::object> reply(std::chrono::milliseconds limit = 5s) {
    std::string line;
    if (fd_ < 0 || !readLineFrom(fd_, pending_, line, limit)) return std::nullopt;
    boost::system::error_code ec;
    auto value = boost::json::parse(line, ec);
    if (ec || !value.is_object()) return std::nullopt;
    return value.as_object();
  }

  std::optional<boost::json::object> call(std::string_view op) {
    if (!send(std::string("{\"op\":\"") + std::string(op) + "\"}\n")) return std::nullopt;
    return reply();
  }

  // True when the daemon ends the connection without sending anything more.
  bool closedByPeer(std::chrono::milliseconds limit = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    ssize_t n = recv(fd_, &c, 1, 0);
    // Closing with our bytes still unread shows here as a reset.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace tarn::testing
