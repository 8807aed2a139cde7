#pragma once
// The agent as a tray application: Qt on the main thread, the agent's event loop on a
// thread of its own, the controller between them.
#include "agent/exec/shell_environment.h"

namespace tarn::agent {

// Runs until the user quits; the process's exit status.
int runDesktopApp(int argc, char** argv, EnvironmentMap env);

}  // namespace tarn::agent
