// The wait before trying again after a failure, shared by the supervisor's recovery and the stage
// watch: `first` before the first try again, twice as long before each one after, up to
// `longest`. Both are checked where they are given (checkBackoff), and the wait is never shorter
// than a millisecond, so that nothing a PLC or a line does can make a client try again without a
// pause.
#pragma once

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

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

// Throws std::invalid_argument, naming `who`'s option, for a first wait of zero or less or a cap
// below it.
inline void checkBackoff(const char* who, std::chrono::milliseconds first,
                         std::chrono::milliseconds longest) {
    if (first.count() <= 0)
        throw std::invalid_argument(std::string(who) + ": firstRetry must be longer than 0 ms");
    if (longest < first)
        throw std::invalid_argument(std::string(who) +
                                    ": maxRetry must not be shorter than firstRetry");
}

// Throws std::invalid_argument, naming `who`'s option `name`, for a span of zero or less.
inline void checkPositive(const char* who, const char* name, std::chrono::milliseconds span) {
    if (span.count() <= 0)
        throw std::invalid_argument(std::string(who) + ": " + name + " must be longer than 0 ms");
}

}  // namespace tarsen::detail
