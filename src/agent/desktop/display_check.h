#pragma once
// Whether the tray app can have a display: a Qt platform that needs none, an X server that
// answers on DISPLAY, or a Wayland socket. Checked before Qt starts, since Qt ends the
// process when it cannot open its display.
#include <string>

#include "agent/exec/shell_environment.h"

namespace tarn::agent {

bool displayAvailable(const EnvironmentMap& env);

inline constexpr const char* kNoDisplayMessage =
    "TarnwickMacAgent: no desktop display to show the tray menu on; set TARNWICK_HEADLESS=1 to run without one, "
    "or start it from a desktop session";

}  // namespace tarn::agent
