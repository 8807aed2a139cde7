#pragma once
// Reading QR codes back with a real decoder (zbarimg), and running a program with its
// output captured, for the pairing tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

extern char** environ;

namespace tarn::agent::testing {

// A black-and-white picture, true for dark.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<bool> dark;
};

// `cells` columns by `rows` rows, each cell drawn as a `scale` square, with `margin` light
// cells around (the decoder needs a light quiet zone).
inline Bitmap drawCells(int cells, int rows, const std::function<bool(int, int)>& isDark, int scale, int margin) {
  Bitmap b;
  b.width = (cells + 2 * margin) * scale;
  b.height = (rows + 2 * margin) * scale;
  b.dark.assign(static_cast<std::size_t>(b.width) * b.height, false);
  for (int y = 0; y < b.height; ++y) {
    for (int x = 0; x < b.width; ++x) {
      int cx = x / scale - margin, cy = y / scale - margin;
      if (cx >= 0 && cy >= 0 && cx < cells && cy < rows && isDark(cx, cy)) {
        b.dark[static_cast<std::size_t>(y) * b.width + x] = true;
      }
    }
  }
  return b;
}

// Binary PGM: dark 0, light 255.
inline void writePGM(const Bitmap& b, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << b.width << ' ' << b.height << "\n255\n";
  for (bool d : b.dark) out.put(static_cast<char>(d ? 0 : 255));
}

struct Ran {
  int status = -1;  // exit status; -1 when it did not end by itself in time
  std::string out;
  std::string err;
};

// Runs `argv` with exactly `env`, standard input empty, both outputs captured; killed
// when it has not finished within `limit`.
inline Ran runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  Ran ran;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return ran;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawned != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return ran;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&ran.out, &ran.err};
  int openCount = 2;
  bool timedOut = false;
  while (openCount > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --openCount;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (timedOut) ::kill(pid, SIGKILL);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (!timedOut && WIFEXITED(wstatus)) ran.status = WEXITSTATUS(wstatus);
  return ran;
}

// Terminal half blocks back to module rows: each character is two rows, the upper and the
// lower half. A glyph is ink; `lightOnDark` says ink is the light colour. Nothing when a
// line holds another character or the lines differ in width.
inline std::optional<std::vector<std::vector<bool>>> parseHalfBlocks(const std::string& text, bool lightOnDark) {
  std::vector<std::vector<bool>> rows;
  std::size_t width = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      bool up, down;
      if (line[i] == ' ') {
        up = down = false;
        i += 1;
      } else if (line.substr(i, 3) == "\u2580") {
        up = true, down = false;
        i += 3;
      } else if (line.substr(i, 3) == "\u2584") {
        up = false, down = true;
        i += 3;
      } else if (line.substr(i, 3) == "\u2588") {
        up = down = true;
        i += 3;
      } else {
        return std::nullopt;
      }
      top.push_back(up != lightOnDark);
      bottom.push_back(down != lightOnDark);
    }
    if (rows.empty()) width = top.size();
    if (top.size() != width || width == 0) return std::nullopt;
    rows.push_back(std::move(top));
    rows.push_back(std::move(bottom));
    start = end + 1;
  }
  if (rows.empty()) return std::nullopt;
  return rows;
}

// What zbarimg reads from the picture at `path`, without the line feed it adds; empty
// when it finds no code.
inline std::string decodeWithZbar(const std::string& path) {
  Ran ran = runProgram({"zbarimg", "--raw", "-q", path},
                       {{"PATH", "/usr/bin:/bin"}}, std::chrono::seconds(30));
  if (ran.status != 0) return {};
  if (!ran.out.empty() && ran.out.back() == '\n') ran.out.pop_back();
  return ran.out;
}

}  // namespace tarn::agent::testing
