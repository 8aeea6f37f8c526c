// A pulled cable, for real: the virtual PLC serves from a test host in a network namespace of the
// test's own, reached over a veth pair (a /30 of 10.201.0.0/16: one address here, one there;
// nothing else is ever addressed), and an nftables rule in that namespace drops every packet on the
// line. TCP sees nothing: the supervisor notices by its state read at rest timing out, and once the
// rule is gone the link comes back by itself and a jog moves the stage.
//
// It needs root and the `ip` and `nft` commands; elsewhere it is skipped, and the silent line of
// the virtual PLC on loopback (tests/e2e) stands in for it. The namespace (and with it the veth
// pair and the rule) is deleted by the fixture that made it, whatever the test's outcome.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ads/TcpRouterClient.h"
#include "sim/VirtualPlc.h"
#include "tests/support/Process.h"
#include "tests/support/Supervised.h"

namespace tarsen {
namespace {

using namespace test;  // NOLINT: the supervised link of the end-to-end tests
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = 300ms;
constexpr auto kPulled = 1500ms;
constexpr ads::AmsNetId kOurNetId{{10, 201, 0, 1, 1, 1}};

std::optional<std::string> findProgram(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

struct Outcome {
    int code;
    std::string err;
};

Outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::string& input = {}) {
    Process process(program, args, input);
    if (!process.started()) return {-1, "cannot start " + program};
    const int code = process.finish(10s);
    return {code, process.err()};
}

// A namespace with one end of a veth pair; the other end stays here. Deleted by its destructor.
class TestHost {
  public:
    // Empty when made; else why not (then nothing is left behind).
    std::string make() {
        const auto ip = findProgram("ip");
        const auto nft = findProgram("nft");
        if (::geteuid() != 0) return "not root: network namespaces cannot be made";
        if (!ip || !nft) return "no `ip` or `nft` command (packages iproute2, nftables)";
        ip_ = *ip;
        nft_ = *nft;
        const std::string id = std::to_string(::getpid());
        name_ = "tarsen-cable-" + id;
        here_ = "tsc" + id + "h";
        there_ = "tsc" + id + "p";
        // A /30 of 10.201.0.0/16 of this process's own: runs in parallel get different ones.
        const int subnet = (::getpid() % 16384) * 4;
        const std::string net = "10.201." + std::to_string(subnet / 256) + ".";
        ours_ = net + std::to_string(subnet % 256 + 1);
        theirs_ = net + std::to_string(subnet % 256 + 2);
        if (const Outcome made = run(ip_, {"netns", "add", name_}); made.code != 0)
            return "cannot make a network namespace: " + made.err;
        made_ = true;
        const std::vector<std::vector<std::string>> steps = {
            {"link", "add", here_, "type", "veth", "peer", "name", there_},
            {"link", "set", there_, "netns", name_},
            {"addr", "add", ours_ + "/30", "dev", here_},
            {"link", "set", here_, "up"},
            {"-n", name_, "addr", "add", theirs_ + "/30", "dev", there_},
            {"-n", name_, "link", "set", there_, "up"},
        };
        for (const auto& step : steps) {
            if (const Outcome done = run(ip_, step); done.code != 0)
                return "ip " + step.front() + " " + step[1] + " failed: " + done.err;
        }
        return {};
    }

    ~TestHost() {
        if (!made_) return;
        run(ip_, {"link", "del", here_});  // takes its peer with it
        run(ip_, {"netns", "del", name_});
    }

    // Drops every packet in and out of the namespace's end of the line.
    bool pull() {
        const std::string rules =
            "table inet tarsen_cable {\n"
            " chain incoming { type filter hook input priority 0; policy drop; }\n"
            " chain outgoing { type filter hook output priority 0; policy drop; }\n"
            "}\n";
        return inside({nft_, "-f", "-"}, rules);
    }
    bool plugIn() { return inside({nft_, "delete", "table", "inet", "tarsen_cable"}); }

    // Runs `start` on a thread that has entered the namespace: the sockets it makes live there.
    template <class Start>
    bool within(Start start) {
        bool entered = false;
        std::thread([&] {
            const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
            if (entered) start();
        }).join();
        return entered;
    }

    const std::string& ours() const { return ours_; }
    const std::string& theirs() const { return theirs_; }

  private:
    bool inside(std::vector<std::string> command, const std::string& input = {}) {
        std::vector<std::string> args{"netns", "exec", name_};
        args.insert(args.end(), command.begin(), command.end());
        return run(ip_, args, input).code == 0;
    }

    std::string ip_, nft_, name_, here_, there_, ours_, theirs_;
    bool made_ = false;
};

std::optional<sim::Ipv4Address> ipv4(const std::string& text) {
    std::array<int, 4> parts{};
    if (std::sscanf(text.c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]) != 4)
        return std::nullopt;
    sim::Ipv4Address address{};
    for (std::size_t i = 0; i < 4; ++i) address[i] = static_cast<std::uint8_t>(parts[i]);
    return address;
}

enum class Mode { Router, Direct };
void PrintTo(Mode mode, std::ostream* os) {
    *os << (mode == Mode::Router ? "through a router" : "direct");
}

class PulledCable : public ::testing::TestWithParam<Mode> {};

TEST_P(PulledCable, IsNoticedAtRestAndTheLinkComesBackWhenItIsPluggedIn) {
    TestHost host;
    if (const std::string why = host.make(); !why.empty()) GTEST_SKIP() << why;
    const bool direct = GetParam() == Mode::Direct;

    sim::ServerOptions options;
    options.host = host.theirs();
    if (direct) options.routes = {{kOurNetId, ipv4(host.ours())}};
    sim::VirtualPlc plc(options);
    bool started = false;
    ASSERT_TRUE(host.within([&] { started = plc.start(); })) << "cannot enter the namespace";
    ASSERT_TRUE(started) << plc.lastError();

    std::optional<ads::TcpRouterClient> client;
    std::optional<ads::TcpRouterClient> watchClient;
    if (direct) {
        ads::TcpRouterClient::Direct settings;
        settings.host = host.theirs();
        settings.port = plc.port();
        settings.timeout = kTimeout;
        settings.plcNetId = sim::kDefaultNetId;
        settings.localNetId = kOurNetId;
        settings.numericHostOnly = true;
        client.emplace(settings);
    } else {
        client.emplace(host.theirs(), plc.port(), kTimeout);
        watchClient.emplace(host.theirs(), plc.port(), kTimeout);
    }
    Supervised t(*client, direct ? recoveringQuickly(PortUse::Shared, nullptr)
                                 : recoveringQuickly(PortUse::Own, &*watchClient));
    ASSERT_TRUE(t.supervisor.open()) << "over the veth pair";
    ASSERT_TRUE(t.readings.waitFor(
        0, [](const StageSample& s) { return s.positionKnown(); }, 5s));

    const std::size_t before = t.states.size();
    ASSERT_TRUE(host.pull());
    const auto pulled = Clock::now();
    const std::optional<LinkState> lost = t.waitForPhase(before, LinkPhase::Lost, 5s);
    ASSERT_TRUE(lost) << "the pulled cable was not noticed";
    EXPECT_EQ(lost->status, ads::status::Timeout) << lost->reason;
    EXPECT_LT(Clock::now() - pulled, 3s) << "noticed by the state read at rest";

    std::this_thread::sleep_for(kPulled);
    EXPECT_NE(t.supervisor.state().phase, LinkPhase::Open) << "open while the line is dead";
    const std::size_t pluggedAt = t.states.size();
    ASSERT_TRUE(host.plugIn());
    ASSERT_TRUE(t.waitForPhase(pluggedAt, LinkPhase::Open, 15s))
        << "still " << phaseName(t.supervisor.state().phase) << ": " << t.supervisor.state().reason;

    const sim::Position from = plc.runtime().position();
    const auto target = static_cast<float>(from.x + 2.0);
    const std::size_t readingsBefore = t.readings.size();
    t.supervisor.link().set_TargetPosition(target);
    t.supervisor.link().ButtonRight();
    ASSERT_TRUE(plc.runtime().waitUntilIdle(5s));
    EXPECT_NEAR(plc.runtime().position().x, target, 1e-3) << "the jog moved the stage";
    EXPECT_TRUE(t.waitForX(readingsBefore, target, 5s)) << "the watch saw it";

    t.supervisor.close();
    const auto deadline = Clock::now() + 5s;
    while (plc.handleCount() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(plc.handleCount(), 0U) << "the old connection's handles went with it";
}

INSTANTIATE_TEST_SUITE_P(Modes, PulledCable, ::testing::Values(Mode::Router, Mode::Direct),
                         [](const auto& test) {
                             return test.param == Mode::Router ? "ThroughARouter" : "Direct";
                         });

}  // namespace
}  // namespace tarsen
