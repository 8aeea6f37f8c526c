// The random lives' two halves that need no PLC: the schedule a seed gives, and the judge of what
// a host saw, on small lives written by hand that each hold or break one rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ads/Ams.h"
#include "ads/Status.h"
#include "tests/life/Invariants.h"
#include "tests/life/LifeSchedule.h"

namespace tarsen::test::life {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace st = ads::status;

TEST(LifeSchedule, ASeedGivesOneScheduleAndSeedsDrawEveryKindOfEvent) {
    EXPECT_EQ(describe(scheduleFor(42)), describe(scheduleFor(42)));
    EXPECT_NE(describe(scheduleFor(42)), describe(scheduleFor(43)));
    std::set<EventKind> kinds;
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        const LifeSchedule schedule = scheduleFor(seed);
        ASSERT_GE(schedule.events.size(), 3U);
        ASSERT_LE(schedule.events.size(), 6U);
        Millis last{0};
        for (const LifeEvent& event : schedule.events) {
            EXPECT_GE(event.at, last) << "seed " << seed << ": in order";
            EXPECT_LE(event.end(), schedule.length);
            last = event.at;
            kinds.insert(event.kind);
            if (event.kind == EventKind::OddSamples) {
                EXPECT_TRUE(event.detail == 2 || event.detail == 8);
            }
        }
        ASSERT_FALSE(schedule.commands.empty());
        EXPECT_GT(schedule.commands.back().at, schedule.length) << "commands after the last event";
    }
    EXPECT_EQ(kinds.size(), 10U) << "every kind of event in 200 lives";
}

// A life that holds every rule: open, a STOP told as STOP, open again, a jog, the Close.
Observed healthyLife() {
    Observed seen;
    LinkState open;
    open.phase = LinkPhase::Open;
    LinkState lost;
    lost.phase = LinkPhase::Lost;
    lost.adsState = ads::adsstate::Stop;
    lost.reason = "the PLC is in STOP (ADS state 6)";
    seen.states = {{0ms, open}, {1500ms, lost}, {4000ms, open}};
    seen.faults = {{1000ms, 3000ms, EventKind::Stop}};
    seen.connections = {0ms, 3900ms};
    for (int i = 0; i < 80; ++i) seen.requests.push_back(Millis(2000 + i * 12));
    seen.commands = {{5000ms, 5100ms, CommandKind::Jog, true, false, "", std::nullopt}};
    seen.lastFaultEnd = 3000ms;
    seen.openAgainAt = 4000ms;
    seen.finalJogReached = true;
    seen.closeHeld = true;
    return seen;
}

// The jog fails after replies came late from 1 s to 4.5 s; the link is told lost at `lostAt` to
// the time-out, and open again 40 ms later, as a check that finds the line answering gives it.
void failSlowly(Observed& seen, Millis lostAt) {
    seen.faults.push_back({1000ms, 4500ms, EventKind::LateReplies});
    seen.commands[0].failed = true;
    LinkState lost;
    lost.phase = LinkPhase::Lost;
    lost.status = st::Timeout;
    lost.reason = "the PLC did not answer within the time-out (ErrorID 1861)";
    LinkState open;
    open.phase = LinkPhase::Open;
    seen.states.push_back({lostAt, lost});
    seen.states.push_back({lostAt + 40ms, open});
}

TEST(LifeJudge, EachRuleIsBrokenByWhatBreaksItAndNothingElse) {
    ASSERT_TRUE(judge(healthyLife()).empty()) << describe(healthyLife());
    struct Case {
        const char* what;
        void (*breakIt)(Observed&);
        const char* rule;  // the one rule broken; none when the change is allowed
    };
    const Case cases[] = {
        {"a jog fails while open, 4 s after any fault",
         [](Observed& s) { s.commands[0].failed = true; }, "open while a command fails"},
        {"a jog fails 2 s after a fault began",
         [](Observed& s) {
             s.commands[0].failed = true;
             s.faults.push_back({3000ms, 3000ms, EventKind::Restart});
         },
         nullptr},
        {"a jog fails on a slow line, told as a loss as it ends, and open again at once",
         [](Observed& s) { failSlowly(s, 5100ms); }, nullptr},
        {"a jog fails on a slow line, its loss told only 600 ms after its end",
         [](Observed& s) { failSlowly(s, 5700ms); }, "open while a command fails"},
        {"a where finds no position while open",
         [](Observed& s) {
             s.commands.push_back(
                 {8000ms, 8000ms, CommandKind::Read, true, true, "no reading", std::nullopt});
         },
         "open while a command fails"},
        {"a where finds no position just after the Open",
         [](Observed& s) {
             s.faults[0].begin = 0ms;
             s.commands.push_back(
                 {4200ms, 4200ms, CommandKind::Read, true, true, "no reading", std::nullopt});
         },
         nullptr},
        {"five connections in 5 s",
         [](Observed& s) {
             s.connections = {0ms, 1000ms, 2000ms, 3000ms, 4999ms};
         },
         "at most 4 connections in any 5 s"},
        {"five connections in 5.001 s",
         [](Observed& s) {
             s.connections = {0ms, 1000ms, 2000ms, 3000ms, 5000ms};
         },
         nullptr},
        // Times at the PLC as a life's first Open and an early kill gave them: the first before
        // the life's start, the fifth 40 us short of 5 s after it, or 40 us past.
        {"five connections 40 us short of 5 s, the first before the start",
         [](Observed& s) {
             s.connections = {-1'663'520us, -4'497us, 2'147'520us, 2'147'760us, 3'336'440us};
         },
         "at most 4 connections in any 5 s"},
        {"five connections 40 us past 5 s, the first before the start",
         [](Observed& s) {
             s.connections = {-1'663'520us, -4'497us, 2'147'520us, 2'147'760us, 3'336'520us};
         },
         nullptr},
        {"81 requests in a second", [](Observed& s) { s.requests.push_back(2950ms); },
         "at most 80 requests in any second"},
        {"a STOP told as a silent line",
         [](Observed& s) {
             s.states[1].state.adsState = 0;
             s.states[1].state.status = st::Timeout;
         },
         "each loss's reason of its fault's kind"},
        {"a loss with no fault near it",
         [](Observed& s) {
             s.faults[0] = {20'000ms, 21'000ms, EventKind::Stop};
         },
         "a loss without a fault"},
        {"a where given a reading notified while samples had another width",
         [](Observed& s) {
             s.faults.push_back({6000ms, 9000ms, EventKind::OddSamples});
             s.commands.push_back({7500ms, 7500ms, CommandKind::Read, true, false, "", 7400ms});
         },
         "no live reading from samples of another width"},
        {"not open again", [](Observed& s) { s.openAgainAt.reset(); },
         "open again within the bound"},
        {"the last jog short of its target", [](Observed& s) { s.finalJogReached = false; },
         "open again within the bound"},
        {"a connection after the Close", [](Observed& s) { s.closeHeld = false; },
         "Close leaves the link closed"},
    };
    for (const Case& c : cases) {
        Observed seen = healthyLife();
        c.breakIt(seen);
        const std::vector<Violation> violations = judge(seen);
        if (!c.rule) {
            EXPECT_TRUE(violations.empty()) << c.what << ": " << violations.front().rule;
            continue;
        }
        ASSERT_EQ(violations.size(), 1U) << c.what << "\n" << describe(seen);
        EXPECT_THAT(violations[0].rule, HasSubstr(c.rule)) << c.what;
    }
}

}  // namespace
}  // namespace tarsen::test::life
