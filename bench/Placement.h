// Where the threads of a request/reply benchmark run. A round trip over loopback costs about
// twice as much when the two ends sit on different CPUs (each reply wakes a CPU that went idle)
// as when they share one, and left to itself the scheduler picks one or the other from run to
// run. So the floor and every round-trip benchmark place their two ends alike (scripts/bench runs
// the round trips in both split and same, and reports both):
//   split  the server's threads on one CPU, the caller on another (the default)
//   same   both on one CPU
//   free   wherever the scheduler puts them
// The server's threads inherit the CPU of the thread that starts them: construct the server
// between serverSide() and clientSide().
#pragma once

#include <sched.h>

#include <string>

namespace tarsen::bench {

enum class PlacementMode { Split, Same, Free };

// Set once from the command line (--placement=split|same|free) before the benchmarks run.
void setPlacementMode(PlacementMode mode) noexcept;
PlacementMode placementMode() noexcept;
bool parsePlacementMode(const std::string& text, PlacementMode& mode) noexcept;
const char* placementName(PlacementMode mode) noexcept;
// The mode as the report says it: its name and where it puts the two ends.
const char* placementText(PlacementMode mode) noexcept;

// Pins the calling thread for the benchmark's two ends; restores its CPU set when it goes.
class Placement {
  public:
    Placement();
    ~Placement();
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;

    void serverSide() noexcept;  // threads started from now on run on the server's CPU
    void clientSide() noexcept;  // this thread runs on the caller's CPU

  private:
    bool saved_ = false;
    cpu_set_t original_{};  // the caller's CPU set, restored at the end
    int serverCpu_ = -1;
    int clientCpu_ = -1;
};

}  // namespace tarsen::bench
