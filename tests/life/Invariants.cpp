#include "tests/life/Invariants.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <sstream>

#include "ads/Ams.h"
#include "ads/Status.h"

namespace tarsen::test::life {

namespace {

using namespace std::chrono_literals;
namespace st = ads::status;

constexpr Millis kNoticeSlack{6000};  // a loss this long after its fault ended is still its
constexpr Millis kStateSettles{500};  // after a failed command, the state it left
constexpr Millis kWatchGrace{2000};   // after an Open, the watch's first readings
constexpr std::size_t kMaxConnections = 4;
constexpr Millis kConnectionWindow{5000};
constexpr std::size_t kMaxRequests = 80;
constexpr Millis kRequestWindow{1000};

std::string at(Millis time) {
    return std::to_string(time.count()) + " ms";
}

// The state the host had been told last at `time`; nothing before the first.
const StateMark* stateAt(const Observed& seen, Millis time) {
    const StateMark* last = nullptr;
    for (const StateMark& mark : seen.states) {
        if (mark.at > time) break;
        last = &mark;
    }
    return last;
}

// When the link went open last, up to `time`.
std::optional<Millis> openSince(const Observed& seen, Millis time) {
    std::optional<Millis> since;
    for (const StateMark& mark : seen.states) {
        if (mark.at > time) break;
        if (mark.state.phase != LinkPhase::Open)
            since.reset();
        else if (!since)
            since = mark.at;
    }
    return since;
}

bool faultBegan(const Observed& seen, Millis from, Millis to) {
    return std::ranges::any_of(
        seen.faults, [&](const FaultMark& f) { return f.begin >= from && f.begin <= to; });
}

// Whether the host was told the link was lost from `from` to `to`.
bool lossTold(const Observed& seen, Millis from, Millis to) {
    return std::ranges::any_of(seen.states, [&](const StateMark& mark) {
        return mark.state.phase == LinkPhase::Lost && mark.at >= from && mark.at <= to;
    });
}

// A command that failed while the link said open, with no fault just before it to excuse it. A
// failure that the link told as a loss as it came was not met while open, even when a check then
// found the line answering again at once (a reply that came late on a slow line): the link may
// say open again, and its next commands are judged by the same rule.
void checkCommands(const Observed& seen, std::vector<Violation>& out) {
    for (const CommandMark& command : seen.commands) {
        if (!command.sent || !command.failed) continue;
        if (faultBegan(seen, command.begin - kFaultExcuses, command.end)) continue;
        if (lossTold(seen, command.begin, command.end + kStateSettles)) continue;
        const StateMark* after = stateAt(seen, command.end + kStateSettles);
        if (!after || after->state.phase != LinkPhase::Open) continue;
        if (command.kind == CommandKind::Read) {
            const auto since = openSince(seen, command.begin);
            if (!since || command.begin - *since < kWatchGrace) continue;
        }
        out.push_back({"open while a command fails", "at " + at(command.begin) + ": " +
                                                         command.what + " (no fault since " +
                                                         at(command.begin - kFaultExcuses) + ")"});
    }
}

// The most events of `times` in any window of `width`, and where that window began (in whole
// milliseconds, rounded down).
std::pair<std::size_t, Millis> peak(const std::vector<Micros>& times, Millis width) {
    std::vector<Micros> sorted = times;
    std::ranges::sort(sorted);
    std::pair<std::size_t, Millis> best{0, Millis(0)};
    std::size_t first = 0;
    for (std::size_t last = 0; last < sorted.size(); ++last) {
        while (sorted[last] - sorted[first] >= width) ++first;
        if (last - first + 1 > best.first)
            best = {last - first + 1, std::chrono::floor<Millis>(sorted[first])};
    }
    return best;
}

void checkLoad(const Observed& seen, std::vector<Violation>& out) {
    if (const auto [count, from] = peak(seen.connections, kConnectionWindow);
        count > kMaxConnections)
        out.push_back({"at most 4 connections in any 5 s",
                       std::to_string(count) + " connections from " + at(from)});
    if (const auto [count, from] = peak(seen.requests, kRequestWindow); count > kMaxRequests)
        out.push_back({"at most 80 requests in any second",
                       std::to_string(count) + " requests from " + at(from)});
}

bool statusIs(const LinkState& state, std::initializer_list<std::int32_t> codes) {
    return std::ranges::find(codes, state.status) != codes.end();
}

// Whether a loss's reason is of the kind of fault it may come from.
bool fits(EventKind kind, const LinkState& lost) {
    switch (kind) {
        case EventKind::Restart:
            return statusIs(lost, {st::SymbolVersionInvalid, st::Timeout});
        case EventKind::Download:
            return statusIs(lost, {st::SymbolVersionInvalid, st::Timeout}) ||
                   lost.reason.find("loaded again") != std::string::npos;
        case EventKind::ConfigMode:
            return statusIs(lost, {st::SocketError, st::TargetPortNotFound, st::Timeout}) ||
                   lost.adsState == ads::adsstate::Config;
        case EventKind::Stop:
            return lost.adsState == ads::adsstate::Stop || statusIs(lost, {st::InvalidState});
        case EventKind::Silence:
        case EventKind::LateReplies:
            return statusIs(lost, {st::Timeout});
        case EventKind::Kill:
        case EventKind::RestartInOpen:
        case EventKind::SilenceInOpen:
            return statusIs(lost, {st::SocketError, st::PortNotOpen, st::Timeout});
        case EventKind::OddSamples:
            return false;  // a sample that does not fit is told as such, and is no loss
    }
    return false;
}

void checkLosses(const Observed& seen, std::vector<Violation>& out) {
    LinkPhase before = LinkPhase::Closed;
    for (const StateMark& mark : seen.states) {
        const LinkPhase was = before;
        before = mark.state.phase;
        if (mark.state.phase != LinkPhase::Lost || was != LinkPhase::Open) continue;
        std::vector<EventKind> candidates;
        for (const FaultMark& fault : seen.faults)
            if (fault.begin <= mark.at && fault.end + kNoticeSlack >= mark.at)
                candidates.push_back(fault.kind);
        const std::string told = "lost at " + at(mark.at) + ": " + mark.state.reason;
        if (candidates.empty()) {
            out.push_back({"a loss without a fault", told});
            continue;
        }
        if (std::ranges::none_of(candidates, [&](EventKind k) { return fits(k, mark.state); })) {
            std::string kinds;
            for (EventKind k : candidates)
                kinds += std::string(kinds.empty() ? "" : ", ") + nameOf(k);
            out.push_back(
                {"each loss's reason of its fault's kind", told + " (faults: " + kinds + ")"});
        }
    }
}

void checkReadings(const Observed& seen, std::vector<Violation>& out) {
    for (const CommandMark& command : seen.commands) {
        if (!command.notifiedAt) continue;
        for (const FaultMark& fault : seen.faults) {
            if (fault.kind != EventKind::OddSamples) continue;
            if (*command.notifiedAt < fault.begin || *command.notifiedAt > fault.end) continue;
            out.push_back({"no live reading from samples of another width",
                           "where at " + at(command.begin) + " gave a reading notified at " +
                               at(*command.notifiedAt)});
            break;
        }
    }
}

}  // namespace

std::vector<Violation> judge(const Observed& seen) {
    std::vector<Violation> out;
    checkCommands(seen, out);
    if (!seen.openAgainAt || !seen.finalJogReached)
        out.push_back(
            {"open again within the bound, and a jog reaches its target",
             "after the last fault's end at " + at(seen.lastFaultEnd) + ": " + seen.finalJog});
    checkLoad(seen, out);
    checkLosses(seen, out);
    checkReadings(seen, out);
    if (!seen.closeHeld) out.push_back({"Close leaves the link closed", seen.close});
    return out;
}

std::string describe(const Observed& seen) {
    std::ostringstream text;
    text << "what the host saw (ms from the life's start):\n";
    for (const StateMark& mark : seen.states) {
        text << "  " << mark.at.count() << " " << phaseName(mark.state.phase);
        if (mark.state.attempt > 0) text << " (attempt " << mark.state.attempt << ")";
        if (!mark.state.reason.empty()) text << ": " << mark.state.reason;
        text << "\n";
    }
    for (const FaultMark& fault : seen.faults)
        text << "  fault " << nameOf(fault.kind) << " " << fault.begin.count() << ".."
             << fault.end.count() << "\n";
    for (const CommandMark& command : seen.commands)
        if (command.failed)
            text << "  failed at " << command.begin.count() << ".." << command.end.count() << ": "
                 << command.what << "\n";
    for (const std::string& note : seen.notes) text << "  note: " << note << "\n";
    const auto connections = peak(seen.connections, kConnectionWindow);
    const auto requests = peak(seen.requests, kRequestWindow);
    text << "  peaks: " << connections.first << " connections in 5 s (from "
         << connections.second.count() << "), " << requests.first << " requests in 1 s (from "
         << requests.second.count() << ")\n";
    text << "  last jog: " << seen.finalJog << "; close: " << seen.close << "\n";
    return text.str();
}

}  // namespace tarsen::test::life
