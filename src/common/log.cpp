#include "common/log.h"

#include "common/strings.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace tarn {

namespace {
std::mutex sinkMu;
std::function<void(std::string_view)> sink;
// Held only for the write of one line, so a short write's remainder cannot be split by
// another thread's line.
std::mutex writeMu;
}  // namespace

void setLogSink(std::function<void(std::string_view line)> s) {
  std::lock_guard lock(sinkMu);
  sink = std::move(s);
}

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  // A value from outside may carry line breaks or terminal controls; escaping them keeps
  // one call one line, so nobody can forge a line of their own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = stamp;
  line += escapeControls(message);
  line += '\n';
  {
    std::lock_guard lock(sinkMu);
    if (sink) {
      sink(line);
      return;
    }
  }
  // One write per line so lines from different threads never interleave.
  std::lock_guard lock(writeMu);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tarn
