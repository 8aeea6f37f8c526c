// What the end-to-end tests share besides the recording link: polling (tests/support), and the
// check that a failed link's codes come from the client.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ads/Status.h"
#include "tests/support/Eventually.h"
#include "tests/support/RecordingLink.h"

namespace tarsen::test {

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
