#include "agent/exec/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarn::agent {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::expected<SpawnedProcess, SpawnError> spawnProcess(const SpawnRequest& request) {
  using Stage = SpawnError::Stage;
  const SpawnStreams mode = request.streams;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) closeFd(*fd);
  };
  std::string terminalName;
  if (mode == SpawnStreams::Terminal) {
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = 80;
    if (::openpty(&outPipe[0], &outPipe[1], nullptr, nullptr, &size) != 0) {
      return std::unexpected(SpawnError{Stage::Terminal, errno});
    }
    char name[256];
    int rc = ::ptsname_r(outPipe[0], name, sizeof name);
    if (rc != 0) {
      closeAll();
      return std::unexpected(SpawnError{Stage::Terminal, rc});
    }
    terminalName = name;
    // Processes the agent starts later must not hold this terminal open.
    for (int fd : outPipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (request.prepareTerminal) request.prepareTerminal(outPipe[1]);
  } else if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    return std::unexpected(SpawnError{Stage::Pipe, errno});
  }
  if (mode == SpawnStreams::Pipes && ::pipe2(errPipe, O_CLOEXEC) != 0) {
    int err = errno;
    closeAll();
    return std::unexpected(SpawnError{Stage::Pipe, err});
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (mode == SpawnStreams::Terminal) {
    // Opened by the new session's leader, the terminal becomes its controlling terminal.
    posix_spawn_file_actions_addopen(&actions, 0, terminalName.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    if (mode == SpawnStreams::OutputOnly) {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, mode == SpawnStreams::Merged ? outPipe[1] : errPipe[1], 2);
    }
  }
  if (!request.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.workingDir.c_str());
  // The agent's sockets and files are none of the child's business.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (mode == SpawnStreams::Terminal) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (request.ownGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> envStrings;
  envStrings.reserve(request.environment.size());
  for (const auto& [k, v] : request.environment) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = request.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const std::string& program = request.program.empty() && !args.empty() ? args[0] : request.program;
  int rc = program.empty() ? EINVAL : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return std::unexpected(SpawnError{Stage::Launch, rc});
  }
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);

  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0) {
    int err = errno;
    bool grouped = mode == SpawnStreams::Terminal || request.ownGroup;
    ::kill(grouped ? -pid : pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    closeAll();
    return std::unexpected(SpawnError{Stage::Watch, err});
  }
  if (request.nonBlocking) {
    for (int fd : {outPipe[0], errPipe[0]}) {
      if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
  return SpawnedProcess{pid, outPipe[0], errPipe[0], pidFd};
}

}  // namespace tarn::agent
