#pragma once
// What the runtime needs from the rest of the agent: every port at once. The program wires
// the real ones (AgentServices); tests put in their own. Components below the runtime take
// only the ports they use.
#include "agent/base/agent_ports.h"
#include "agent/config/profile_port.h"

namespace tarn::agent {

class RuntimeServices : public IdentityPort,
                        public ProfilePort,
                        public ExecutionPort,
                        public ActivityPort,
                        public PowerPort,
                        public DiagnosticsPort {};

}  // namespace tarn::agent
