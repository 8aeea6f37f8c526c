// tarsen demo: a short operator session through the library against an in-process virtual PLC.
#pragma once

namespace tarsen::app {

// Runs the session (or, when `interactive`, the console on the same virtual PLC) and returns the
// exit code: 0 when no Error text came, 1 when one did.
int runDemo(bool interactive);

}  // namespace tarsen::app
