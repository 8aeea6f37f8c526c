#include "bench/Placement.h"

#include <sched.h>

#include <atomic>

namespace tarsen::bench {

namespace {

std::atomic<PlacementMode> mode{PlacementMode::Split};

// The modes by their names on the command line and in the report.
struct NamedMode {
    PlacementMode mode;
    const char* name;
};
constexpr NamedMode kModeNames[] = {
    {PlacementMode::Split, "split"},
    {PlacementMode::Same, "same"},
    {PlacementMode::Free, "free"},
};

void pinTo(int cpu) noexcept {
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
}

}  // namespace

void setPlacementMode(PlacementMode m) noexcept {
    mode = m;
}

PlacementMode placementMode() noexcept {
    return mode;
}

bool parsePlacementMode(const std::string& text, PlacementMode& m) noexcept {
    for (const NamedMode& entry : kModeNames) {
        if (text == entry.name) {
            m = entry.mode;
            return true;
        }
    }
    return false;
}

const char* placementName(PlacementMode m) noexcept {
    for (const NamedMode& entry : kModeNames) {
        if (entry.mode == m) return entry.name;
    }
    return "?";
}

Placement::Placement() {
    if (mode == PlacementMode::Free || sched_getaffinity(0, sizeof original_, &original_) != 0) {
        return;
    }
    saved_ = true;
    // The first two CPUs this process may use; one CPU serves both ends when there is no other.
    for (int cpu = 0; cpu < CPU_SETSIZE && clientCpu_ < 0; ++cpu) {
        if (!CPU_ISSET(cpu, &original_)) continue;
        if (serverCpu_ < 0) {
            serverCpu_ = cpu;
        } else {
            clientCpu_ = cpu;
        }
    }
    if (mode == PlacementMode::Same || clientCpu_ < 0) clientCpu_ = serverCpu_;
}

Placement::~Placement() {
    if (saved_) sched_setaffinity(0, sizeof original_, &original_);
}

void Placement::serverSide() noexcept {
    pinTo(serverCpu_);
}

void Placement::clientSide() noexcept {
    pinTo(clientCpu_);
}

}  // namespace tarsen::bench
