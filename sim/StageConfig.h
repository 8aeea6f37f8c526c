// How the virtual PLC's stage is built: where it starts, how far and how fast it travels.
#pragma once

#include <chrono>

namespace tarsen::sim {

struct Position {
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const Position&, const Position&) = default;
};

struct TravelRange {
    double min;
    double max;
};

struct StageConfig {
    Position start{10.0, 10.0};  // where both axes stand when the PLC starts
    TravelRange x{0.0, 100.0};   // travel limits of each axis
    TravelRange y{0.0, 100.0};
    double speed = 20.0;  // units per second, each axis
    std::chrono::milliseconds cycle{10};
};

}  // namespace tarsen::sim
