#include "agent/exec/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tarn::agent {
namespace {

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a terminal reports EIO once the child side is gone
    out.append(buf, n);
  }
  return out;
}

struct Ran {
  std::string out, err;
  int status = -1;
};

Ran run(SpawnRequest request) {
  request.nonBlocking = false;
  auto spawned = spawnProcess(request);
  EXPECT_TRUE(spawned.has_value());
  if (!spawned) return {};
  Ran r;
  r.out = readAll(spawned->outFd);
  if (spawned->errFd >= 0) r.err = readAll(spawned->errFd);
  while (::waitpid(spawned->pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  for (int fd : {spawned->outFd, spawned->errFd, spawned->pidFd}) {
    if (fd >= 0) ::close(fd);
  }
  return r;
}

SpawnRequest shell(std::string script, SpawnStreams streams) {
  SpawnRequest r;
  r.argv = {"/bin/sh", "-c", std::move(script)};
  r.environment = {{"PATH", "/usr/bin:/bin"}, {"ONLY", "this"}};
  r.streams = streams;
  return r;
}

TEST(Spawn, StreamsGoWhereAsked) {
  const char* script = "printf out; printf err >&2; [ -t 0 ] && printf ' tty'";
  struct Case {
    SpawnStreams streams;
    const char* out;
    const char* err;
  };
  for (const Case& c : {
           Case{SpawnStreams::Pipes, "out", "err"},
           Case{SpawnStreams::Merged, "outerr", ""},
           Case{SpawnStreams::OutputOnly, "out", ""},
           Case{SpawnStreams::Terminal, "outerr tty", ""},
       }) {
    SCOPED_TRACE(static_cast<int>(c.streams));
    Ran r = run(shell(script, c.streams));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// The child starts clean: its own folder and environment, no signal blocked or ignored, none
// of the agent's descriptors, and a process group (or under a terminal, a session) of its own.
TEST(Spawn, ChildStartsClean) {
  int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(leaked, 3);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

  SpawnRequest grouped = shell(
      "pwd; printf '%s' \"$ONLY\"; [ -z \"${HOME+x}\" ] && printf ' no-home'; echo;"
      " grep -E '^Sig(Blk|Ign)' /proc/self/status | tr -s '\\t' ' ';"
      " [ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo leaked;"
      " set -- $(awk '{print $5, $6}' /proc/$$/stat);"
      " [ \"$1\" = \"$$\" ] && echo own-group; [ \"$2\" = \"$$\" ] && echo own-session; true",
      SpawnStreams::Merged);
  grouped.workingDir = "/usr";
  Ran r = run(grouped);
  SpawnRequest session = grouped;
  session.streams = SpawnStreams::Terminal;
  Ran t = run(session);

  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);

  // The C library keeps its own real-time signals; the standard ones (1 to 31) are checked.
  auto ignoredStandard = [](const std::string& out) {
    auto at = out.find("SigIgn: ");
    return at == std::string::npos ? ~0ull : std::stoull(out.substr(at + 8, 16), nullptr, 16) & 0x7fffffffull;
  };
  EXPECT_EQ(r.out.substr(0, r.out.find("SigIgn")), "/usr\nthis no-home\nSigBlk: 0000000000000000\n");
  EXPECT_EQ(ignoredStandard(r.out), 0u) << r.out;
  EXPECT_TRUE(r.out.ends_with("own-group\n")) << r.out;
  EXPECT_EQ(ignoredStandard(t.out), 0u) << t.out;
  EXPECT_NE(t.out.find("own-session"), std::string::npos) << t.out;
  EXPECT_EQ(t.out.find("leaked"), std::string::npos) << t.out;
}

TEST(Spawn, FailuresNameTheirStageAndLeaveNothingBehind) {
  SpawnRequest missing = shell("true", SpawnStreams::Pipes);
  missing.program = "/nonexistent/program";
  auto launched = spawnProcess(missing);
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().stage, SpawnError::Stage::Launch);
  EXPECT_EQ(launched.error().err, ENOENT);

  SpawnRequest noFolder = shell("true", SpawnStreams::Merged);
  noFolder.workingDir = "/nonexistent/folder";
  auto entered = spawnProcess(noFolder);
  ASSERT_FALSE(entered.has_value());
  EXPECT_EQ(entered.error().stage, SpawnError::Stage::Launch);
}

}  // namespace
}  // namespace tarn::agent
