// Keystroke round trip of a phone's terminal: one typed character sent as an input frame on
// "/v1/ws/terminal/client" until its echo comes back as an output frame, through the real
// coordinator and headless agent to an interactive zsh; beside the same keystroke written
// straight to a pseudo-terminal running the same shell on this machine (the limit).
//
// Usage: terminal_roundtrip BUILD_DIR [KEYSTROKES]. Prints one table row.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "net/http_client.h"
#include "net/ws_client.h"

namespace {

using namespace tarn;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kToken = "bench-token";
constexpr const char* kPrompt = "bench> ";
constexpr int kLineLength = 60;  // keystrokes per line before it is run (a comment) and started over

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

pid_t spawn(const std::string& program, const fs::path& dir, const std::map<std::string, std::string>& env) {
  std::vector<std::string> strings;
  for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string log = (dir / (fs::path(program).filename().string() + ".log")).string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

std::map<std::string, std::string> baseEnv(const fs::path& home) {
  std::map<std::string, std::string> env{{"HOME", home.string()}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}};
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  return env;
}

struct Percentiles {
  double p50, p99;
};
Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * (us.size() - 1) + 0.5))]; };
  return {at(0.50), at(0.99)};
}

// Types `count` keystrokes through `type`, each timed until `echoed` sees it come back; a
// line is run and the prompt awaited every kLineLength keystrokes (not timed).
std::vector<double> typeKeystrokes(int count, const std::function<void(std::string_view)>& type,
                                   const std::function<bool(char)>& echoed, const std::function<void()>& newLine) {
  std::vector<double> samples;
  samples.reserve(count);
  int inLine = 0;
  newLine();
  for (int i = 0; i < count; ++i) {
    if (inLine == kLineLength) {
      newLine();
      inLine = 0;
    }
    char c = static_cast<char>('a' + i % 26);
    auto t0 = Clock::now();
    type(std::string_view(&c, 1));
    if (!echoed(c)) die(fmt::format("keystroke {} did not come back", i));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    ++inLine;
  }
  return samples;
}

// The limit: the shell on a pseudo-terminal of our own.
std::vector<double> direct(const fs::path& home, int count) {
  int master = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 200;
  auto env = baseEnv(home);
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) die("forkpty failed");
  if (pid == 0) {
    if (::chdir(home.c_str()) != 0) ::_exit(127);
    ::clearenv();
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execl("/bin/zsh", "zsh", "-l", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string output;
  auto readUntil = [&](const std::function<bool()>& done) {
    auto deadline = Clock::now() + 10s;
    char buf[4096];
    while (!done()) {
      if (Clock::now() > deadline) return false;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return false;
      output.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  auto write = [&](std::string_view s) {
    if (::write(master, s.data(), s.size()) != static_cast<ssize_t>(s.size())) die("write to the terminal failed");
  };
  auto newLine = [&] {
    std::size_t mark = output.size();
    write("\r");
    if (!readUntil([&] { return output.find(kPrompt, mark) != std::string::npos; })) die("no prompt (direct)");
    write("# ");
    mark = output.size();
    if (!readUntil([&] { return output.find("# ", mark) != std::string::npos; })) die("no echo (direct)");
  };
  if (!readUntil([&] { return output.find(kPrompt) != std::string::npos; })) die("no first prompt (direct)");
  auto samples = typeKeystrokes(
      count, write,
      [&](char c) {
        std::size_t mark = output.size();
        return readUntil([&] { return output.find(c, mark) != std::string::npos; });
      },
      newLine);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  return samples;
}

// Through the coordinator and the agent.
std::vector<double> relayed(const fs::path& build, const fs::path& work, const fs::path& home, int count) {
  // A free loopback port: bind to 0 and let it go.
  int port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      die("no free port");
    }
    port = ntohs(addr.sin_port);
    ::close(fd);
  }
  std::string base = fmt::format("http://127.0.0.1:{}", port);
  auto serverEnv = baseEnv(work);
  serverEnv["TARNWICK_SERVER_HOST"] = "127.0.0.1";
  serverEnv["TARNWICK_SERVER_PORT"] = std::to_string(port);
  serverEnv["TARNWICK_SHARED_TOKEN"] = kToken;
  pid_t server = spawn((build / "tarnwick-server").string(), work, serverEnv);
  auto agentEnv = baseEnv(home);
  agentEnv["XDG_CONFIG_HOME"] = (home / ".config").string();
  agentEnv["XDG_STATE_HOME"] = (home / ".local/state").string();
  agentEnv["TARNWICK_HEADLESS"] = "1";
  agentEnv["TARNWICK_SERVER_URL"] = base;
  agentEnv["TARNWICK_SHARED_TOKEN"] = kToken;
  agentEnv["TARNWICK_AGENT_ID"] = "bench";
  agentEnv["TARNWICK_REPO_ROOT"] = home.string();
  agentEnv["TARNWICK_PROJECTS"] = home.string();
  pid_t agent = -1;
  auto stopAll = [&] {
    for (pid_t p : {agent, server}) {
      if (p <= 0) continue;
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
  };

  net::Headers headers;
  headers.set("Authorization", std::string("Bearer ") + kToken);
  std::unique_ptr<net::WsClient> ws;
  auto deadline = Clock::now() + 30s;
  while (!ws && Clock::now() < deadline) {
    auto health = net::httpRequest("GET", base + "/healthz", {}, {}, 1s);
    if (health && health->status == 200 && agent < 0) agent = spawn((build / "TarnwickMacAgent").string(), home, agentEnv);
    if (agent > 0) {
      auto dial = net::WsClient::connect(fmt::format("ws://127.0.0.1:{}/v1/ws/terminal/client?agentId=bench&projectPath={}"
                                                     "&mode=interactive",
                                                     port, home.string()),
                                         headers, 5s);
      if (dial && dial->client) ws = std::move(dial->client);
    }
    if (!ws) ::usleep(20000);  // polling for start-up only; nothing here is measured
  }
  if (!ws) {
    stopAll();
    die("could not open a terminal through the coordinator");
  }
  std::string output;
  auto readUntil = [&](const std::function<bool()>& done) {
    auto end = Clock::now() + 10s;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      auto r = ws->read(left);
      if (r.kind != net::WsRead::Kind::Message) return false;
      auto doc = parseJSON(r.message.data);
      if (!doc || !doc->is_object()) continue;
      const auto& o = doc->get_object();
      auto* type = o.if_contains("type");
      auto* data = o.if_contains("data");
      if (type && *type == "terminal.output" && data && data->is_string()) output += std::string(data->get_string());
    }
    return true;
  };
  auto type = [&](std::string_view s) {
    std::string frame = tarn::toJSON(json::value(json::object{{"type", "terminal.input"}, {"dataBase64", base64(s)}}));
    if (!ws->sendText(frame)) die("send failed");
  };
  auto newLine = [&] {
    std::size_t mark = output.size();
    type("\r");
    if (!readUntil([&] { return output.find(kPrompt, mark) != std::string::npos; })) die("no prompt (relayed)");
    mark = output.size();
    type("# ");
    if (!readUntil([&] { return output.find("# ", mark) != std::string::npos; })) die("no echo (relayed)");
  };
  if (!readUntil([&] { return output.find(kPrompt) != std::string::npos; })) {
    stopAll();
    die("no first prompt (relayed)");
  }
  auto samples = typeKeystrokes(
      count, type,
      [&](char c) {
        std::size_t mark = output.size();
        return readUntil([&] { return output.find(c, mark) != std::string::npos; });
      },
      newLine);
  (void)ws->sendText(R"({"type":"terminal.close"})");
  ws->close();
  stopAll();
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path build = fs::absolute(argc > 1 ? argv[1] : "build");
  int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  char tmpl[] = "/tmp/tarn-bench-terminal-XXXXXX";
  fs::path work = ::mkdtemp(tmpl);
  fs::path home = work / "home";
  fs::create_directories(home);
  // Same shell set-up on both sides: a known prompt, comments allowed on the command line.
  std::ofstream(home / ".zshrc") << "PS1='" << kPrompt << "'\nsetopt interactivecomments\n";

  auto limit = percentiles(direct(home, count));
  auto through = percentiles(relayed(build, work, home, count));
  std::error_code ec;
  fs::remove_all(work, ec);

  std::printf("%-44s %11s %11s %14s %14s %9s\n", "terminal keystroke round trip", "p50", "p99", "direct pty p50",
              "direct pty p99", "p99 ratio");
  std::printf("%-44s %8.0f us %8.0f us %11.0f us %11.0f us %9.1f\n",
              fmt::format("{} keystrokes: phone to shell echo", count).c_str(), through.p50, through.p99, limit.p50,
              limit.p99, through.p99 / limit.p99);
  return 0;
}
