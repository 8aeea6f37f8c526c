// `tarsen check` as a process against `tarsen sim`: the table and the sentences of a program that
// fits and of programs that do not, through a router and direct, and the link's failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/LinkCounts.h"
#include "tests/support/MisfitPlc.h"
#include "tests/support/Process.h"
#include "tests/support/SimProcess.h"

namespace tarsen {
namespace {

using test::concat;
using test::count;
using test::kTarsen;
using test::Process;
using test::SimProcess;
using ::testing::HasSubstr;
using ::testing::Not;

// The virtual PLC's NetId, and the route it is given for the direct link.
const std::vector<std::string> kRoute = {"--route", "10.1.2.3.1.1@127.0.0.1"};
const std::vector<std::string> kDirect = {"--plc-netid", "5.21.69.109.1.1", "--local-netid",
                                          "10.1.2.3.1.1"};

// The check's options for `sim`: through its router, or direct with the route it holds.
std::vector<std::string> checkOf(const SimProcess& sim, bool direct) {
    return concat({"check", "--router", sim.router}, direct ? kDirect : std::vector<std::string>{});
}

class CheckOverTheLink : public ::testing::TestWithParam<bool> {};

TEST_P(CheckOverTheLink, FindsEveryVariableOfTheVirtualPlcFitting) {
    SimProcess sim(kRoute);
    ASSERT_FALSE(sim.router.empty());
    Process check(kTarsen, checkOf(sim, GetParam()));
    EXPECT_EQ(check.finish(), 0) << check.out() << check.err();
    const std::string& out = check.out();
    EXPECT_EQ(out.substr(0, out.find('\n')).find("variable"), 0U) << out;
    EXPECT_EQ(count(out, "  fits\n"), test::kVariables) << out;
    EXPECT_TRUE(
        std::regex_search(out, std::regex(R"(GVL_VISU\.grTargetPosition +REAL \(4 bytes\) +)"
                                          R"(REAL \(4 bytes\) +fits\n)")))
        << out;
    EXPECT_EQ(count(out, "\n"), test::kVariables + 1) << "a header and eleven rows, no sentence\n"
                                                      << out;
    EXPECT_EQ(check.err(), "");
    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Tools, CheckOverTheLink, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Direct" : "Router"; });

// A program that differs from the one the link needs, as `tarsen sim` plays it.
struct Mismatch {
    std::string name;
    std::vector<std::string> simOptions;
    std::string row;       // the variable's row of the table, a regular expression
    std::string sentence;  // the line after the table
};

void PrintTo(const Mismatch& mismatch, std::ostream* out) {
    *out << mismatch.name;
}

class CheckMismatch : public ::testing::TestWithParam<std::tuple<Mismatch, bool>> {};

TEST_P(CheckMismatch, IsOneRowAndOneSentenceAndExitsOne) {
    const auto& [mismatch, direct] = GetParam();
    SimProcess sim(concat(kRoute, mismatch.simOptions));
    ASSERT_FALSE(sim.router.empty());
    Process check(kTarsen, checkOf(sim, direct));
    EXPECT_EQ(check.finish(), 1) << check.out() << check.err();
    const std::string& out = check.out();
    EXPECT_TRUE(std::regex_search(out, std::regex(mismatch.row))) << out;
    EXPECT_EQ(count(out, "  fits\n"), test::kVariables - 1) << out;
    const auto blank = out.find("\n\n");
    ASSERT_NE(blank, std::string::npos) << out;
    EXPECT_EQ(out.substr(blank + 2), mismatch.sentence + "\n") << "one sentence, after the table";
    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, CheckMismatch,
    ::testing::Combine(
        ::testing::Values(
            Mismatch{"LrealTarget",
                     {"--type", "GVL_VISU.grTargetPosition=LREAL"},
                     R"(GVL_VISU\.grTargetPosition +REAL \(4 bytes\) +LREAL \(8 bytes\) +)"
                     R"(does not fit\n)",
                     "GVL_VISU.grTargetPosition is LREAL (8 bytes) on the PLC; the stage link "
                     "needs REAL (4 bytes)"},
            Mismatch{"LrealPosition",
                     {"--type", "GVL_VISU.grPosPin1X=lreal"},
                     R"(GVL_VISU\.grPosPin1X +REAL \(4 bytes\) +LREAL \(8 bytes\) +does not fit\n)",
                     "GVL_VISU.grPosPin1X is LREAL (8 bytes) on the PLC; the stage link needs "
                     "REAL (4 bytes)"},
            Mismatch{"IntFlag",
                     {"--type", "GVL_VISU.gbMoveX_FW=INT"},
                     R"(GVL_VISU\.gbMoveX_FW +BOOL \(1 byte\) +INT \(2 bytes\) +does not fit\n)",
                     "GVL_VISU.gbMoveX_FW is INT (2 bytes) on the PLC; the stage link needs BOOL "
                     "(1 byte)"},
            Mismatch{"RenamedVariable",
                     {"--rename", "GVL_VISU.gbMoveY_BW=GVL_VISU.gbMoveY_Back"},
                     R"(GVL_VISU\.gbMoveY_BW +BOOL \(1 byte\) +- +missing\n)",
                     "GVL_VISU.gbMoveY_BW is not in the PLC program; closest name: "
                     "GVL_VISU.gbMoveY_Back"}),
        ::testing::Bool()),
    [](const auto& param) {
        return std::get<0>(param.param).name + (std::get<1>(param.param) ? "Direct" : "Router");
    });

// What the check says when it cannot ask the PLC, on standard output, and the client's reason of
// a failed link on standard error.
TEST(Tools, CheckSaysWhyTheVariablesWereNotChecked) {
    SimProcess sim(kRoute);  // none for 10.1.2.9.1.1: that sender's first request is not served
    ASSERT_FALSE(sim.router.empty());
    const struct {
        std::vector<std::string> args;
        std::string said;
        std::string reason;  // on standard error; empty: nothing there
    } cases[] = {
        {{"--router", "127.0.0.1:9"},
         "The link failed before the program check: no port could be opened: 127.0.0.1:9 "
         "refused the connection",
         ""},
        {{"--router", sim.router, "--ads-port", "852"},
         "The router did not deliver the program check's request (ADS 6, target port not found): "
         "the stage link's variables were not checked",
         "reason: AMS error 6 (target port not found)"},
        {{"--router", sim.router, "--plc-netid", "5.21.69.109.1.1", "--local-netid",
          "10.1.2.9.1.1"},
         "The link failed during the program check (ADS 1862",
         "reason: the PLC closed the connection before any reply: no route on the PLC for NetId "
         "10.1.2.9.1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        Process check(kTarsen, concat({"check"}, c.args));
        EXPECT_EQ(check.finish(), 3)
            << "not checked, as against a program that differs: " << check.out();
        EXPECT_THAT(check.out(), HasSubstr(c.said));
        EXPECT_THAT(check.out(), Not(HasSubstr(" fits\n")));
        if (c.reason.empty()) {
            EXPECT_EQ(check.err(), "");
        } else {
            EXPECT_THAT(check.err(), HasSubstr(c.reason));
        }
    }
    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
}

// A PLC that answers each symbol request after 900 ms, within the time-out of 1 s, and lacks the
// target: eleven slow answers and the table would take 12 s.
test::MisfitScript slowProgram() {
    test::MisfitScript script;
    script.missing = {"GVL_VISU.grTargetPosition"};
    script.symbolReplyDelay = std::chrono::milliseconds(900);
    return script;
}

// The check ends at its deadline, two time-outs, says how far it got, and exits 3: it could not
// tell. Ctrl-C ends it within half a second, also while a request waits for its slow reply.
TEST(Tools, CheckAgainstASlowPlcEndsAtItsDeadlineOrOnCtrlC) {
    using namespace std::chrono_literals;
    test::MisfitPlc plc(slowProgram());
    ASSERT_TRUE(plc.valid());
    const auto start = std::chrono::steady_clock::now();
    Process bounded(kTarsen, {"check", "--router", plc.endpoint(), "--timeout", "1000"});
    EXPECT_EQ(bounded.finish(), 3) << bounded.out();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_THAT(bounded.out(), HasSubstr("The program check ended at its deadline of 2 s: the "
                                         "variables from GVL_VISU."));

    Process interrupted(kTarsen, {"check", "--router", plc.endpoint()});
    const std::size_t before = plc.symbolInfoRequests();
    ASSERT_TRUE(test::eventually([&] { return plc.symbolInfoRequests() > before; }));
    interrupted.signal(SIGINT);
    // Well below one slow answer of each of the eleven variables: the cancel took, the check did
    // not run to its end (the measured end is within 0.5 s; the bound leaves room for a busy host).
    EXPECT_EQ(interrupted.finish(3s), 130) << "not ended soon after Ctrl-C";
    EXPECT_THAT(interrupted.out(), HasSubstr("The program check was cancelled: the "));
}

// The console's Open over the same PLC fails on the missing name and has the program checked:
// it ends within the check's deadline (10 s), not after the slow answers of all.
TEST(Tools, ConsoleOpenAgainstASlowPlcEndsWithinTheChecksDeadline) {
    using namespace std::chrono_literals;
    test::MisfitPlc plc(slowProgram());
    ASSERT_TRUE(plc.valid());
    Process console(kTarsen,
                    {"console", "--router", plc.endpoint(), "--timeout", "1000", "open", "close"});
    // Open's twelve pauses (1.8 s), the check's deadline, Close's pause and releases.
    EXPECT_EQ(console.finish(16s), 1) << console.out() << console.err();
    EXPECT_THAT(console.out(), HasSubstr("Not able to create at least one handle , ErrorID 1808"));
    EXPECT_LT(plc.symbolInfoRequests(), 12U);
}

// Ctrl-C while the console's Open has the program checked on that PLC ends the Open and the
// check soon, not after the check's deadline: the link is closed, no further command runs.
TEST(Tools, ConsoleCtrlCDuringTheChecksSlowAnswersEndsTheOpen) {
    using namespace std::chrono_literals;
    test::MisfitPlc plc(slowProgram());
    ASSERT_TRUE(plc.valid());
    Process console(kTarsen, {"console", "--router", plc.endpoint(), "open", "wait", "20000"});
    ASSERT_TRUE(test::eventually([&] { return plc.symbolInfoRequests() > 0; }, 15s));
    console.signal(SIGINT);
    EXPECT_EQ(console.finish(5s), 1) << console.out() << console.err();
    EXPECT_THAT(console.err(), HasSubstr("interrupted: closing the link"));
    EXPECT_LT(plc.symbolInfoRequests(), 6U);
}

TEST(Tools, CheckUsage) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", "--timeout", "0"},
          {"check", "--router", "127.0.0.1:x"},
          {"check", "--local-port", "40000"},
          {"check", "--plc-netid", "1.2.3"},
          {"check", "open"}}) {
        Process bad(kTarsen, args);
        EXPECT_EQ(bad.finish(), 2) << args[1];
        EXPECT_EQ(bad.out(), "") << args[1];
    }
    Process help(kTarsen, {"check", "--help"});
    EXPECT_EQ(help.finish(), 0);
    EXPECT_THAT(help.out(), HasSubstr("--plc-netid"));
    for (const char* code : {"0 every variable fits", "1 one is missing or of another type",
                             "2 bad usage", "3 not checked", "130 ended by Ctrl-C"})
        EXPECT_THAT(help.out(), HasSubstr(code));
    Process top(kTarsen, {"--help"});
    EXPECT_EQ(top.finish(), 0);
    EXPECT_THAT(top.out(), HasSubstr("\n  check "));
}

}  // namespace
}  // namespace tarsen
