// The position that a teach text reports: "Current position\n X: 12.5\n Y: 10\n will be saved as
// Pin1 Position". The link tells the taught position only in that text, so a panel without
// another source reads it back from there.
#pragma once

#include <optional>
#include <string_view>

namespace tarsen::panel {

struct Point {
    double x;
    double y;
};

// What is taught, as far as it is known.
struct TaughtPositions {
    std::optional<Point> pin1;
    std::optional<Point> opposite;
};

// The X and Y of a teach text, or none when `text` is not one or a number is not finite. The
// numbers are written with the decimal separator of the C locale, which may be a comma.
std::optional<Point> positionOfTeachText(std::string_view text);

}  // namespace tarsen::panel
