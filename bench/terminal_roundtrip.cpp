// Keystroke round trip of a phone's terminal: one typed character sent as an input frame on
// "/v1/ws/terminal/client" until its echo comes back as an output frame, through the real
// coordinator and headless agent to an interactive zsh; beside the same keystroke typed into
// `ssh -tt` to an sshd of the bench's own on loopback running the same shell (the reference),
// and written straight to a pseudo-terminal running that shell on this machine (the limit).
//
// The three are typed in turns of a block of keystrokes each, so a slow spell of a shared
// machine falls on all of them alike. Then, for reference, ssh is typed again in turns with
// an ssh that reaches its sshd through one more process, as ours passes the coordinator.
// The phone's side is a blocking socket read on this thread, as the pseudo-terminals are: no
// reader thread of its own to hand frames over.
//
// Usage: terminal_roundtrip BUILD_DIR [KEYSTROKES] [GOALS_FILE]. Prints one table row; the
// goal's verdict is also appended to GOALS_FILE when given.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "net/http_client.h"

namespace {

using namespace tarn;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kToken = "bench-token";
constexpr const char* kPrompt = "bench> ";
constexpr int kLineLength = 60;  // keystrokes per line before it is run (a comment) and started over
constexpr int kBlock = 50;       // keystrokes a terminal gets before the next one's turn
constexpr const char* kSshd = "/usr/sbin/sshd";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "terminal_roundtrip: %s\n", why.c_str());
  std::exit(1);
}

std::string base64(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

// In a child before its exec: it is ended when the bench ends, however the bench ends (a
// failure exits without unwinding, an interrupt does not unwind at all), so no sshd, server or
// agent is left behind.
void endWithBench() { ::prctl(PR_SET_PDEATHSIG, SIGTERM); }

// Runs `argv` with `env` in `dir`, its output appended to LOG; returns its process id.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& dir, const std::map<std::string, std::string>& env,
            const fs::path& log) {
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    endWithBench();
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

pid_t spawnProgram(const std::string& program, const fs::path& dir, const std::map<std::string, std::string>& env) {
  return spawn({program}, dir, env, dir / (fs::path(program).filename().string() + ".log"));
}

void stop(pid_t& pid, int sig = SIGTERM) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

std::map<std::string, std::string> baseEnv(const fs::path& home) {
  std::map<std::string, std::string> env{{"HOME", home.string()}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}};
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  return env;
}

// A free loopback port: bind to 0 and let it go.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A connected TCP socket to 127.0.0.1:port with Nagle off, or -1.
int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// CPU time (ns) of the processes under `roots`, all their threads, leaving out the shell:
// what carrying keystrokes costs, as opposed to what the shell does with them.
std::uint64_t cpuOfTrees(const std::vector<pid_t>& roots) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> comm;
  for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    pid_t pid = std::atoi(name.c_str());
    comm[pid] = stat.substr(open + 1, close - open - 1);
    parent[pid] = std::atoi(stat.c_str() + stat.find(' ', close + 2) + 1);  // after ") S "
  }
  std::uint64_t total = 0;
  for (const auto& [pid, ppid] : parent) {
    if (comm[pid] == "zsh") continue;
    bool under = false;
    for (pid_t p = pid; p > 1 && !under; p = parent.count(p) ? parent[p] : 0) {
      under = std::find(roots.begin(), roots.end(), p) != roots.end();
    }
    if (!under) continue;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
      std::ifstream sched(task.path() / "schedstat");
      std::uint64_t ns = 0;
      if (sched >> ns) total += ns;
    }
  }
  return total;
}

struct Percentiles {
  double p50, p99;
};
Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * (us.size() - 1) + 0.5))]; };
  return {at(0.50), at(0.99)};
}

// One way to type into the shell and read what it shows. Keystrokes are typed and their
// echoes looked for the same way for all of them; only how bytes travel differs.
class Terminal {
 public:
  explicit Terminal(std::string name) : name_(std::move(name)) {}
  virtual ~Terminal() = default;
  const std::string& name() const { return name_; }

  // Reads what has come (waiting up to `wait` for it) into `output`; false once it ended.
  virtual bool readSome(std::chrono::milliseconds wait) = 0;
  virtual void type(std::string_view bytes) = 0;

  bool readUntil(const std::function<bool()>& done) {
    auto deadline = Clock::now() + 10s;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      if (!readSome(100ms)) return false;
    }
    return true;
  }
  bool waitFor(std::string_view text, std::size_t from) {
    return readUntil([&] { return output.find(text, from) != std::string::npos; });
  }
  void firstPrompt() {
    if (!waitFor(kPrompt, 0)) die("no first prompt (" + name_ + ")");
  }
  // Runs the line typed so far (a comment) and starts the next one; not timed.
  void newLine() {
    std::size_t mark = output.size();
    type("\r");
    if (!waitFor(kPrompt, mark)) die("no prompt (" + name_ + ")");
    mark = output.size();
    type("# ");
    if (!waitFor("# ", mark)) die("no echo (" + name_ + ")");
    inLine_ = 0;
    rested = false;
  }
  // Types `count` keystrokes, each timed until its echo is back.
  void typeKeystrokes(int count) {
    for (int i = 0; i < count; ++i) {
      if (inLine_ == kLineLength) newLine();
      char c = static_cast<char>('a' + typed_ % 26);
      std::size_t mark = output.size();
      auto t0 = Clock::now();
      type(std::string_view(&c, 1));
      if (!readUntil([&] { return output.find(c, mark) != std::string::npos; })) {
        die(fmt::format("keystroke {} did not come back ({})", typed_, name_));
      }
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      afterRest.push_back(rested);
      rested = false;
      ++inLine_;
      ++typed_;
    }
  }

  // Split of `samples` into the keystrokes right after this terminal sat idle and the rest.
  std::pair<std::vector<double>, std::vector<double>> restedAndBusy() const {
    std::pair<std::vector<double>, std::vector<double>> split;
    for (std::size_t i = 0; i < samples.size(); ++i) (afterRest[i] ? split.first : split.second).push_back(samples[i]);
    return split;
  }
  void clearSamples() {
    samples.clear();
    afterRest.clear();
  }

  std::string output;
  std::vector<double> samples;
  std::vector<bool> afterRest;  // per sample: typed first after the other terminals' turns
  bool rested = false;          // set while this terminal waited for its turn
  std::vector<pid_t> carriers;  // the processes between the keyboard and the shell
  std::uint64_t carrierCpuNs = 0;

 private:
  std::string name_;
  int inLine_ = 0;
  int typed_ = 0;
};

// A program on a pseudo-terminal of the bench's own: the shell itself, or ssh running it.
class PtyTerminal : public Terminal {
 public:
  PtyTerminal(std::string name, const std::string& program, const std::vector<std::string>& argv, const fs::path& dir,
              const std::map<std::string, std::string>& env)
      : Terminal(std::move(name)) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 200;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ < 0) die("forkpty failed");
    if (pid_ == 0) {
      endWithBench();
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::clearenv();
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::execv(program.c_str(), args.data());
      ::_exit(127);
    }
  }
  pid_t pid() const { return pid_; }
  ~PtyTerminal() override {
    stop(pid_, SIGKILL);
    ::close(master_);
  }

  bool readSome(std::chrono::milliseconds wait) override {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    output.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  void type(std::string_view bytes) override {
    if (!writeAll(master_, bytes)) die("write to the terminal failed (" + name() + ")");
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

// The phone: a WebSocket on a blocking socket read and written on this thread. Client text
// frames are masked; server frames of a message are joined; pings are answered.
class WsTerminal : public Terminal {
 public:
  WsTerminal(std::string name, int fd) : Terminal(std::move(name)), fd_(fd) {}
  ~WsTerminal() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Upgrades a connection to `port` for `target`; the status line's code, 0 when no answer.
  static std::unique_ptr<WsTerminal> dial(int port, const std::string& target, int* status) {
    *status = 0;
    int fd = dialLoopback(port);
    if (fd < 0) return nullptr;
    auto ws = std::make_unique<WsTerminal>("ours", fd);
    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Authorization: Bearer {}\r\n\r\n",
        target, port, kToken);
    if (!writeAll(fd, request)) return nullptr;
    auto deadline = Clock::now() + 5s;
    std::size_t end;
    while ((end = ws->inbuf_.find("\r\n\r\n")) == std::string::npos) {
      if (Clock::now() > deadline || !ws->fill(100ms)) return nullptr;
    }
    std::string head = ws->inbuf_.substr(0, end);
    ws->inbuf_.erase(0, end + 4);
    if (head.size() > 12) *status = std::atoi(head.c_str() + 9);
    if (*status != 101 || !ws->drain()) return nullptr;
    return ws;
  }

  bool readSome(std::chrono::milliseconds wait) override { return fill(wait) && drain(); }

  void type(std::string_view bytes) override {
    send(tarn::toJSON(json::value(json::object{{"type", "terminal.input"}, {"dataBase64", base64(bytes)}})));
  }

  void send(std::string_view payload, unsigned opcode = 1) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) frame += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    }
    std::array<unsigned char, 4> mask{};
    for (auto& m : mask) m = static_cast<unsigned char>(rng_());
    frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    if (!writeAll(fd_, frame)) die("send failed (" + name() + ")");
  }

 private:
  // Appends what the socket has (waiting up to `wait`); false once it ended.
  bool fill(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    inbuf_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Takes every whole message read so far; false once the server closed.
  bool drain() {
    for (;;) {
      auto message = nextMessage();
      if (!message) return false;
      if (message->empty()) return true;
      take(*message);
    }
  }

  // Takes whole frames from what was read; returns the next whole message, an empty string
  // when none is complete yet, nullopt once the server closed.
  std::optional<std::string> nextMessage() {
    for (;;) {
      if (inbuf_.size() < 2) return std::string();
      auto byte = [&](std::size_t i) { return static_cast<unsigned char>(inbuf_[i]); };
      bool fin = byte(0) & 0x80;
      unsigned opcode = byte(0) & 0x0f;
      std::size_t at = 2;
      std::uint64_t length = byte(1) & 0x7f;
      if (length == 126) {
        if (inbuf_.size() < 4) return std::string();
        length = (byte(2) << 8) | byte(3);
        at = 4;
      } else if (length == 127) {
        if (inbuf_.size() < 10) return std::string();
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | byte(2 + i);
        at = 10;
      }
      if (inbuf_.size() < at + length) return std::string();
      std::string payload = inbuf_.substr(at, length);
      inbuf_.erase(0, at + length);
      if (opcode == 8) return std::nullopt;
      if (opcode == 9) {
        send(payload, 10);
        continue;
      }
      if (opcode == 10) continue;
      partial_ += payload;
      if (!fin) continue;
      std::string message = std::move(partial_);
      partial_.clear();
      if (message.empty()) continue;
      return message;
    }
  }

  void take(const std::string& message) {
    auto doc = parseJSON(message);
    if (!doc || !doc->is_object()) return;
    const auto& o = doc->get_object();
    auto* type = o.if_contains("type");
    auto* data = o.if_contains("data");
    if (type && *type == "terminal.output" && data && data->is_string()) output += std::string(data->get_string());
  }

  int fd_;
  std::string inbuf_;
  std::string partial_;
  std::minstd_rand rng_{std::random_device{}()};
};

// The shell as every column starts it: a login zsh with the bench's home (its .zshrc).
constexpr const char* kShell = "/bin/zsh";
std::vector<std::string> shellArgs() { return {"zsh", "-l"}; }

// The limit: the shell on a pseudo-terminal of our own.
std::unique_ptr<Terminal> openDirect(const fs::path& home) {
  auto t = std::make_unique<PtyTerminal>("direct", kShell, shellArgs(), home, baseEnv(home));
  t->firstPrompt();
  return t;
}

// The coordinator and the agent, started for the bench and stopped with it.
struct Relay {
  pid_t server = -1;
  pid_t agent = -1;
  ~Relay() {
    stop(agent);
    stop(server);
  }
};

std::unique_ptr<Terminal> openRelayed(Relay& relay, const fs::path& build, const fs::path& work, const fs::path& home) {
  int port = freePort();
  std::string base = fmt::format("http://127.0.0.1:{}", port);
  auto serverEnv = baseEnv(work);
  serverEnv["TARNWICK_SERVER_HOST"] = "127.0.0.1";
  serverEnv["TARNWICK_SERVER_PORT"] = std::to_string(port);
  serverEnv["TARNWICK_SHARED_TOKEN"] = kToken;
  relay.server = spawnProgram((build / "tarnwick-server").string(), work, serverEnv);
  auto agentEnv = baseEnv(home);
  agentEnv["XDG_CONFIG_HOME"] = (home / ".config").string();
  agentEnv["XDG_STATE_HOME"] = (home / ".local/state").string();
  agentEnv["TARNWICK_HEADLESS"] = "1";
  agentEnv["TARNWICK_SERVER_URL"] = base;
  agentEnv["TARNWICK_SHARED_TOKEN"] = kToken;
  agentEnv["TARNWICK_AGENT_ID"] = "bench";
  agentEnv["TARNWICK_REPO_ROOT"] = home.string();
  agentEnv["TARNWICK_PROJECTS"] = home.string();

  std::unique_ptr<WsTerminal> ws;
  auto deadline = Clock::now() + 30s;
  while (!ws && Clock::now() < deadline) {
    auto health = net::httpRequest("GET", base + "/healthz", {}, {}, 1s);
    if (health && health->status == 200 && relay.agent < 0) {
      relay.agent = spawnProgram((build / "TarnwickMacAgent").string(), home, agentEnv);
    }
    if (relay.agent > 0) {
      int status = 0;
      ws = WsTerminal::dial(
          port, fmt::format("/v1/ws/terminal/client?agentId=bench&projectPath={}&mode=interactive", home.string()),
          &status);
    }
    if (!ws) ::usleep(20000);  // polling for start-up only; nothing here is measured
  }
  if (!ws) die("could not open a terminal through the coordinator");
  ws->firstPrompt();
  ws->carriers = {relay.server, relay.agent};
  return ws;
}

// The reference: an sshd of the bench's own on a free loopback port (its own host key,
// client key and authorized keys, all in the bench's folder), and `ssh -tt` into the same
// shell on a pseudo-terminal of the bench's own. The system's sshd, its configuration and
// its keys are not touched.
struct Sshd {
  pid_t pid = -1;
  int port = -1;
  fs::path createdRunDir;  // removed again when the bench made it
  ~Sshd() {
    stop(pid);
    std::error_code ec;
    if (!createdRunDir.empty()) fs::remove(createdRunDir, ec);
  }
};

bool run(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& log) {
  pid_t pid = spawn(argv, dir, {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}}, log);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts the bench's sshd; false (with the reason in `why`) when none can be run here.
bool startSshd(Sshd& sshd, const fs::path& work, std::string& why) {
  if (::access(kSshd, X_OK) != 0) {
    why = "no /usr/sbin/sshd (scripts/bench installs openssh-server)";
    return false;
  }
  fs::path dir = work / "ssh";
  fs::create_directories(dir);
  fs::path log = dir / "ssh.log";
  for (const char* key : {"host_key", "client_key"}) {
    if (!run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tarnwick-bench", "-f", (dir / key).string()},
             dir, log)) {
      why = "ssh-keygen failed";
      return false;
    }
  }
  fs::copy_file(dir / "client_key.pub", dir / "authorized_keys");
  // sshd's privilege separation needs its empty folder.
  std::error_code ec;
  if (!fs::exists("/run/sshd", ec)) {
    if (!fs::create_directories("/run/sshd", ec)) {
      why = "cannot create /run/sshd";
      return false;
    }
    ::chmod("/run/sshd", 0755);
    sshd.createdRunDir = "/run/sshd";
  }
  int port = freePort();
  fs::path config = dir / "sshd_config";
  std::ofstream(config) << "Port " << port << "\n"
                        << "ListenAddress 127.0.0.1\n"
                        << "HostKey " << (dir / "host_key").string() << "\n"
                        << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
                        << "PidFile " << (dir / "sshd.pid").string() << "\n"
                        << "StrictModes no\n"
                        << "UsePAM no\n"
                        << "PubkeyAuthentication yes\n"
                        << "PasswordAuthentication no\n"
                        << "KbdInteractiveAuthentication no\n"
                        << "PermitRootLogin prohibit-password\n"
                        << "PrintMotd no\n"
                        << "PrintLastLog no\n"
                        << "UseDNS no\n";
  sshd.pid = spawn({kSshd, "-D", "-e", "-f", config.string()}, dir, {}, dir / "sshd.log");
  auto deadline = Clock::now() + 10s;
  for (;;) {
    int fd = dialLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (Clock::now() > deadline || ::waitpid(sshd.pid, nullptr, WNOHANG) == sshd.pid) {
      sshd.pid = -1;
      why = "sshd did not start (see its log)";
      return false;
    }
    ::usleep(20000);  // start-up only
  }
  sshd.port = port;
  return true;
}

// `ssh -tt` into the shell through the bench's sshd; with `hop`, ssh reaches it through this
// program's --forward, one more process on the path as the coordinator is on ours.
std::unique_ptr<Terminal> openSsh(const Sshd& sshd, const fs::path& work, const fs::path& home, bool hop,
                                  std::string& why) {
  fs::path dir = work / "ssh";
  // The remote side starts the shell with the same environment as the other columns.
  std::string remote = "cd '" + home.string() + "' && exec env -i";
  for (const auto& [k, v] : baseEnv(home)) remote += " " + k + "='" + v + "'";
  remote += std::string(" ") + kShell + " -l";
  std::vector<std::string> argv{"/usr/bin/ssh", "-tt", "-F", "/dev/null", "-e", "none", "-p", std::to_string(sshd.port),
                                "-i", (dir / "client_key").string(), "-o", "StrictHostKeyChecking=no", "-o",
                                "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR"};
  if (hop) {
    argv.insert(argv.end(), {"-o", "ProxyCommand=" + fs::read_symlink("/proc/self/exe").string() + " --forward %p"});
  }
  argv.insert(argv.end(), {"127.0.0.1", remote});
  // The hop runs as ssh's child, so its CPU counts with ssh's.
  auto t = std::make_unique<PtyTerminal>(hop ? "ssh+hop" : "ssh", argv[0], argv, home, baseEnv(home));
  t->carriers = {t->pid(), sshd.pid};
  if (!t->waitFor(kPrompt, 0)) {
    why = "no prompt through ssh (see " + (dir / "sshd.log").string() + ")";
    return nullptr;
  }
  return t;
}

// `terminal_roundtrip --forward PORT`, ssh's ProxyCommand for the ssh+hop column: copies
// bytes between its standard input and output and 127.0.0.1:PORT in one poll loop, the
// smallest relay a connection can pass through.
int forward(int port) {
  int sock = dialLoopback(port);
  if (sock < 0) die("forward: cannot reach the sshd");
  std::array<pollfd, 2> fds{{{STDIN_FILENO, POLLIN, 0}, {sock, POLLIN, 0}}};
  std::array<char, 16384> buf;
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !writeAll(i == 0 ? sock : STDOUT_FILENO, std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
        return 0;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--forward") return forward(std::atoi(argv[2]));
  fs::path build = fs::absolute(argc > 1 ? argv[1] : "build");
  int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const char* goals = argc > 3 ? argv[3] : nullptr;
  if (count <= 0) die("keystrokes must be positive");
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/tarn-bench-terminal-XXXXXX";
  fs::path work = ::mkdtemp(tmpl);
  fs::path home = work / "home";
  fs::create_directories(home);
  // Same shell set-up for all: a known prompt, comments allowed on the command line.
  std::ofstream(home / ".zshrc") << "PS1='" << kPrompt << "'\nsetopt interactivecomments\n";

  std::optional<Percentiles> ours, ssh, sshHop, sshBesideHop, direct;
  // The first keystroke of each turn and the others, for ours and for ssh.
  std::optional<Percentiles> oursRested, oursBusy, sshRested, sshBusy;
  std::map<std::string, double> cpuPerKeystroke;  // microseconds
  std::string sshMissing, hopMissing;
  // In turns, the first of each turn moving on, until each has typed `count`.
  auto typeInTurns = [count](const std::vector<Terminal*>& terminals) {
    for (auto* t : terminals) t->newLine();
    for (int done = 0, turn = 0; done < count; done += kBlock, ++turn) {
      int n = std::min(kBlock, count - done);
      for (std::size_t i = 0; i < terminals.size(); ++i) {
        Terminal* t = terminals[(i + turn) % terminals.size()];
        std::uint64_t before = t->carriers.empty() ? 0 : cpuOfTrees(t->carriers);
        t->rested = terminals.size() > 1;
        t->typeKeystrokes(n);
        if (!t->carriers.empty()) t->carrierCpuNs += cpuOfTrees(t->carriers) - before;
      }
    }
  };
  {
    Relay relay;
    Sshd sshd;
    std::vector<std::unique_ptr<Terminal>> terminals;
    terminals.push_back(openRelayed(relay, build, work, home));
    std::unique_ptr<Terminal> hop;
    if (startSshd(sshd, work, sshMissing)) {
      if (auto t = openSsh(sshd, work, home, false, sshMissing)) terminals.push_back(std::move(t));
      hop = openSsh(sshd, work, home, true, hopMissing);
    }
    terminals.push_back(openDirect(home));
    std::vector<Terminal*> turns;
    for (auto& t : terminals) turns.push_back(t.get());
    typeInTurns(turns);
    Terminal* sshTerminal = nullptr;
    for (auto& t : terminals) {
      auto p = percentiles(t->samples);
      if (!t->carriers.empty()) cpuPerKeystroke[t->name()] = t->carrierCpuNs / 1e3 / t->samples.size();
      auto [rested, busy] = t->restedAndBusy();
      std::optional<Percentiles> r, b;
      if (!rested.empty() && !busy.empty()) r = percentiles(rested), b = percentiles(busy);
      if (t->name() == "ours") ours = p, oursRested = r, oursBusy = b;
      if (t->name() == "ssh") ssh = p, sshTerminal = t.get(), sshRested = r, sshBusy = b;
      if (t->name() == "direct") direct = p;
    }
    // The hop is typed afterwards, in turns with ssh alone, so the row above keeps its turns
    // and the two ssh figures below come from the same turns.
    if (hop && sshTerminal) {
      sshTerminal->clearSamples();
      typeInTurns({sshTerminal, hop.get()});
      sshBesideHop = percentiles(sshTerminal->samples);
      sshHop = percentiles(hop->samples);
    }
    if (auto* ws = dynamic_cast<WsTerminal*>(terminals.front().get())) ws->send(R"({"type":"terminal.close"})");
  }
  std::error_code ec;
  fs::remove_all(work, ec);

  std::string verdict = "-";
  std::string goal = "p50 and p99 <= ssh -tt";
  if (ssh) verdict = ours->p50 <= ssh->p50 && ours->p99 <= ssh->p99 ? "met" : "NOT met";
  auto us = [](std::optional<Percentiles> p, double Percentiles::*field) {
    return p ? fmt::format("{:.0f} us", (*p).*field) : std::string("-");
  };
  std::string scenario = fmt::format("terminal keystroke round trip, {} keystrokes", count);
  std::printf("%-46s %9s %9s %9s %9s %10s %10s  %s\n", "scenario", "ours p50", "ours p99", "ssh p50", "ssh p99",
              "direct p50", "direct p99", "goal");
  std::printf("%-46s %9s %9s %9s %9s %10s %10s  %s\n", scenario.c_str(), us(ours, &Percentiles::p50).c_str(),
              us(ours, &Percentiles::p99).c_str(), us(ssh, &Percentiles::p50).c_str(), us(ssh, &Percentiles::p99).c_str(),
              us(direct, &Percentiles::p50).c_str(), us(direct, &Percentiles::p99).c_str(),
              fmt::format("{} ({})", verdict, goal).c_str());
  std::printf("(phone to shell echo through the coordinator and the agent; ssh -tt to an sshd of the bench's own on "
              "loopback; direct: the shell on a pseudo-terminal of the bench's own; typed in turns of %d)\n",
              kBlock);
  if (!sshMissing.empty()) std::printf("  no ssh column: %s\n", sshMissing.c_str());
  if (!hopMissing.empty()) std::printf("  no ssh+hop reference: %s\n", hopMissing.c_str());
  if (sshHop) {
    // Ours has one process more on the path than ssh has: the coordinator between phone and agent.
    std::printf("  for reference, ssh through one more process (a poll-loop relay as its ProxyCommand): p50 %.0f us, "
                "p99 %.0f us; ssh in the same turns: p50 %.0f us, p99 %.0f us\n",
                sshHop->p50, sshHop->p99, sshBesideHop->p50, sshBesideHop->p99);
  }
  if (oursRested && sshRested) {
    // A terminal that sat idle through the other terminals' turns wakes its programs with cold
    // caches. Its first keystroke of a turn is one in kBlock, so those set the p99.
    std::printf("  first keystroke of each turn (after the other terminals' turns): p50 ours %.0f us, ssh %.0f us; "
                "the others: p99 ours %.0f us, ssh %.0f us\n",
                oursRested->p50, sshRested->p50, oursBusy->p99, sshBusy->p99);
  }
  if (cpuPerKeystroke.count("ours") && cpuPerKeystroke.count("ssh")) {
    std::printf("  CPU per keystroke, the shell left out: ours %.1f us (coordinator + agent), ssh %.1f us (ssh + sshd)\n",
                cpuPerKeystroke["ours"], cpuPerKeystroke["ssh"]);
  }
  if (goals && ssh) {
    std::ofstream(goals, std::ios::app) << fmt::format(
        "{:8} {}: {}; ours p50 {:.0f} us p99 {:.0f} us (ssh -tt p50 {:.0f} us p99 {:.0f} us, direct pty p50 {:.0f} us "
        "p99 {:.0f} us)\n",
        verdict, "terminal keystroke round trip", goal, ours->p50, ours->p99, ssh->p50, ssh->p99, direct->p50,
        direct->p99);
  }
  return 0;
}
