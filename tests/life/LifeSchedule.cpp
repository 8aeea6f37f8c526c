/*
 * Turns a seed into one life: a time line of PLC faults and the operator's commands laid over it.
 * Each value comes from a single stream of draws taken in code order, so a seed repeats its life
 * exactly, and a draw added, dropped or moved changes what the same seed gives from there on. The
 * events are drawn first, the latest end among them gives the life's length, and the commands are
 * then drawn past that end. Events written by hand skip the first step and use the seed for their
 * commands alone.
 */
#include "tests/life/LifeSchedule.h"

#include <algorithm>
#include <array>
#include <sstream>

namespace tarsen::test::life {

namespace {

using namespace std::chrono_literals;

// Weights are relative: drawKind adds them up, so they need not keep to their present sum of 100.
struct Weighted {
    EventKind kind;
    unsigned weight;
};
// Silent lines, kills and STOP are what a real stage sees most; the faults that fall into an
// Open are rarer but find what no written test does.
constexpr std::array<Weighted, 10> kKinds{{
    {EventKind::Restart, 12},
    {EventKind::Download, 10},
    {EventKind::ConfigMode, 10},
    {EventKind::Stop, 12},
    {EventKind::Silence, 14},
    {EventKind::Kill, 12},
    {EventKind::LateReplies, 10},
    {EventKind::OddSamples, 8},
    {EventKind::RestartInOpen, 6},
    {EventKind::SilenceInOpen, 6},
}};

// Walks the table, taking each weight off the pick until the rest fits. A pick of 25 passes
// Restart (13 left) and Download (3 left) and lands on ConfigMode.
EventKind drawKind(Draws& draws) {
    unsigned total = 0;
    for (const Weighted& w : kKinds) total += w.weight;
    auto pick = static_cast<unsigned>(draws.between(1, total));
    for (const Weighted& w : kKinds) {
        if (pick <= w.weight) return w.kind;
        pick -= w.weight;
    }
    return kKinds.back().kind;
}

Millis drawMillis(Draws& draws, std::int64_t low, std::int64_t high) {
    return Millis(draws.between(low, high));
}

// The kind is drawn first, since it decides which further draws follow and what `detail` means: a
// delay in ms, a width in bytes or a count of handles.
LifeEvent drawEvent(Draws& draws, Millis at) {
    LifeEvent event;
    event.at = at;
    event.kind = drawKind(draws);
    switch (event.kind) {
        case EventKind::Restart:
        case EventKind::Download:
            break;
        case EventKind::ConfigMode:
            event.length = drawMillis(draws, 500, 4000);
            break;
        case EventKind::Stop:
            event.length = drawMillis(draws, 500, 5000);
            break;
        case EventKind::Silence:
            event.length = drawMillis(draws, 300, 6000);
            break;
        case EventKind::Kill:
            event.length = drawMillis(draws, 200, 3000);
            break;
        case EventKind::LateReplies:
            event.length = drawMillis(draws, 2000, 6000);
            // The range spans the default request time-out of 1000 ms, so some lives have slow
            // answers and others have requests that time out.
            event.detail = static_cast<std::uint32_t>(draws.between(300, 1500));
            break;
        case EventKind::OddSamples:
            event.length = drawMillis(draws, 2000, 6000);
            // A REAL has 4 bytes, so the samples come either too narrow or too wide.
            event.detail = draws.chance(50) ? 2U : 8U;
            break;
        case EventKind::RestartInOpen:
        case EventKind::SilenceInOpen:
            // Here the length is how long the PLC stays down; the second fault waits until
            // `detail` more handles have been asked after the start, 1 being the very next.
            event.length = drawMillis(draws, 200, 1500);
            event.detail = static_cast<std::uint32_t>(draws.between(1, 11));
            break;
    }
    return event;
}

// Gaps are at most 1500 ms, so the last command falls no earlier than that before `until`. With
// `until` 2 s past the last event's end, at least one command comes 500 ms or more after it.
std::vector<OperatorCommand> drawCommands(Draws& draws, Millis until) {
    std::vector<OperatorCommand> commands;
    for (Millis at = drawMillis(draws, 300, 1000); at < until; at += drawMillis(draws, 300, 1500)) {
        OperatorCommand command;
        command.at = at;
        const auto roll = draws.between(1, 100);
        command.kind = roll <= 50   ? CommandKind::Jog
                       : roll <= 85 ? CommandKind::Read
                                    : CommandKind::Teach;
        // Button and distance are drawn even for a read, which uses neither: each command takes
        // the same number of draws, so changing the shares of the kinds leaves the later times as
        // they were.
        command.button = static_cast<std::uint8_t>(draws.between(0, 3));
        command.distance = static_cast<float>(draws.between(10, 80)) / 10.0F;
        commands.push_back(command);
    }
    return commands;
}

const char* nameOf(CommandKind kind) noexcept {
    switch (kind) {
        case CommandKind::Jog:
            return "jog";
        case CommandKind::Teach:
            return "teach";
        case CommandKind::Read:
            return "where";
    }
    return "?";
}

}  // namespace

const char* nameOf(EventKind kind) noexcept {
    switch (kind) {
        case EventKind::Restart:
            return "restart";
        case EventKind::Download:
            return "download";
        case EventKind::ConfigMode:
            return "config mode";
        case EventKind::Stop:
            return "STOP";
        case EventKind::Silence:
            return "silent line";
        case EventKind::Kill:
            return "killed";
        case EventKind::LateReplies:
            return "late replies";
        case EventKind::OddSamples:
            return "samples of another width";
        case EventKind::RestartInOpen:
            return "killed, then a restart in the next Open";
        case EventKind::SilenceInOpen:
            return "killed, then a silence in the next Open";
    }
    return "?";
}

// SplitMix64: the state steps by an odd constant and the result is mixed from it, so neighbouring
// seeds give unrelated streams, the same on every platform.
std::uint64_t Draws::next() noexcept {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31U);
}

// Both ends are included: between(1, 6) takes the remainder by 6, 0 to 5, and adds 1. An empty or
// single-valued range returns `low` without advancing the stream.
std::int64_t Draws::between(std::int64_t low, std::int64_t high) noexcept {
    if (high <= low) return low;
    const auto span = static_cast<std::uint64_t>(high - low) + 1U;
    return low + static_cast<std::int64_t>(next() % span);
}

// Both ways of placing the next event move forward from the present one's start, so the events are
// in order without a sort.
LifeSchedule scheduleFor(std::uint64_t seed) {
    Draws draws(seed);
    LifeSchedule schedule;
    schedule.seed = seed;
    const auto count = draws.between(3, 6);
    Millis at = drawMillis(draws, 1000, 3000);
    for (std::int64_t i = 0; i < count; ++i) {
        const LifeEvent event = drawEvent(draws, at);
        schedule.events.push_back(event);
        // One in five falls into the one before; the others come once it is over.
        at = draws.chance(20) ? event.at + drawMillis(draws, 200, 1500)
                              : event.end() + drawMillis(draws, 1000, 5000);
    }
    // The last event need not end last: one from 2000 to 8000 ms outlasts one that falls into it
    // at 3000 for 500 ms.
    for (const LifeEvent& event : schedule.events)
        schedule.length = std::max(schedule.length, event.end());
    schedule.commands = drawCommands(draws, schedule.length + 2s);
    return schedule;
}

LifeSchedule scheduleOf(std::vector<LifeEvent> events, std::uint64_t seed) {
    Draws draws(seed);
    LifeSchedule schedule;
    schedule.seed = seed;
    // Stable, so events given for the same time keep the caller's order.
    std::ranges::stable_sort(events, {}, &LifeEvent::at);
    schedule.events = std::move(events);
    for (const LifeEvent& event : schedule.events)
        schedule.length = std::max(schedule.length, event.end());
    schedule.commands = drawCommands(draws, schedule.length + 2s);
    return schedule;
}

// The tests compare schedules by this text, which leaves out the commands' buttons and distances:
// schedules that differ only there read alike.
std::string describe(const LifeSchedule& schedule) {
    std::ostringstream out;
    out << "seed " << schedule.seed << " (replay: --seed " << schedule.seed << ")\n";
    for (const LifeEvent& event : schedule.events) {
        out << "  at " << event.at.count() << " ms: " << nameOf(event.kind);
        if (event.length.count() > 0) out << " for " << event.length.count() << " ms";
        if (event.kind == EventKind::LateReplies)
            out << ", each reply " << event.detail << " ms late";
        if (event.kind == EventKind::OddSamples) out << ", a REAL in " << event.detail << " bytes";
        if (event.kind == EventKind::RestartInOpen || event.kind == EventKind::SilenceInOpen)
            out << ", at handle " << event.detail;
        out << "\n";
    }
    out << "  commands:";
    for (const OperatorCommand& command : schedule.commands)
        out << " " << command.at.count() << ":" << nameOf(command.kind);
    out << "\n";
    return out.str();
}

}  // namespace tarsen::test::life
