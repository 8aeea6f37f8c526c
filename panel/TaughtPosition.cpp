#include "panel/TaughtPosition.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace tarsen::panel {

namespace {

// The number after `label`, up to the end of its line. Read without a locale (from_chars), so a
// comma is made a point first.
std::optional<double> numberAfter(std::string_view text, std::string_view label) {
    const std::size_t at = text.find(label);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + label.size());
    std::string digits(rest.substr(0, rest.find('\n')));
    std::replace(digits.begin(), digits.end(), ',', '.');
    double value = 0.0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || error != std::errc() || stop != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<Point> positionOfTeachText(std::string_view text) {
    if (!text.starts_with("Current position\n")) return std::nullopt;
    const auto x = numberAfter(text, "\n X: ");
    const auto y = numberAfter(text, "\n Y: ");
    if (!x || !y) return std::nullopt;
    return Point{*x, *y};
}

}  // namespace tarsen::panel
