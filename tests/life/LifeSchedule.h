// A life of the virtual PLC drawn from a seed: its events (restarts, downloads, config mode,
// STOP, silent lines, the process killed and started again, late replies, samples of another
// width, a restart or a silence that falls into the link's next Open) and the operator's commands
// all along. The same seed gives the same schedule on every machine: the draws come from a
// generator of our own, not from the standard library's distributions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarsen::test::life {

using Millis = std::chrono::milliseconds;

enum class EventKind : std::uint8_t {
    Restart,        // the runtime restarts: handles stale
    Download,       // a program loaded again: a new symbol version
    ConfigMode,     // for `length`
    Stop,           // for `length`
    Silence,        // the line silent for `length`
    Kill,           // the process killed, started again on its port after `length`
    LateReplies,    // each reply `detail` ms late, for `length`
    OddSamples,     // a REAL's samples `detail` bytes wide, for `length`
    RestartInOpen,  // kill for `length`, then a restart at the `detail`th handle of the next Open
    SilenceInOpen,  // kill for `length`, then a silence of 3 s at the `detail`th handle made
};

const char* nameOf(EventKind kind) noexcept;

struct LifeEvent {
    Millis at{0};
    EventKind kind = EventKind::Restart;
    Millis length{0};
    std::uint32_t detail = 0;

    // When the PLC is itself again, as far as the schedule knows (a fault that falls into an
    // Open ends when it fired, which the run tells).
    Millis end() const noexcept { return at + length; }
};

enum class CommandKind : std::uint8_t { Jog, Teach, Read };

struct OperatorCommand {
    Millis at{0};
    CommandKind kind = CommandKind::Read;
    // A jog: which of the four buttons (0 up, 1 down, 2 left, 3 right) and how far it goes.
    std::uint8_t button = 0;
    float distance = 0.0F;
};

struct LifeSchedule {
    std::uint64_t seed = 0;
    std::vector<LifeEvent> events;          // by time
    std::vector<OperatorCommand> commands;  // by time
    Millis length{0};                       // the last event's end, or the last command
};

// A schedule of a few events over about 20 s, with commands every 0.3 s to 1.5 s.
LifeSchedule scheduleFor(std::uint64_t seed);
// A life written by hand: these events, and commands drawn from `seed` as scheduleFor() draws
// them, until 2 s after the last event's end.
LifeSchedule scheduleOf(std::vector<LifeEvent> events, std::uint64_t seed);
// The schedule in lines that say what happens when, with the seed that replays it.
std::string describe(const LifeSchedule& schedule);

// The generator of the draws (splitmix64): fixed, small, and the same everywhere.
class Draws {
  public:
    explicit Draws(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() noexcept;
    // A number from `low` to `high`, both included.
    std::int64_t between(std::int64_t low, std::int64_t high) noexcept;
    bool chance(unsigned percent) noexcept { return between(1, 100) <= percent; }

  private:
    std::uint64_t state_;
};

}  // namespace tarsen::test::life
