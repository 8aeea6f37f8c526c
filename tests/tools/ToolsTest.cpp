// The tarsen command as processes: the console against `tarsen sim`, the demo, usage errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "tests/tools/Process.h"

namespace tarsen {
namespace {

using std::chrono::milliseconds;
using test::Process;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kTarsen = TARSEN_BINARY;

// `tarsen sim` on a free loopback port; the port comes from its first line.
struct SimProcess {
    // Port 0 lets the system choose a free port, so parallel runs do not collide; the real number
    // is known only from what the process prints.
    Process process{kTarsen, {"sim", "--listen", "127.0.0.1:0", "--speed", "1000"}};
    std::string router;

    SimProcess() {
        auto line = process.readLine(milliseconds(10'000));
        std::smatch match;
        if (line &&
            std::regex_match(*line, match, std::regex(R"(listening on 127\.0\.0\.1:(\d+))")))
            router = "127.0.0.1:" + match[1].str();
        EXPECT_FALSE(router.empty()) << "first line: " << line.value_or("(none)");
    }
};

// Counts overlapping occurrences too, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(Tools, ConsoleAgainstSimRunsASessionAndExitsZero) {
    SimProcess sim;
    ASSERT_FALSE(sim.router.empty());
    Process console(kTarsen, {"console", "--router", sim.router, "open", "target", "12.5", "right",
                              "wait", "100", "pin1", "close"});
    EXPECT_EQ(console.finish(), 0) << console.err();
    const std::string& out = console.out();
    // The exact count also catches a text that is missing or shown twice, which the substring
    // checks would let pass.
    EXPECT_EQ(count(out, "message: "), 14U) << out;
    EXPECT_THAT(out,
                HasSubstr("message: Open the communication port for the SPS (Runtime system 1).\n"
                          "message: Create handles to PLC variables.\n"
                          "message: Create handles to PLC variables: \nGVL_VISU.gbMoveY_BW\n"));
    EXPECT_THAT(out, HasSubstr("message: Current position\n X: 12.5\n Y: 10\n will be saved as "
                               "Pin1 Position\n"));
    EXPECT_THAT(out, Not(HasSubstr("error: ")));

    // SIGTERM must lead to a normal exit with 0 rather than to death by the signal.
    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
}

TEST(Tools, ConsoleExitsOneWhenAnErrorTextCame) {
    SimProcess sim;
    ASSERT_FALSE(sim.router.empty());
    // The simulator does not answer for ADS port 852, so creating the handles fails with error 6,
    // and the error text turns the exit code into 1.
    Process console(kTarsen, {"console", "--router", sim.router, "--ads-port", "852", "open"});
    EXPECT_EQ(console.finish(), 1);
    EXPECT_THAT(console.out(), HasSubstr("error: ADS communication error:  \nNot able to create at "
                                         "least one handle , ErrorID 6\n"));
    sim.process.signal(SIGINT);
    EXPECT_EQ(sim.process.finish(), 0) << "SIGINT stops the virtual PLC cleanly";
}

TEST(Tools, ConsoleReadsOneCommandALineFromStandardInput) {
    // Nothing before quit needs the router: target is just kept and wait does not use the link.
    // The blank line is passed over, and an open after quit would have printed messages.
    Process good(kTarsen, {"console", "--router", "127.0.0.1:9"},
                 "target 3.5\n\nwait 10\nquit\nopen\n");
    EXPECT_EQ(good.finish(), 0) << good.err();
    EXPECT_EQ(good.out(), "")
        << "no prompt when the input is not a terminal; nothing ran after quit";

    // Bad commands on standard input give exit 2, as bad arguments do, which keeps them apart from
    // exit 1 for an error text.
    Process bad(kTarsen, {"console", "--router", "127.0.0.1:9"}, "jump\ntarget x\n");
    EXPECT_EQ(bad.finish(), 2);
    EXPECT_THAT(bad.err(), HasSubstr("jump"));
}

TEST(Tools, BadUsageExitsTwo) {
    // The element type of the list is deduced from the first entry alone, so that one, the call
    // without arguments, has to be spelled out as a vector.
    for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                                 {"fly"},
                                                 {"console", "jump"},
                                                 {"console", "target"},
                                                 {"console", "wait", "-5"},
                                                 {"console", "--router", "nohost", "open"},
                                                 {"sim", "--netid", "1.2.3"},
                                                 {"sim", "--speed", "0"},
                                                 {"sim", "--listen", "127.0.0.1"}}) {
        Process p(kTarsen, args);
        std::string joined;
        for (const auto& arg : args) joined += arg + " ";
        EXPECT_EQ(p.finish(), 2) << joined;
        EXPECT_EQ(p.out(), "") << joined;
    }
    Process help(kTarsen, {"console", "--help"});
    EXPECT_EQ(help.finish(), 0);
    EXPECT_THAT(help.out(), HasSubstr("--router"));
}

TEST(Tools, DemoShowsTheStageMovingAndBothTeachTexts) {
    Process demo(kTarsen, {"demo"});
    EXPECT_EQ(demo.finish(), 0) << demo.err();
    const std::string& out = demo.out();
    EXPECT_THAT(out, HasSubstr("stage after the move: X 12.5 Y 10\n"));
    EXPECT_THAT(out, HasSubstr("will be saved as Pin1 Position\n"));
    EXPECT_THAT(out, HasSubstr("will be saved as Opposite Position\n"));
    EXPECT_THAT(out, Not(HasSubstr("error: ")));
}

}  // namespace
}  // namespace tarsen
