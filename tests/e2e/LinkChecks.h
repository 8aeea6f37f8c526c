// What the end-to-end tests share besides the recording link: polling, and the check that a
// failed link's codes come from the client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ads/Status.h"
#include "tests/support/RecordingLink.h"

namespace tarsen::test {

// Polls `condition` until it holds or two seconds pass.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The code at the end of an error text.
inline std::int32_t codeOf(const std::string& text) {
    return std::stoi(text.substr(text.find_last_of(" :") + 1));
}

// The texts' codes of a failed link come from the client, not from the PLC.
inline void expectClientCodes(const std::vector<Text>& errors) {
    for (const Text& error : errors)
        EXPECT_EQ(ads::originOf(codeOf(error.text)), ads::StatusOrigin::Client) << error.text;
}

}  // namespace tarsen::test
