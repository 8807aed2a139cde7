#pragma once
// Where the desktop app's own coordinator lives: its working folder (state, push relay
// installation file, the certificate it makes for itself) and that certificate's file.
#include <string>

#include "agent/exec/shell_environment.h"

namespace tarn::agent {

// $XDG_DATA_HOME/ostrel/server, else ~/.local/share/ostrel/server.
std::string localServerWorkingDirectory(const EnvironmentMap& env);

// The certificate the local coordinator serves: TARNWICK_TLS_CERT_PATH when the agent's
// environment gives one, else the one it makes beside its state file
// (TARNWICK_COORDINATOR_STATE_PATH), else the one it makes in its working folder.
std::string localServerCertificatePath(const EnvironmentMap& env);

}  // namespace tarn::agent
