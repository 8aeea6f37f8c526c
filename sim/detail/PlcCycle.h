// The virtual PLC's cycle thread: steps the stage every cycle while it moves, sleeps while it is
// at rest until a write changes a value, and watches the PLC's life (logs each change of it, and
// has every connection closed at a switch to config mode).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "sim/Faults.h"
#include "sim/Logger.h"
#include "sim/detail/Runtime.h"
#include "sim/detail/ServerStop.h"

namespace tarsen::sim {

class PlcCycle {
  public:
    PlcCycle(std::chrono::milliseconds period, Runtime& runtime, Faults& faults, ServerStop& stop,
             const Logger& log, std::function<void()> closeEveryConnection);

    void start();
    // After the stop was requested.
    void join();

  private:
    void cycleLoop();
    // Closes every connection at a switch to config mode, and logs each change of the PLC's life.
    void watchThePlcsLife();
    void log(const std::string& line) const;

    std::chrono::milliseconds period_;
    Runtime& runtime_;
    Faults& faults_;
    ServerStop& stop_;
    const Logger& log_;
    std::function<void()> closeEveryConnection_;
    std::thread thread_;

    // What the cycle thread last saw of the PLC's life, to log its changes.
    struct LifeSeen {
        std::uint64_t restarts = 0;
        std::uint64_t downloads = 0;
        std::uint64_t configModes = 0;
        bool config = false;
        bool stopped = false;
        bool silent = false;
    } lifeSeen_;
};

}  // namespace tarsen::sim
