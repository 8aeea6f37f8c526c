// The supervised link through the virtual PLC's life, over the real router client on loopback:
// a runtime restart, config mode, STOP, a silent line, and the PLC killed and started again on
// its address, through a router (the stage watch on a client of its own) and over the direct link
// (the watch on the link's connection). Each time the supervisor reports the loss, brings the
// link back, and a jog moves the stage, which the watch sees by notification; a Close by the
// operator stays closed; nothing is left in the PLC.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "ads/Status.h"
#include "ads/TcpRouterClient.h"
#include "sim/VirtualPlc.h"
#include "tests/e2e/LinkChecks.h"
#include "tests/support/RequestCounter.h"
#include "tests/support/Supervised.h"

namespace tarsen {
namespace {

using namespace test;  // NOLINT: the supervised link and the checks of this directory
using namespace std::chrono_literals;
using ::testing::HasSubstr;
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
    // A new one started on the same address.
    bool startAgain() {
        plc = std::make_unique<sim::VirtualPlc>(optionsFor(port));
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
// operator's meets it first (a restarted runtime answers the state read at rest as before; at rest
// the watch's heartbeat that stops shows it). A fault
// with an end is ended by the test once the loss was reported and the fault's time is over; the
// others end by themselves.
struct Fault {
    const char* name;
    std::function<void(Plant&)> begin;
    std::function<bool(Plant&)> end;
    std::int32_t status;     // the code behind the loss, or 0
    std::uint16_t adsState;  // the ADS state behind it, or 0
    bool seenByACommand;
};

const Fault kFaults[] = {
    {"Restart", [](Plant& p) { p.plc->faults().restartRuntime(); }, nullptr,
     st::SymbolVersionInvalid, 0, true},
    // Nothing is sent: only the watch's heartbeat stops, which the supervisor takes for a loss.
    {"RestartAtRest", [](Plant& p) { p.plc->faults().restartRuntime(); }, nullptr, st::Timeout, 0,
     false},
    {"ConfigMode", [](Plant& p) { p.plc->faults().enterConfigMode(kFault); }, nullptr,
     st::SocketError, 0, false},
    {"Stop", [](Plant& p) { p.plc->faults().stopRuntime(kFault); }, nullptr, 0, ads::adsstate::Stop,
     false},
    {"SilentLine", [](Plant& p) { p.plc->faults().silenceLine(kFault); }, nullptr, st::Timeout, 0,
     false},
    // Replies later than the time-out: the late ones still have their handles released.
    {"RepliesLate", [](Plant& p) { p.plc->faults().setReplyDelay(kTimeout + 100ms); },
     [](Plant& p) {
         p.plc->faults().setReplyDelay(0ms);
         return true;
     },
     st::Timeout, 0, false},
    {"KilledAndStartedAgain", [](Plant& p) { p.kill(); }, [](Plant& p) { return p.startAgain(); },
     st::SocketError, 0, false},
};

// The watch holds its eight notifications (one on change for each of its seven variables, and X's
// heartbeat) and adds no more: it is connected, and whatever made it
// start anew (a reconnect, a restart after a recovery) is done.
bool watchSettled(Plant& plant) {
    const auto deadline = Clock::now() + 5s;
    std::size_t adds = plant.requests.notificationAdds();
    auto quietSince = Clock::now();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        if (const std::size_t now = plant.requests.notificationAdds(); now != adds) {
            adds = now;
            quietSince = Clock::now();
        }
        if (adds >= 8 && plant.plc->stats().notifications == 8 &&
            Clock::now() - quietSince >= 250ms)
            return true;
    }
    return false;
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
    ASSERT_TRUE(watchSettled(plant)) << plant.plc->stats().notifications << " notifications";
    jogAndFollow(plant, t);
    if (HasFatalFailure()) return;

    const std::size_t statesBefore = t.states.size();
    const auto began = Clock::now();
    fault.begin(plant);
    if (fault.seenByACommand) t.supervisor.link().ButtonUp();
    const std::optional<LinkState> lost = t.waitForPhase(statesBefore, LinkPhase::Lost, kNoticed);
    ASSERT_TRUE(lost) << "no loss reported";
    EXPECT_EQ(lost->status, fault.status) << lost->reason;
    EXPECT_EQ(lost->adsState, fault.adsState) << lost->reason;
    EXPECT_FALSE(lost->reason.empty());
    EXPECT_EQ(lost->attempt, 1U);
    EXPECT_TRUE(lost->nextAttempt);

    const std::size_t lostAt = t.states.size();
    if (fault.end) {
        std::this_thread::sleep_until(began + kFault);
        ASSERT_TRUE(fault.end(plant)) << "the fault did not end";
    }
    ASSERT_TRUE(t.waitForPhase(lostAt, LinkPhase::Open, kFault + kBack))
        << "still " << nameOf(t.supervisor.state().phase) << ": " << t.supervisor.state().reason;
    if (!fault.seenByACommand) {
        EXPECT_GE(Clock::now() - began, kFault) << "open again only once the fault is over";
    }
    ASSERT_TRUE(watchSettled(plant)) << plant.plc->stats().notifications << " notifications";
    EXPECT_TRUE(eventually([&] { return plant.plc->handleCount() == 11 + 7; }))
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

}  // namespace
}  // namespace tarsen
