// The NetId text of the public headers: what parses, what each bad text is told as, and that a
// NetId formatted reads back as itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "ads/NetIdText.h"

namespace tarsen::ads {
namespace {

using ::testing::HasSubstr;

TEST(NetIdText, ParsesSixNumbersAndFormatsThemBack) {
    // The texts take each part to both ends of its range, 0 and 255.
    for (const char* text : {"5.21.69.109.1.1", "0.0.0.0.0.0", "255.255.255.255.255.255"}) {
        std::string why = "untouched";
        const auto netId = parseNetId(text, &why);
        // Stops the test before the empty result would be dereferenced below; `why` is only shown
        // then, not checked.
        ASSERT_TRUE(netId) << text << ": " << why;
        EXPECT_EQ(formatNetId(*netId), text);
    }
    const auto netId = parseNetId("172.16.17.10.1.1");
    ASSERT_TRUE(netId);
    // The same numbers in hex, 172 being 0xAC: the first number of the text must land in b[0].
    const std::uint8_t bytes[6] = {0xAC, 0x10, 0x11, 0x0A, 0x01, 0x01};
    EXPECT_EQ(0, std::memcmp(netId->b, bytes, 6));
    // Built from bytes, without the parser, so that an error made alike in both directions still
    // shows.
    EXPECT_EQ(formatNetId(AmsNetId{{10, 0, 0, 7, 1, 1}}), "10.0.0.7.1.1");
}

struct BadText {
    const char* text;
    // Matched as a substring, so a row may give just the telling part of the message.
    const char* why;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in BadText's namespace; the
// quotes make an empty text or a leading space visible.
void PrintTo(const BadText& bad, std::ostream* os) {
    *os << "'" << bad.text << "'";
}

class BadNetIdText : public ::testing::TestWithParam<BadText> {};

TEST_P(BadNetIdText, IsRefusedWithWhatIsWrong) {
    std::string why;
    EXPECT_FALSE(parseNetId(GetParam().text, &why));
    EXPECT_THAT(why, HasSubstr(GetParam().why));
    // Leaves out the second argument: refusing must not depend on having a string to write to.
    EXPECT_FALSE(parseNetId(GetParam().text)) << "the same without a reason asked for";
}

// Parts count from 1, and a trailing dot begins a seventh. 99999999999 does not fit 32 bits, yet
// must be told in full, not wrapped. The text with commas has no dot, but the bad character is to
// be told, not the missing parts.
INSTANTIATE_TEST_SUITE_P(
    Texts, BadNetIdText,
    ::testing::Values(BadText{"", "an empty text, not 6 numbers separated by dots"},
                      BadText{"5.21.69.109.1", "too few parts in '5.21.69.109.1': 5 of 6"},
                      BadText{"5.21.69.109.1.1.1", "too many parts in '5.21.69.109.1.1.1'"},
                      BadText{"5.21.69.109.1.1.", "too many parts"},
                      BadText{"5.21.300.109.1.1", "part 3 is 300, above 255"},
                      BadText{"5.21.69.109.1.99999999999", "part 6 is 99999999999, above 255"},
                      BadText{"5.2x.69.109.1.1", "part 2, '2x', has 'x', which is not a digit"},
                      BadText{"5.21.69.-1.1.1", "part 4, '-1', has '-', which is not a digit"},
                      BadText{" 5.21.69.109.1.1", "part 1, ' 5', has ' '"},
                      BadText{"5.21..109.1.1", "part 3 is empty"},
                      BadText{"5,21,69,109,1,1", "has ','"}));

}  // namespace
}  // namespace tarsen::ads
