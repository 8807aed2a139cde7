#include "common/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace tarn {

namespace {
std::mutex sinkMu;
std::function<void(std::string_view)> sink;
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
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  {
    std::lock_guard lock(sinkMu);
    if (sink) {
      sink(line);
      return;
    }
  }
  // One write per line so lines from different threads never interleave.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tarn
