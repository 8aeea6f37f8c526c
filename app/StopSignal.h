// SIGINT and SIGTERM as a request to stop, for the commands that serve until told to.
#pragma once

#include <atomic>

namespace tarsen::app {

// Sets the handlers of SIGINT and SIGTERM and returns the flag that they set.
const std::atomic<bool>& stopOnSignals();

}  // namespace tarsen::app
