// The wait before trying again after a failure: `first` before the first try again, twice as long
// before each one after, up to `longest`. So that nothing a PLC or a line does can make a client
// try again without a pause, the wait is never shorter than a millisecond.
#pragma once

#include <algorithm>
#include <chrono>

namespace tarsen::detail {

// The wait before try again number `attempt` (1 for the first) since the last success.
constexpr std::chrono::milliseconds backoffWait(std::chrono::milliseconds first,
                                                std::chrono::milliseconds longest,
                                                unsigned attempt) noexcept {
    constexpr std::chrono::milliseconds kShortest{1};
    first = std::max(first, kShortest);
    longest = std::max(longest, first);
    std::chrono::milliseconds wait = first;
    for (unsigned i = 1; i < attempt && wait < longest; ++i) wait *= 2;
    return std::min(wait, longest);
}

}  // namespace tarsen::detail
