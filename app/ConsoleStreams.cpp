/*
 * Writes lines to both streams under one shared lock, so concurrent callers take turns.
 */
#include "app/ConsoleStreams.h"

#include <ostream>

namespace tarsen::app {

void ConsoleStreams::out(std::string_view line) {
    std::lock_guard guard(lock_);
    out_ << line << std::endl;
}

void ConsoleStreams::err(std::string_view line) {
    std::lock_guard guard(lock_);
    // The flush also happens before the lock is released.
    err_ << line << std::endl;
}

}  // namespace tarsen::app
