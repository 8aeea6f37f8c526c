// What the virtual PLC saw of its clients, timed as it came: each connection it accepted, each
// request it was sent (answered, refused, or dropped by a silent line), and the handles asked by
// name. Outlives the PLCs that log into it, so that a PLC killed and started again counts on.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include "sim/Logger.h"

namespace tarsen::test {

class PlcLog {
  public:
    using Clock = std::chrono::steady_clock;

    sim::Logger logger() {
        return [this](std::string_view line) { take(line); };
    }
    std::vector<Clock::time_point> connections() const {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    std::vector<Clock::time_point> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t connectionCount() const {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }
    std::size_t handlesAsked() const {
        std::lock_guard lock(mutex_);
        return handles_;
    }

  private:
    // A request of a client is "HH:MM:SS.mmm [PORT] WHAT ... -> RESULT"; a frame the silent line
    // took is "... frame of N bytes dropped: the line is silent"; a connection "connection N
    // opened".
    void take(std::string_view line) {
        const auto now = Clock::now();
        const bool request =
            isRequest(line) || line.find("dropped: the line is silent") != std::string_view::npos;
        const bool connection = line.find("] connection ") == std::string_view::npos &&
                                line.find(" opened") != std::string_view::npos &&
                                line.find("connection ") != std::string_view::npos;
        std::lock_guard lock(mutex_);
        if (request) requests_.push_back(now);
        if (connection) connections_.push_back(now);
        if (line.find("handle by name '") != std::string_view::npos) ++handles_;
    }
    static bool isRequest(std::string_view line) {
        const std::size_t open = line.find(" [");
        const std::size_t close = line.find("] ");
        return open != std::string_view::npos && close != std::string_view::npos && close > open &&
               line.find(" -> ", close) != std::string_view::npos;
    }

    mutable std::mutex mutex_;
    std::vector<Clock::time_point> connections_;
    std::vector<Clock::time_point> requests_;
    std::size_t handles_ = 0;
};

}  // namespace tarsen::test
