/*
 * Turns a process-wide placement mode into CPU affinity for the calling thread. A Placement
 * consults the mode only in its constructor, where it picks two CPU numbers; serverSide() and
 * clientSide() then pin to them, and the destructor puts the saved CPU set back. A mode set later
 * does not move an existing Placement.
 */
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
    const char* text;
};
constexpr NamedMode kModeNames[] = {
    {PlacementMode::Split, "split",
     "split (the server's threads on one CPU, the caller on another: each reply wakes another "
     "CPU)"},
    {PlacementMode::Same, "same",
     "same (both ends on one CPU: no cross-CPU wake-up, so what the code adds shows)"},
    {PlacementMode::Free, "free", "free (wherever the scheduler puts them)"},
};

// A negative number means that no CPU was chosen, and the thread's CPU set stays as it is.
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

// Matches the exact, case-sensitive name; m is left untouched when none fits.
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

const char* placementText(PlacementMode m) noexcept {
    for (const NamedMode& entry : kModeNames) {
        if (entry.mode == m) return entry.text;
    }
    return "?";
}

Placement::Placement() {
    // On this return both CPUs stay -1 and saved_ false, so pinning and the destructor do nothing.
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
    // With CPUs 2 and 5 allowed, split gives server 2 and caller 5, same gives 2 and 2.
    if (mode == PlacementMode::Same || clientCpu_ < 0) clientCpu_ = serverCpu_;
}

Placement::~Placement() {
    // Pid 0 is the calling thread, so destroy the object on the thread that constructed it.
    if (saved_) sched_setaffinity(0, sizeof original_, &original_);
}

void Placement::serverSide() noexcept {
    pinTo(serverCpu_);
}

void Placement::clientSide() noexcept {
    pinTo(clientCpu_);
}

}  // namespace tarsen::bench
