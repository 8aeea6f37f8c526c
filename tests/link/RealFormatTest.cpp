// REAL values in general format with at most 7 significant digits.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "link/RealFormat.h"
#include "tests/support/ScopedLocale.h"

namespace tarsen::detail {
namespace {

struct Case {
    float value;
    const char* english;  // under the C locale; the German form swaps '.' for ','
};

const Case kCases[] = {
    {12.5F, "12.5"},
    {1.0F / 3.0F, "0.3333333"},
    {15000000.0F, "1.5E+07"},
    {0.00001F, "1E-05"},
    {-0.25F, "-0.25"},
    {1234567.875F, "1234568"},    // rounding carries into the last kept digit
    {0.000099999999F, "0.0001"},  // rounding carries into a new leading digit
    {9999999.0F, "9999999"},
    {10000000.0F, "1E+07"},
    {1234567.5F, "1234568"},  // an exact half goes away from zero
    {-1234567.5F, "-1234568"},
    {1234568.5F, "1234569"},  // away from zero, where ties to even would give 1234568
    {-1234568.5F, "-1234569"},
    {0.0001F, "0.0001"},  // exponent -4: still fixed
    {0.00012345678F, "0.0001234568"},
    {123456.7F, "123456.7"},
    {100.0F, "100"},
    {0.0F, "0"},
    {-0.0F, "-0"},
    {1.0F, "1"},
    {3.4028235e38F, "3.402823E+38"},
    {1.0e-45F, "1.401298E-45"},  // the smallest subnormal, exactly 1.4012984...E-45
    {std::numeric_limits<float>::quiet_NaN(), "NaN"},
    {std::numeric_limits<float>::infinity(), "Infinity"},
    {-std::numeric_limits<float>::infinity(), "-Infinity"},
};

std::string german(const char* english) {
    std::string out = english;
    for (char& c : out) {
        if (c == '.') c = ',';
    }
    return out;
}

TEST(RealFormat, GeneralFormatWithSevenSignificantDigitsInTheCLocale) {
    for (const Case& c : kCases) EXPECT_EQ(formatReal(c.value), c.english) << c.english;
}

TEST(RealFormat, DecimalSeparatorFollowsTheThreadsLocaleAtTheMomentOfFormatting) {
    {
        tarsen::test::ScopedThreadLocale de;
        ASSERT_TRUE(de.ok()) << "the de_DE.UTF-8 locale must be installed (scripts/setup does)";
        for (const Case& c : kCases) EXPECT_EQ(formatReal(c.value), german(c.english)) << c.english;
    }
    EXPECT_EQ(formatReal(12.5F), "12.5") << "back under the C locale";
}

TEST(RealFormat, TheGlobalLocaleCountsWhenTheThreadHasNoneOfItsOwn) {
    const char* before = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = before != nullptr ? before : "C";
    ASSERT_NE(std::setlocale(LC_NUMERIC, tarsen::test::kGermanLocale), nullptr);
    EXPECT_EQ(formatReal(-0.25F), "-0,25");
    std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
}  // namespace tarsen::detail
