// The virtual PLC's log lines, gathered from all its threads, for tests that look for a line.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/Logger.h"

namespace tarsen::test {

class LogLines {
  public:
    sim::Logger logger() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
    }
    // How many lines hold `part`.
    std::size_t containing(std::string_view part) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& line : lines_) n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tarsen::test
