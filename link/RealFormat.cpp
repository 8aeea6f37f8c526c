#include "link/RealFormat.h"

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace tarsen::detail {
namespace {

constexpr int kSignificantDigits = 7;

// The general format's range of fixed-point notation, as decimal exponents: from 0.0001 up to
// the numbers whose integer digits all fit in the significant ones (9999999).
constexpr int kSmallestFixedExponent = -4;
constexpr int kLargestFixedExponent = kSignificantDigits - 1;

// A float's exact decimal expansion has at most 112 significant digits; asking for more makes
// the scientific form exact, so rounding below sees the true value, not a rounded one.
constexpr int kExactDigits = 120;

struct Decimal {
    std::array<char, kSignificantDigits> digits{};  // '0'..'9', the first one not '0'
    int count = 0;                                  // digits kept after dropping zeros
    int exponent = 0;                               // value = d.ddd x 10^exponent
};

Decimal roundToSignificant(double magnitude) {
    std::array<char, kExactDigits + 16> text{};
    auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), magnitude,
                                   std::chars_format::scientific, kExactDigits);
    (void)ec;  // the buffer is large enough for every double in this form
    // text is "d.dddd...e[+-]xx"
    const char* exponentMark = text.data();
    while (exponentMark < end && *exponentMark != 'e') ++exponentMark;
    int exponent = std::atoi(exponentMark + 1);

    std::array<char, kExactDigits + 1> all{};
    int n = 0;
    for (const char* p = text.data(); p < exponentMark; ++p) {
        if (*p != '.') all[static_cast<std::size_t>(n++)] = *p;
    }

    Decimal result;
    for (int i = 0; i < kSignificantDigits; ++i) {
        result.digits[static_cast<std::size_t>(i)] = all[static_cast<std::size_t>(i)];
    }
    if (all[kSignificantDigits] >= '5') {  // halves go away from zero
        int i = kSignificantDigits - 1;
        while (i >= 0 && result.digits[static_cast<std::size_t>(i)] == '9') {
            result.digits[static_cast<std::size_t>(i--)] = '0';
        }
        if (i >= 0) {
            ++result.digits[static_cast<std::size_t>(i)];
        } else {  // 9999999.5 became 10000000
            result.digits.fill('0');
            result.digits[0] = '1';
            ++exponent;
        }
    }
    result.exponent = exponent;
    result.count = kSignificantDigits;
    while (result.count > 1 && result.digits[static_cast<std::size_t>(result.count - 1)] == '0') {
        --result.count;
    }
    return result;
}

const char* decimalSeparator() {
    const std::lconv* conventions = std::localeconv();
    if (conventions == nullptr || conventions->decimal_point == nullptr ||
        conventions->decimal_point[0] == '\0') {
        return ".";
    }
    return conventions->decimal_point;
}

void appendFixed(std::string& out, const Decimal& d) {
    if (d.exponent < 0) {
        out += '0';
        out += decimalSeparator();
        out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
        out.append(d.digits.data(), static_cast<std::size_t>(d.count));
        return;
    }
    const int integerDigits = d.exponent + 1;
    for (int i = 0; i < integerDigits; ++i) {
        out += i < d.count ? d.digits[static_cast<std::size_t>(i)] : '0';
    }
    if (d.count > integerDigits) {
        out += decimalSeparator();
        out.append(d.digits.data() + integerDigits,
                   static_cast<std::size_t>(d.count - integerDigits));
    }
}

void appendScientific(std::string& out, const Decimal& d) {
    out += d.digits[0];
    if (d.count > 1) {
        out += decimalSeparator();
        out.append(d.digits.data() + 1, static_cast<std::size_t>(d.count - 1));
    }
    out += 'E';
    out += d.exponent < 0 ? '-' : '+';
    const int magnitude = std::abs(d.exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
}

}  // namespace

void appendReal(std::string& out, float value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::signbit(value)) out += '-';
    if (std::isinf(value)) {
        out += "Infinity";
        return;
    }
    const double magnitude = std::fabs(static_cast<double>(value));
    if (magnitude == 0.0) {
        out += '0';
        return;
    }
    const Decimal d = roundToSignificant(magnitude);
    if (d.exponent >= kSmallestFixedExponent && d.exponent <= kLargestFixedExponent) {
        appendFixed(out, d);
    } else {
        appendScientific(out, d);
    }
}

std::string formatReal(float value) {
    std::string out;
    appendReal(out, value);
    return out;
}

}  // namespace tarsen::detail
