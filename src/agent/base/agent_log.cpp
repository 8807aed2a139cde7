#include "agent/base/agent_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "common/files.h"
#include "common/strings.h"

namespace tarn::agent {

namespace {

void printToStdout(std::string_view line) {
  // One fwrite per line: stdio locks the stream for the call, so lines stay whole.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Appends with one write(2); the file is opened per line so a removed or rotated log is
// recreated rather than written into the void.
// The log holds what phones asked for: the owner's only, also a file an older agent made.
void appendLine(const std::string& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    if (!makeDirs(parentDir(path))) return;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

}  // namespace

std::string isoLocalTime() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local {};
  ::localtime_r(&ts.tv_sec, &local);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf, n);
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset / 60) % 60);
}

OstrelLog::OstrelLog(std::string path, Echo echo) : path_(std::move(path)), echo_(std::move(echo)) {
  if (!echo_) echo_ = printToStdout;
}

std::string OstrelLog::defaultPath(const std::function<std::optional<std::string>(std::string_view)>& getenv) {
  auto state = getenv("XDG_STATE_HOME");
  std::string base;
  if (state && !state->empty() && state->front() == '/') {
    base = *state;
  } else {
    base = getenv("HOME").value_or("") + "/.local/state";
  }
  return base + "/ostrel/Ostrel.log";
}

OstrelLog& OstrelLog::shared() {
  static OstrelLog log(defaultPath([](std::string_view name) -> std::optional<std::string> {
    const char* v = ::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }));
  return log;
}

void OstrelLog::write(std::string_view message) {
  if (!isValidUTF8(message)) return;
  // A value with a line break in it stays on its own line.
  std::string text = escapeControls(message);
  print("[Ostrel] " + text);
  append(text);
}

void OstrelLog::append(std::string_view text) {
  std::string line = "[" + isoLocalTime() + "] ";
  line += text;
  line += '\n';
  appendLine(path_, line);
}

void OstrelLog::diag(std::string_view message) {
  if (!isValidUTF8(message)) return;
  std::string text = escapeControls(message);
  print("[TarnwickMacAgent][" + isoLocalTime() + "] " + text);
  append("AgentRuntime: " + text);
}

void OstrelLog::forward(std::string_view name, std::string_view line) {
  if (!isValidUTF8(line)) return;
  std::string text = escapeControls(line);
  print("[" + std::string(name) + "] " + text);
  append(std::string(name) + ": " + text);
}

void OstrelLog::print(std::string_view line) {
  std::string text(line);
  text += '\n';
  try {
    echo_(text);
  } catch (...) {
    // Logging never fails its caller.
  }
}

}  // namespace tarn::agent
