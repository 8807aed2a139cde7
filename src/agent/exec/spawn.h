#pragma once
// Starting a child process, in one place: its standard streams (pipes, one merged pipe or a
// new pseudo-terminal), its folder and environment, its signals reset to their defaults and
// unblocked, the agent's other descriptors closed, and a process group or session of its
// own. The caller gets the pid, the read ends (non-blocking unless asked otherwise) and a
// pidfd to watch for the exit.
#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "agent/exec/shell_environment.h"

namespace tarn::agent {

enum class SpawnStreams {
  Pipes,       // standard output and standard error each through a pipe of its own
  Merged,      // both through one pipe
  OutputOnly,  // standard output through a pipe, standard error to /dev/null
  Terminal,    // a new pseudo-terminal as all three; the child leads a new session
};

struct SpawnRequest {
  std::string program;            // the path run; empty: argv[0]
  std::vector<std::string> argv;
  std::string workingDir;         // empty: the agent's own
  EnvironmentMap environment;     // the child's complete environment
  SpawnStreams streams = SpawnStreams::Pipes;
  // Outside a terminal: a process group of its own, so a stop reaches what it started.
  bool ownGroup = true;
  bool nonBlocking = true;
  // Terminal: sets up the terminal's child side before the child starts.
  std::function<void(int)> prepareTerminal;
};

struct SpawnedProcess {
  pid_t pid = -1;
  int outFd = -1;  // standard output (and error when merged); the terminal's own side
  int errFd = -1;  // Pipes only
  int pidFd = -1;
};

struct SpawnError {
  enum class Stage { Terminal, Pipe, Launch, Watch };
  Stage stage = Stage::Launch;
  int err = 0;
};

// Nothing is left open or running after a failure.
std::expected<SpawnedProcess, SpawnError> spawnProcess(const SpawnRequest& request);

}  // namespace tarn::agent
