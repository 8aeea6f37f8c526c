// Starting one of the router client's own threads (the idle watcher, the delivering thread).
#pragma once

#include <system_error>
#include <thread>
#include <utility>

namespace tarsen::ads {

// Starts `thread` on `body` unless it runs already; false when the OS gave no thread.
template <typename Body>
bool startClientThread(std::thread& thread, Body body) {
    if (thread.joinable()) return true;
    try {
        thread = std::thread(std::move(body));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace tarsen::ads
