// Waiting in tests for what another thread or process brings about, without a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace tarsen::test {

// Polls `condition` every 5 ms until it holds (true) or `limit` has passed (false). The limit
// only catches a hang: a condition that holds returns at its first poll after it came true.
template <class Condition>
bool eventually(Condition condition,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tarsen::test
