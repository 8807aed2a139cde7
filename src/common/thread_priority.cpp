#include "common/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tarn {

namespace {
// A thread at nice 5 gets about a third of the CPU a nice-0 thread does when both want it.
constexpr int kBackgroundSteps = 5;
}  // namespace

void lowerThreadPriority() {
  // On Linux a thread id names just that thread here, not its whole process.
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (now == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, self, std::min(now + kBackgroundSteps, 19));
}

}  // namespace tarn
