// `tarsen sim` as a process on a free loopback port, and small helpers of the tools' tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/Process.h"

namespace tarsen::test {

inline const std::string kTarsen = TARSEN_BINARY;

inline std::vector<std::string> concat(std::vector<std::string> head,
                                       const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

inline std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// `tarsen sim` on a free loopback port, with `options` besides; the port comes from its first line.
struct SimProcess {
    Process process;
    std::string router;

    explicit SimProcess(const std::vector<std::string>& options = {},
                        const std::string& speed = "1000")
        : process(kTarsen, concat({"sim", "--listen", "127.0.0.1:0", "--speed", speed}, options)) {
        auto line = process.readLine(std::chrono::milliseconds(10'000));
        std::smatch match;
        if (line &&
            std::regex_match(*line, match, std::regex(R"(listening on 127\.0\.0\.1:(\d+))")))
            router = "127.0.0.1:" + match[1].str();
        EXPECT_FALSE(router.empty()) << "first line: " << line.value_or("(none)");
    }
};

}  // namespace tarsen::test
