// The supervised link through the virtual PLC's life, over the real router client on loopback:
// a runtime restart, a program downloaded again, config mode, STOP, a silent line, and the PLC
// killed and started again on its address, through a router (the stage watch on a client of its
// own) and over the direct link (the watch on the link's connection). Each time the supervisor
// reports the loss with the reason of that fault, brings the link back, and a jog moves the
// stage, which the watch sees by notification; a Close by the operator stays closed; nothing is
// left in the PLC. Then faults one after another: the reason shown names the current one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "ads/Status.h"
#include "ads/TcpRouterClient.h"
#include "sim/VirtualPlc.h"
#include "tests/e2e/LinkChecks.h"
#include "tests/support/LinkCounts.h"
#include "tests/support/RequestCounter.h"
#include "tests/support/Supervised.h"

namespace tarsen {
namespace {

using namespace test;  // NOLINT: the supervised link and the checks of this directory
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
namespace st = ads::status;

constexpr ads::AmsNetId kOurNetId{{10, 1, 2, 3, 1, 1}};
constexpr auto kTimeout = 300ms;  // of each request: a silent line is noticed after it
constexpr auto kFault = 1s;       // how long config mode, STOP and the silent line last
// The goals for a host: lost within 5 s of the fault, open again within 15 s of its end.
constexpr auto kNoticed = 5s;
constexpr auto kBack = 15s;

enum class Mode { Router, Direct };

// The PLC and the clients of one mode: through the router, the link's client and the watch's
// own; direct, one client that both share, served by a route for our NetId.
struct Plant {
    explicit Plant(Mode how) : mode(how), plc(std::make_unique<sim::VirtualPlc>(optionsFor(0))) {
        started = plc->start();
        port = plc->port();
        if (how == Mode::Router) {
            client = std::make_unique<ads::TcpRouterClient>("127.0.0.1", port, kTimeout);
            watchClient = std::make_unique<ads::TcpRouterClient>("127.0.0.1", port, kTimeout);
        } else {
            ads::TcpRouterClient::Direct direct;
            direct.host = "127.0.0.1";
            direct.port = port;
            direct.timeout = kTimeout;
            direct.plcNetId = sim::kDefaultNetId;
            direct.localNetId = kOurNetId;
            client = std::make_unique<ads::TcpRouterClient>(direct);
        }
    }

    sim::ServerOptions optionsFor(std::uint16_t onPort) {
        sim::ServerOptions options;
        options.port = onPort;
        options.log = requests.logger();
        if (mode == Mode::Direct) options.routes = {{kOurNetId, sim::Ipv4Address{127, 0, 0, 1}}};
        return options;
    }
    SupervisorOptions supervision() {
        return mode == Mode::Router ? recoveringQuickly(PortUse::Own, watchClient.get())
                                    : recoveringQuickly(PortUse::Shared, nullptr);
    }
    // The PLC process killed: its connections end and nothing listens on its port.
    void kill() { plc.reset(); }
    // A new one started on the same address (with another NetId when given).
    bool startAgain(std::optional<ads::AmsNetId> netId = std::nullopt) {
        sim::ServerOptions options = optionsFor(port);
        if (netId) options.netId = *netId;
        plc = std::make_unique<sim::VirtualPlc>(options);
        return plc->start();
    }

    Mode mode;
    RequestCounter requests;  // before the PLC, which logs into it
    std::unique_ptr<sim::VirtualPlc> plc;
    bool started = false;
    std::uint16_t port = 0;
    std::unique_ptr<ads::TcpRouterClient> client;
    std::unique_ptr<ads::TcpRouterClient> watchClient;
};

// A fault of the PLC's life, what the supervisor reports of it, and whether only a request of the
// operator's meets it first (a restarted runtime answers the state read at rest as before, but
// the read by one of the link's handles beside it shows the restart). A fault with an end is ended
// by the test once the loss was reported and the fault's time is over; the others end by
// themselves.
struct Fault {
    const char* name;
    std::function<void(Plant&)> begin;
    std::function<bool(Plant&)> end;
    std::int32_t status;     // the code behind the loss, or 0
    std::uint16_t adsState;  // the ADS state behind it, or 0
    bool seenByACommand;
    const char* reason;  // what the first loss says, in part
    std::chrono::milliseconds noticed = kNoticed;
    bool instant = false;  // over as soon as it happened: the PLC is back at once
};

const Fault kFaults[] = {
    {"Restart", [](Plant& p) { p.plc->faults().restartRuntime(); }, nullptr,
     st::SymbolVersionInvalid, 0, true, "its handles are stale (ErrorID 1809)", kNoticed, true},
    // No command is sent: the read at rest by one of the link's handles finds them stale.
    {"RestartAtRest", [](Plant& p) { p.plc->faults().restartRuntime(); }, nullptr,
     st::SymbolVersionInvalid, 0, false, "its handles are stale (ErrorID 1809)", kNoticed, true},
    // The program's symbol version is followed: told within a second, with nothing sent.
    {"Download", [](Plant& p) { p.plc->faults().downloadProgram(); }, nullptr,
     st::SymbolVersionInvalid, 0, false,
     "the PLC program was loaded again (symbol version 1 \u2192 2)", 1s, true},
    {"ConfigMode", [](Plant& p) { p.plc->faults().enterConfigMode(kFault); }, nullptr,
     st::SocketError, 0, false, "the connection to the PLC was lost (ErrorID 1862)"},
    {"Stop", [](Plant& p) { p.plc->faults().stopRuntime(kFault); }, nullptr, 0, ads::adsstate::Stop,
     false, "the PLC is in STOP (ADS state 6)"},
    {"SilentLine", [](Plant& p) { p.plc->faults().silenceLine(kFault); }, nullptr, st::Timeout, 0,
     false, "(ErrorID 1861)"},
    // Replies later than the time-out: the late ones still have their handles released.
    {"RepliesLate", [](Plant& p) { p.plc->faults().setReplyDelay(kTimeout + 100ms); },
     [](Plant& p) {
         p.plc->faults().setReplyDelay(0ms);
         return true;
     },
     st::Timeout, 0, false, "did not answer within the time-out (ErrorID 1861)"},
    {"KilledAndStartedAgain", [](Plant& p) { p.kill(); }, [](Plant& p) { return p.startAgain(); },
     st::SocketError, 0, false, "(ErrorID 1862)"},
};

// The watch holds its eight notifications (one on change for each of its seven variables, and X's
// heartbeat), the supervisor its one on the symbol version, and the watch's connection stands with
// nothing asked of it still to do (the restart after an Open). After a recovery the request budget
// is spent for most of a second, and the watch's requests wait for room: a quiet spell at the PLC
// does not say that it is done.
bool watchSettled(Plant& plant, Supervised& t) {
    const StageWatch* watch = t.supervisor.watch();
    return watch != nullptr &&
           eventually(
               [&] { return watch->connectionStands() && plant.plc->stats().notifications == 9; },
               5s);
}

void PrintTo(const Fault& fault, std::ostream* os) {
    *os << fault.name;
}
void PrintTo(Mode mode, std::ostream* os) {
    *os << (mode == Mode::Router ? "through a router" : "direct");
}

// Jogs X by +5 from where the stage stands and checks that the stage moved there, that the
// watch followed the move by notification, and that nothing polled for it.
void jogAndFollow(Plant& plant, Supervised& t) {
    ASSERT_EQ(t.supervisor.state().phase, LinkPhase::Open);
    const sim::Position from = plant.plc->runtime().position();
    ASSERT_LT(from.x, 90.0) << "room to move";
    const auto target = static_cast<float>(from.x + 5.0);
    const std::size_t readingsBefore = t.readings.size();
    const std::size_t readsBefore = plant.requests.valueReads();
    ASSERT_GE(readsBefore, 7U) << "the watch reads its first values once";

    t.supervisor.link().set_TargetPosition(target);
    t.supervisor.link().ButtonRight();
    const std::optional<StageSample> arrived = t.waitForX(readingsBefore, target, 5s);
    ASSERT_TRUE(arrived) << "the watch saw the stage reach " << target;
    EXPECT_NEAR(plant.plc->runtime().position().x, target, 1e-3);

    // 5 units at 20 units a second take 250 ms: on change every 10 ms gives a reading for most
    // cycles, a poll every 100 ms would give three. The watch's first values after a connect are
    // read once (7 reads); nothing else reads.
    std::set<float> seen;
    for (const StageSample& s : t.readings.since(readingsBefore)) {
        EXPECT_FALSE(s.polled) << "refused with " << s.refusal;
        if (s.positionKnown() && s.x > from.x && s.x < target) seen.insert(s.x);
    }
    EXPECT_GE(seen.size(), 8U) << "positions on the way, by notification";
    EXPECT_LE(plant.requests.valueReads() - readsBefore, 7U) << "the watch does not poll";
}

// The operator closes: no handle nor notification is left, and no connection comes after it.
void closeAndCheckItStaysClosed(Plant& plant, Supervised& t) {
    t.supervisor.close();
    EXPECT_EQ(t.supervisor.state().phase, LinkPhase::Closed);
    EXPECT_TRUE(eventually([&] { return plant.plc->handleCount() == 0; }))
        << plant.plc->handleCount() << " handles left";
    EXPECT_TRUE(eventually([&] { return plant.plc->stats().notifications == 0; }));
    const std::uint64_t accepted = plant.plc->stats().accepted;
    std::this_thread::sleep_for(600ms);  // longer than the longest wait between two attempts
    EXPECT_EQ(plant.plc->stats().accepted, accepted) << "a connection after the operator's Close";
    EXPECT_EQ(t.supervisor.state().phase, LinkPhase::Closed);
}

class PlcLife : public ::testing::TestWithParam<std::tuple<Fault, Mode>> {};

TEST_P(PlcLife, TheLinkIsLostWithItsReasonComesBackAndAJogMovesTheStage) {
    const auto& [fault, mode] = GetParam();
    Plant plant(mode);
    ASSERT_TRUE(plant.started) << plant.plc->lastError();
    Supervised t(*plant.client, plant.supervision());
    ASSERT_TRUE(t.supervisor.open());
    ASSERT_TRUE(watchSettled(plant, t));
    jogAndFollow(plant, t);
    if (HasFatalFailure()) return;

    const std::size_t statesBefore = t.states.size();
    const auto began = Clock::now();
    fault.begin(plant);
    if (fault.seenByACommand) t.supervisor.link().ButtonUp();
    const std::optional<LinkState> lost =
        t.waitForPhase(statesBefore, LinkPhase::Lost, fault.noticed);
    ASSERT_TRUE(lost) << "no loss reported within " << fault.noticed.count() << " ms";
    EXPECT_EQ(lost->status, fault.status) << lost->reason;
    EXPECT_EQ(lost->adsState, fault.adsState) << lost->reason;
    EXPECT_THAT(lost->reason, HasSubstr(fault.reason));
    EXPECT_EQ(lost->attempt, 1U);
    EXPECT_TRUE(lost->nextAttempt);

    const std::size_t lostAt = t.states.size();
    if (fault.end) {
        std::this_thread::sleep_until(began + kFault);
        ASSERT_TRUE(fault.end(plant)) << "the fault did not end";
    }
    ASSERT_TRUE(t.waitForPhase(lostAt, LinkPhase::Open, kFault + kBack))
        << "still " << phaseName(t.supervisor.state().phase) << ": " << t.supervisor.state().reason;
    if (!fault.instant) {
        EXPECT_GE(Clock::now() - began, kFault) << "open again only once the fault is over";
    }
    ASSERT_TRUE(watchSettled(plant, t)) << plant.plc->stats().notifications << " notifications";
    EXPECT_TRUE(eventually([&] { return plant.plc->handleCount() == test::kHandles + 7; }))
        << plant.plc->handleCount() << " handles: the link's and the watch's, none left over";
    jogAndFollow(plant, t);
    closeAndCheckItStaysClosed(plant, t);
}

INSTANTIATE_TEST_SUITE_P(FaultsByMode, PlcLife,
                         ::testing::Combine(::testing::ValuesIn(kFaults),
                                            ::testing::Values(Mode::Router, Mode::Direct)),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param).name) +
                                    (std::get<1>(test.param) == Mode::Router ? "ThroughARouter"
                                                                             : "Direct");
                         });

// ---- faults one after another -----------------------------------------------------------------

// One fault of a sequence: how it begins (it ends by itself), and what its loss must say.
struct Step {
    const char* name;
    std::function<void(Plant&, Supervised&)> begin;
    const char* reason;  // the loss told for it says this, in part
};

const Step kRestartByACommand{"restart",
                              [](Plant& p, Supervised& t) {
                                  p.plc->faults().restartRuntime();
                                  t.supervisor.link().ButtonUp();
                              },
                              "its handles are stale (ErrorID 1809)"};
// At rest no command is sent on the stale handles: the read at rest by one of them finds them.
const Step kRestartAtRest{"restart at rest",
                          [](Plant& p, Supervised&) { p.plc->faults().restartRuntime(); },
                          "its handles are stale (ErrorID 1809)"};
const Step kSilentLine{"silent line",
                       [](Plant& p, Supervised&) { p.plc->faults().silenceLine(kFault); },
                       "(ErrorID 1861)"};
const Step kConfigMode{"config mode",
                       [](Plant& p, Supervised&) { p.plc->faults().enterConfigMode(kFault); },
                       "the PLC system is in config mode (ADS state 15)"};
const Step kStop{"STOP", [](Plant& p, Supervised&) { p.plc->faults().stopRuntime(kFault); },
                 "the PLC is in STOP (ADS state 6)"};
const Step kKill{"kill", [](Plant& p, Supervised&) { p.kill(); },
                 "no connection to the PLC's router could be made (ErrorID 1864)"};
// Started again with another NetId than the link was given (direct: the PLC's NetId is ours to
// give): the PLC's router does not know the NetId that the link addresses.
const Step kWrongNetId{"a wrong NetId",
                       [](Plant& p, Supervised&) {
                           EXPECT_TRUE(p.startAgain(ads::AmsNetId{{5, 21, 69, 110, 1, 1}}));
                       },
                       "(ErrorID 7)"};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

const Sequence kSequences[] = {
    {"RestartThenSilentLine", {kRestartByACommand, kSilentLine}},
    {"ConfigModeThenStop", {kConfigMode, kStop}},
    {"StopThenRestart", {kStop, kRestartByACommand}},
    {"RestartAtRestThenStop", {kRestartAtRest, kStop}},
};
// Through a router the link takes the NetId that the router gives: only the direct link can
// address a wrong one.
const Sequence kDirectSequences[] = {
    {"KillThenWrongNetId", {kKill, kWrongNetId}},
};

void PrintTo(const Sequence& sequence, std::ostream* os) {
    *os << sequence.name;
}

// The reason of each loss, as raised, from the state with index `from` on.
std::vector<std::string> lossReasons(const Supervised& t, std::size_t from) {
    std::vector<std::string> out;
    for (const LinkState& s : t.states.since(from)) {
        if (s.phase == LinkPhase::Lost) out.push_back(s.reason);
    }
    return out;
}

class PlcLifeInTurn : public ::testing::TestWithParam<std::tuple<Sequence, Mode>> {};

// Each fault is told with its own reason, never with the one before it; no reason names a refused
// connection once the PLC listens, nor a missing route for the NetId it served in this run.
TEST_P(PlcLifeInTurn, EachLossIsToldWithTheReasonOfTheFaultThatIsThere) {
    const auto& [sequence, mode] = GetParam();
    Plant plant(mode);
    ASSERT_TRUE(plant.started) << plant.plc->lastError();
    Supervised t(*plant.client, plant.supervision());
    ASSERT_TRUE(t.supervisor.open());
    ASSERT_TRUE(watchSettled(plant, t));
    const Step* previous = nullptr;
    for (const Step& step : sequence.steps) {
        SCOPED_TRACE(step.name);
        const std::size_t from = t.states.size();
        step.begin(plant, t);
        const auto told = t.states.waitFor(
            from,
            [&](const LinkState& s) {
                // A recovery attempt may find the fault to be another than the sign that it
                // was noticed by.
                return s.lostOrRecovering() && s.reason.find(step.reason) != std::string::npos;
            },
            kNoticed);
        ASSERT_TRUE(told) << "reasons told: " << ::testing::PrintToString(lossReasons(t, from));
        for (const std::string& reason : lossReasons(t, from)) {
            if (previous != nullptr) {
                EXPECT_THAT(reason, Not(HasSubstr(previous->reason))) << "the fault before";
            }
            EXPECT_THAT(reason, Not(HasSubstr("no route"))) << "the PLC served this NetId";
            if (&step != &sequence.steps.front() || step.reason != kKill.reason) {
                EXPECT_THAT(reason, Not(HasSubstr("could be made"))) << "the PLC listens";
            }
        }
        previous = &step;
        if (step.reason == kWrongNetId.reason) return;  // nothing answers at the link's NetId
        if (step.reason == kKill.reason) continue;      // the next step starts the PLC again
        ASSERT_TRUE(eventually([&] { return t.supervisor.state().phase == LinkPhase::Open; },
                               kFault + kBack))
            << t.supervisor.state().reason;
        if (step.reason == kRestartAtRest.reason) {
            EXPECT_TRUE(t.supervisor.state().plcRestarted) << "its runtime started anew";
        }
        // The next fault comes to a link at rest: a request on its way when a line goes silent
        // may be served and never answered, which no client can tell from one never served.
        ASSERT_TRUE(watchSettled(plant, t));
    }
    jogAndFollow(plant, t);
    closeAndCheckItStaysClosed(plant, t);
}

INSTANTIATE_TEST_SUITE_P(SequencesByMode, PlcLifeInTurn,
                         ::testing::Combine(::testing::ValuesIn(kSequences),
                                            ::testing::Values(Mode::Router, Mode::Direct)),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param).name) +
                                    (std::get<1>(test.param) == Mode::Router ? "ThroughARouter"
                                                                             : "Direct");
                         });
INSTANTIATE_TEST_SUITE_P(DirectSequences, PlcLifeInTurn,
                         ::testing::Combine(::testing::ValuesIn(kDirectSequences),
                                            ::testing::Values(Mode::Direct)),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param).name) + "Direct";
                         });

// Config mode over the direct link with the supervisor's own waits, as `tarsen console
// --reconnect` runs it: told as config mode within 2 s of the switch (one look at the system a
// first retry after the router closed the connection), and open again by itself once it ends.
TEST(PlcConfigMode, IsToldAsConfigModeWithinTwoSecondsAndTheLinkComesBackByItself) {
    Plant plant(Mode::Direct);
    ASSERT_TRUE(plant.started) << plant.plc->lastError();
    SupervisorOptions options;  // the waits as shipped
    options.recover = true;
    options.watch = PortUse::Shared;
    Supervised t(*plant.client, options);
    ASSERT_TRUE(t.supervisor.open());
    const std::size_t from = t.states.size();
    const auto switched = Clock::now();
    plant.plc->faults().enterConfigMode(4s);
    const auto told = t.states.waitFor(
        from,
        [](const LinkState& s) {
            return s.phase == LinkPhase::Lost &&
                   s.reason == "the PLC system is in config mode (ADS state 15)";
        },
        2s);
    ASSERT_TRUE(told) << ::testing::PrintToString(lossReasons(t, from));
    EXPECT_EQ(told->adsState, ads::adsstate::Config);
    EXPECT_LE(Clock::now() - switched, 2s + 500ms);  // a safety bound: the wait above is 2 s
    const std::size_t toldAt = t.states.size();
    const auto back = t.waitForPhase(toldAt, LinkPhase::Open, 15s);
    ASSERT_TRUE(back);
    EXPECT_GE(Clock::now() - switched, 4s) << "open only once config mode is over";
    EXPECT_TRUE(back->plcRestarted) << "its runtime started anew";
    EXPECT_TRUE(eventually([&] { return plant.plc->handleCount() == test::kHandles + 7; }));
}

// A Close while the recovery tries again: the PLC comes back and is never reached again.
class OperatorsClose : public ::testing::TestWithParam<Mode> {};

TEST_P(OperatorsClose, DuringTheRecoveryStaysClosedWhenThePlcComesBack) {
    Plant plant(GetParam());
    ASSERT_TRUE(plant.started) << plant.plc->lastError();
    Supervised t(*plant.client, plant.supervision());
    ASSERT_TRUE(t.supervisor.open());
    plant.plc->faults().enterConfigMode(kFault);
    ASSERT_TRUE(t.states.waitFor(
        0, [](const LinkState& s) { return s.phase == LinkPhase::Lost && s.attempt >= 2; }, 5s))
        << "a recovery attempt failed while config mode lasts";

    t.supervisor.close();
    ASSERT_TRUE(eventually([&] { return !plant.plc->faults().inConfigMode(); }));
    closeAndCheckItStaysClosed(plant, t);
}

INSTANTIATE_TEST_SUITE_P(Modes, OperatorsClose, ::testing::Values(Mode::Router, Mode::Direct),
                         [](const auto& test) {
                             return test.param == Mode::Router ? "ThroughARouter" : "Direct";
                         });

// The PLC killed, and a new one started on its address whose line is silent while the recovery
// tries again (its Open, or the look before it, runs into the silence). The link is never said
// open while the line is silent, nor before an Open that got every handle; once the line speaks
// again it is open, and a jog reaches its target.
class SilenceInTheRecovery : public ::testing::TestWithParam<Mode> {};

TEST_P(SilenceInTheRecovery, IsAFailedAttemptAndTheLinkOpensOnlyOnAnOpenThatGotEveryHandle) {
    Plant plant(GetParam());
    ASSERT_TRUE(plant.started) << plant.plc->lastError();
    Supervised t(*plant.client, plant.supervision());
    ASSERT_TRUE(t.supervisor.open());
    ASSERT_TRUE(watchSettled(plant, t));
    const std::size_t from = t.states.size();
    plant.kill();
    ASSERT_TRUE(t.waitForPhase(from, LinkPhase::Lost, kNoticed));
    ASSERT_TRUE(plant.startAgain()) << plant.plc->lastError();
    const auto silentFrom = Clock::now();
    plant.plc->faults().silenceLine(1500ms);
    const auto silentUntil = silentFrom + 1500ms;

    ASSERT_TRUE(t.waitForPhase(from, LinkPhase::Open, kBack));
    for (const auto& [state, raisedAt] : t.states.entries()) {
        if (state.phase != LinkPhase::Open || raisedAt < silentFrom) continue;
        EXPECT_GE(raisedAt, silentUntil) << "open while the line was silent";
    }
    EXPECT_TRUE(eventually([&] { return plant.plc->handleCount() == 11 + 7; }))
        << "the link's eleven and the watch's seven, made on the new PLC";
    ASSERT_TRUE(watchSettled(plant, t));
    jogAndFollow(plant, t);
}

INSTANTIATE_TEST_SUITE_P(Modes, SilenceInTheRecovery, ::testing::Values(Mode::Router, Mode::Direct),
                         [](const auto& test) {
                             return test.param == Mode::Router ? "ThroughARouter" : "Direct";
                         });

// The virtual PLC's log lines by the AMS port of the client that sent them ("[PORT] ...").
class LinesByPort {
  public:
    sim::Logger logger() {
        return [this](std::string_view line) {
            const std::size_t open = line.find(" [");
            const std::size_t close = line.find("] ");
            if (open == std::string_view::npos || close == std::string_view::npos || close < open)
                return;
            const std::string port(line.substr(open + 2, close - open - 2));
            std::lock_guard guard(lock_);
            lines_[port].emplace_back(line.substr(close + 2));
        };
    }
    // The lines of `port` that hold `part`.
    std::vector<std::string> of(std::uint16_t port, std::string_view part) const {
        std::lock_guard guard(lock_);
        std::vector<std::string> found;
        const auto lines = lines_.find(std::to_string(port));
        if (lines == lines_.end()) return found;
        for (const std::string& line : lines->second)
            if (line.find(part) != std::string::npos) found.push_back(line);
        return found;
    }

  private:
    mutable std::mutex lock_;
    std::map<std::string, std::vector<std::string>> lines_;
};

std::uint16_t amsPortOf(ads::RouterClient& client) {
    ads::AmsAddr addr{};
    return client.AdsGetLocalAddress(&addr) == 0 ? addr.port : 0;
}

// Through a router the watch has a connection of its own: the program's symbol version is read,
// followed and let go there, and the link's connection carries only the link's requests and the
// state read. A program loaded meanwhile is still told at once.
TEST(ProgramFollower, LivesOnTheWatchsConnectionThroughARouter) {
    LinesByPort lines;  // before the PLC, which logs into it
    sim::ServerOptions options;
    options.log = lines.logger();
    sim::VirtualPlc plc(options);
    ASSERT_TRUE(plc.start()) << plc.lastError();
    ads::TcpRouterClient linkClient("127.0.0.1", plc.port(), kTimeout);
    ads::TcpRouterClient watchClient("127.0.0.1", plc.port(), kTimeout);
    Supervised t(linkClient, recoveringQuickly(PortUse::Own, &watchClient));
    ASSERT_TRUE(t.supervisor.open());
    const std::uint16_t linkPort = amsPortOf(linkClient);
    ASSERT_TRUE(eventually([&] { return amsPortOf(watchClient) != 0; }));
    const std::uint16_t watchPort = amsPortOf(watchClient);
    ASSERT_TRUE(eventually(
        [&] { return !lines.of(watchPort, "add notification on the symbol version").empty(); }));

    const std::size_t from = t.states.size();
    plc.faults().downloadProgram();
    const auto lost = t.waitForPhase(from, LinkPhase::Lost, 2s);
    ASSERT_TRUE(lost) << "the new program is told from the watch's connection";
    EXPECT_THAT(lost->reason, HasSubstr("symbol version 1 \u2192 2"));
    ASSERT_TRUE(t.waitForPhase(from, LinkPhase::Open, kBack));
    ASSERT_TRUE(eventually([&] {
        return lines.of(watchPort, "add notification on the symbol version").size() >= 2;
    })) << "followed again after the recovery";
    t.supervisor.close();

    EXPECT_THAT(lines.of(linkPort, "symbol version"), ::testing::IsEmpty());
    EXPECT_THAT(lines.of(linkPort, "notification"), ::testing::IsEmpty());
    EXPECT_FALSE(lines.of(linkPort, "handle by name").empty()) << "the link's own requests";
    EXPECT_FALSE(lines.of(linkPort, "ReadState").empty()) << "and the state read";
    EXPECT_FALSE(lines.of(watchPort, "read symbol version").empty());
    // Each notification on the version that was added is deleted again, on that connection.
    const auto adds = lines.of(watchPort, "add notification on the symbol version");
    for (const std::string& add : adds) {
        const std::string id = add.substr(add.rfind(' ') + 1);
        EXPECT_EQ(lines.of(watchPort, "delete notification " + id + " ->").size(), 1U) << add;
    }
}

}  // namespace
}  // namespace tarsen
