// Counts the requests a virtual PLC was asked, from its log, for tests and benchmarks that show
// how often a host asks the PLC anything.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>

#include "sim/Logger.h"

namespace tarsen::test {

// Counts the requests that the virtual PLC's log shows, by kind. Its log names the client's AMS
// port in brackets after the time of day on each line of a client's request, and each such line
// ends with its result.
class RequestCounter {
  public:
    sim::Logger logger() {
        return [this](std::string_view line) { take(line); };
    }
    std::size_t requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t valueReads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    std::size_t notificationAdds() const {
        std::lock_guard lock(mutex_);
        return adds_;
    }

  private:
    // A line is "HH:MM:SS.mmm [PORT] WHAT ... -> RESULT" for a request of a client.
    void take(std::string_view line) {
        const std::size_t open = line.find(" [");
        const std::size_t close = line.find("] ");
        if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
            line.find(" -> ", close) == std::string_view::npos)
            return;
        const std::string_view what = line.substr(close + 2);
        std::lock_guard lock(mutex_);
        ++requests_;
        if (what.starts_with("read GVL_VISU.")) ++reads_;
        if (what.starts_with("add notification ")) ++adds_;
    }

    mutable std::mutex mutex_;
    std::size_t requests_ = 0;
    std::size_t reads_ = 0;
    std::size_t adds_ = 0;
};

}  // namespace tarsen::test
