// The tarsen command as processes: the console against `tarsen sim`, the demo, usage errors, and
// both at a terminal.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "tests/app/Terminal.h"
#include "tests/support/LinkCounts.h"
#include "tests/support/Process.h"
#include "tests/support/SimProcess.h"

namespace tarsen {
namespace {

using std::chrono::milliseconds;
using test::concat;
using test::count;
using test::kTarsen;
using test::Process;
using test::SimProcess;
using test::TerminalProcess;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Tools, ConsoleAgainstSimRunsASessionAndExitsZero) {
    SimProcess sim;
    ASSERT_FALSE(sim.router.empty());
    Process console(kTarsen, {"console", "--router", sim.router, "open", "target", "12.5", "right",
                              "wait", "100", "pin1", "close"});
    EXPECT_EQ(console.finish(), 0) << console.err();
    const std::string& out = console.out();
    EXPECT_EQ(count(out, "message: "), test::kOpenMessages + 2) << out;
    EXPECT_THAT(out,
                HasSubstr("message: Open the communication port for the SPS (Runtime system 1).\n"
                          "message: Create handles to PLC variables.\n"
                          "message: Create handles to PLC variables: \nGVL_VISU.gbMoveY_BW\n"));
    EXPECT_THAT(out, HasSubstr("message: Current position\n X: 12.5\n Y: 10\n will be saved as "
                               "Pin1 Position\n"));
    EXPECT_THAT(out, Not(HasSubstr("error: ")));

    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
}

TEST(Tools, ConsoleWherePrintsThePositionWithTheLinkOpenOrClosed) {
    SimProcess sim;
    ASSERT_FALSE(sim.router.empty());
    Process console(kTarsen, {"console", "--router", sim.router, "where", "open", "target", "30",
                              "right", "wait", "100", "where", "close", "where"});
    EXPECT_EQ(console.finish(), 0) << console.err();
    EXPECT_EQ(count(console.out(), "position: X 10 Y 10\n"), 1U) << console.out();
    EXPECT_EQ(count(console.out(), "position: X 30 Y 10\n"), 2U) << console.out();
    EXPECT_THAT(console.out(), Not(HasSubstr("Current position"))) << "where is not a teach";

    // A failed read tells why on standard error, as the error texts do.
    Process noRouter(kTarsen, {"console", "--router", "127.0.0.1:9", "where"});
    EXPECT_EQ(noRouter.finish(), 1);
    EXPECT_EQ(noRouter.out(), "position: not read, ErrorID 1864\n");
    EXPECT_THAT(noRouter.err(), HasSubstr("reason: 127.0.0.1:9 refused the connection"));
}

#if TARSEN_WITH_PANEL
TEST(Tools, PanelPrintsItsAddressFirstAndEndsCleanlyOnSigterm) {
    Process panel(kTarsen, {"panel", "--sim"});
    const auto line = panel.readLine(milliseconds(10'000));
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(std::regex_match(
        *line, std::regex(R"(panel at http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{32})")))
        << *line;
    panel.signal(SIGTERM);
    EXPECT_EQ(panel.finish(), 0) << panel.err();

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"panel", "--travel", "5:1"},
          {"panel", "--travel", "0-100"},
          {"panel", "--listen", "nowhere"},
          {"panel", "--sim", "--router", "127.0.0.1:48898"},
          {"panel", "--local-netid", "10.0.0.2.1.1"},
          {"panel", "--plc-netid", "10.0.0.1"}}) {
        Process bad(kTarsen, args);
        EXPECT_EQ(bad.finish(), 2) << args.back();
    }
}

TEST(Tools, PanelServesPlainHttpBeyondLoopbackOnlyWhenTold) {
    struct Case {
        std::vector<std::string> args;
        std::string says;  // on standard error, with exit 2
    };
    for (const Case& c : {
             Case{{"panel", "--sim", "--listen", "0.0.0.0:0"}, "--insecure-http"},
             Case{{"panel", "--sim", "--listen", "[::]:0"}, "not loopback"},
             Case{{"panel", "--sim", "--hsts"}, "--hsts needs HTTPS"},
             Case{{"panel", "--sim", "--tls-cert", "/nonexistent.pem"}, "--tls-key"},
             Case{{"panel", "--sim", "--tls-name", "plc-pc"}, "--tls-self-signed"},
         }) {
        Process bad(kTarsen, c.args);
        EXPECT_EQ(bad.finish(), 2) << c.args.back();
        EXPECT_THAT(bad.err(), HasSubstr(c.says)) << c.args.back();
    }
    Process told(kTarsen, {"panel", "--sim", "--listen", "0.0.0.0:0", "--insecure-http"});
    const auto line = told.readLine(milliseconds(10'000));
    ASSERT_TRUE(line.has_value()) << told.err();
    EXPECT_THAT(*line, HasSubstr("panel at http://0.0.0.0:"));
    told.signal(SIGTERM);
    EXPECT_EQ(told.finish(), 0) << told.err();
}
#endif

TEST(Tools, ConsoleExitsOneWhenAnErrorTextCame) {
    SimProcess sim;
    ASSERT_FALSE(sim.router.empty());
    Process console(kTarsen, {"console", "--router", sim.router, "--ads-port", "852", "open"});
    EXPECT_EQ(console.finish(), 1);
    EXPECT_THAT(console.out(), HasSubstr("error: ADS communication error:  \nNot able to create at "
                                         "least one handle , ErrorID 6\n"));
    sim.process.signal(SIGINT);
    EXPECT_EQ(sim.process.finish(), 0) << "SIGINT stops the virtual PLC cleanly";
}

TEST(Tools, ConsoleReadsOneCommandALineFromStandardInput) {
    Process good(kTarsen, {"console", "--router", "127.0.0.1:9"},
                 "target 3.5\n\nwait 10\nquit\nopen\n");
    EXPECT_EQ(good.finish(), 0) << good.err();
    EXPECT_EQ(good.out(), "")
        << "no prompt when the input is not a terminal; nothing ran after quit";

    Process bad(kTarsen, {"console", "--router", "127.0.0.1:9"}, "jump\ntarget x\n");
    EXPECT_EQ(bad.finish(), 2);
    EXPECT_THAT(bad.err(), HasSubstr("jump"));
}

TEST(Tools, BadUsageExitsTwo) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{},
          {"fly"},
          {"console", "jump"},
          {"console", "target"},
          {"console", "wait", "-5"},
          {"console", "--router", "127.0.0.1:x", "open"},
          {"console", "--router", "::1", "open"},
          {"console", "--router", "[::1", "open"},
          {"console", "--local-port", "40000", "open"},
          {"sim", "--netid", "1.2.3"},
          {"sim", "--speed", "0"},
          {"sim", "--listen", "127.0.0.1"},
          {"sim", "--idle-timeout", "-1"},
          {"sim", "--idle-timeout", "nan"},
          {"sim", "--max-connections", "0"},
          {"sim", "--max-connections", "70000"},
          {"sim", "--hide", "GVL_VISU.nothing"},
          {"sim", "--force-status", "GVL_VISU.nothing=5"},
          {"sim", "--force-status", "read-value=0"},
          {"sim", "--force-status", "read-value"},
          {"sim", "--type", "GVL_VISU.nothing=LREAL"},
          {"sim", "--type", "GVL_VISU.gbMoveX_FW=FLOAT"},
          {"sim", "--type", "GVL_VISU.gbMoveX_FW"},
          {"sim", "--rename", "GVL_VISU.nothing=A.b"},
          {"sim", "--rename", "GVL_VISU.gbMoveX_FW="},
          {"sim", "--rename", "GVL_VISU.gbMoveX_FW=GVL_VISU.gbMoveX_BW"},
          {"sim", "--at", "1:download:2"},
          {"sim", "--reply-delay", "-5"},
          {"sim", "--real-width", "0"},
          {"sim", "--real-width", "9"},
          {"sim", "--close-after", "x"},
          {"sim", "--close-after", "-1"},
          {"sim", "--route", "10.1.2.3.1.1"},
          {"sim", "--route", "10.1.2.3.1.1@plc"}}) {
        Process p(kTarsen, args);
        std::string joined;
        for (const auto& arg : args) joined += arg + " ";
        EXPECT_EQ(p.finish(), 2) << joined;
        EXPECT_EQ(p.out(), "") << joined;
    }
    Process help(kTarsen, {"console", "--help"});
    EXPECT_EQ(help.finish(), 0);
    EXPECT_THAT(help.out(), HasSubstr("--router"));

    Process top(kTarsen, {"--help"});
    EXPECT_EQ(top.finish(), 0);
    EXPECT_THAT(top.out(), HasSubstr("console, program check, demo and operator panel"));

    Process unknown(kTarsen, {"fly", "--router", "127.0.0.1:9"});
    EXPECT_EQ(unknown.finish(), 2);
    EXPECT_THAT(unknown.err(), HasSubstr("unknown command 'fly'"));
}

TEST(Tools, ConsoleScriptTakesAnyCaseCommentsAndBlankLines) {
    SimProcess sim;
    ASSERT_FALSE(sim.router.empty());
    Process console(kTarsen, {"console", "--router", sim.router},
                    "# a session\n\nOPEN\nTarget 12.5   # the X target\n  \nRight\nWAIT 100\n"
                    "Pin1\nclose # done\n");
    EXPECT_EQ(console.finish(), 0) << console.err();
    EXPECT_EQ(console.err(), "");
    EXPECT_THAT(console.out(), HasSubstr("message: Current position\n X: 12.5\n Y: 10\n"));
    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
}

TEST(Tools, ConsoleTargetTakesEveryRealAndNamesTheRangeOfOthers) {
    // 3.40282347e+38 is the largest REAL written with nine digits: a little above it, it still
    // rounds to it.
    for (const char* value : {"-2.5", "1e-50", "3.4e38", "3.40282347e+38", "-3.4028235e38", "nan",
                              "NaN", "inf", "-Infinity"}) {
        Process p(kTarsen, {"console", "--router", "127.0.0.1:9", "target", value});
        EXPECT_EQ(p.finish(), 0) << value << ": " << p.err();
    }
    for (const char* value : {"1e40", "-1e39", "1e400", "3.4028236e38"}) {
        Process p(kTarsen, {"console", "--router", "127.0.0.1:9", "target", value});
        EXPECT_EQ(p.finish(), 2) << value;
        EXPECT_THAT(p.err(),
                    HasSubstr(std::string("target ") + value + " is beyond the range of a REAL"));
    }
    Process comma(kTarsen, {"console", "--router", "127.0.0.1:9", "target", "12,5"});
    EXPECT_EQ(comma.finish(), 2);
    EXPECT_THAT(comma.err(), HasSubstr("target needs a number, not '12,5'"));

    // An infinite target drives the axis to its travel limit.
    SimProcess sim;
    ASSERT_FALSE(sim.router.empty());
    Process console(kTarsen, {"console", "--router", sim.router, "open", "target", "inf", "right",
                              "wait", "300", "pin1", "close"});
    EXPECT_EQ(console.finish(), 0) << console.err();
    EXPECT_THAT(console.out(), HasSubstr(" X: 100\n Y: 10\n will be saved as Pin1 Position"));
}

TEST(Tools, ConsoleHintsOnceToOpenFirst) {
    Process early(kTarsen, {"console", "--router", "127.0.0.1:9", "right", "pin1"});
    EXPECT_EQ(early.finish(), 1);
    EXPECT_EQ(count(early.err(), "hint: "), 1U) << early.err();
    EXPECT_THAT(early.err(), HasSubstr("run open first"));

    Process opened(kTarsen, {"console", "--router", "127.0.0.1:9", "open", "right"});
    EXPECT_EQ(opened.finish(), 1);
    EXPECT_THAT(opened.err(), Not(HasSubstr("hint: ")));
}

TEST(Tools, ConsoleAtATerminalReportsATypoGoesOnAndRecallsLines) {
    TerminalProcess console(kTarsen, {"console", "--router", "127.0.0.1:9"});
    ASSERT_TRUE(console.waitFor("tarsen> ", milliseconds(10'000))) << console.screen();
    console.type("jump\r");
    ASSERT_TRUE(console.waitFor("unknown command 'jump'", milliseconds(10'000)))
        << console.screen();
    ASSERT_TRUE(console.waitFor("tarsen> ", milliseconds(10'000))) << console.screen();
#if defined(TARSEN_LINE_EDITING)
    console.type("\x10\r");  // Ctrl-P: the line before, from the history
    ASSERT_TRUE(console.waitFor("unknown command 'jump'", milliseconds(10'000)))
        << console.screen();
    ASSERT_TRUE(console.waitFor("tarsen> ", milliseconds(10'000))) << console.screen();
#endif
    console.type("quit\r");
    EXPECT_EQ(console.finish(), 0) << "a typo at a terminal is not bad usage\n" << console.screen();
}

TEST(Tools, SimAtATerminalSaysOnceWhereItListens) {
    TerminalProcess sim(kTarsen, {"sim", "--listen", "127.0.0.1:0", "-v"});
    ASSERT_TRUE(sim.waitFor("listening on 127.0.0.1:", milliseconds(10'000))) << sim.screen();
    EXPECT_EQ(count(sim.settle(milliseconds(300)), "listening on"), 1U) << sim.screen();
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.finish(), 0);
}

TEST(Tools, SimListensOnLocalhostAndSaysWhyItCannotListen) {
    Process first(kTarsen, {"sim", "--listen", "localhost:0"});
    const auto line = first.readLine(milliseconds(10'000));
    ASSERT_TRUE(line);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*line, match, std::regex(R"(listening on localhost:(\d+))")))
        << *line;

    const std::string taken = "127.0.0.1:" + match[1].str();
    Process second(kTarsen, {"sim", "--listen", taken});
    EXPECT_EQ(second.finish(), 1);
    EXPECT_EQ(second.out(), "");
    EXPECT_EQ(second.err(), "tarsen sim: cannot listen on " + taken + ": address in use\n");

    first.signal(SIGTERM);
    EXPECT_EQ(first.finish(), 0);
}

// A loopback TCP connection to `port`, closed when it goes.
struct RawConnection {
    explicit RawConnection(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawConnection() { ::close(fd); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    int fd;
    bool connected = false;
};

// --max-connections is the server's cap: with one, a second connection finds the PLC full (and
// is refused, or the first, idle and free, is closed for it).
TEST(Tools, SimServesAtMostMaxConnections) {
    SimProcess sim({"-v", "--max-connections", "1"});
    ASSERT_FALSE(sim.router.empty());
    const int port = std::stoi(sim.router.substr(sim.router.find(':') + 1));
    // Reads the log until a line matches `what`.
    const auto logged = [&sim](const std::regex& what) {
        while (auto line = sim.process.readErrLine(milliseconds(10'000)))
            if (std::regex_search(*line, what)) return true;
        return false;
    };
    RawConnection first(port);
    ASSERT_TRUE(first.connected);
    ASSERT_TRUE(logged(std::regex("connection 1 opened")));
    RawConnection second(port);
    ASSERT_TRUE(second.connected);
    const bool sawFull = logged(std::regex(
        R"(the virtual PLC is full \(1 connections|idle the longest while the server was full)"));
    EXPECT_TRUE(sawFull);
    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
}

TEST(Tools, SimTakesRoutesAndStillServesPortConnectFromLoopback) {
    SimProcess sim({"-v", "--route", "10.1.2.3.1.1@127.0.0.1", "--route", "10.9.9.9.1.1@*"});
    ASSERT_FALSE(sim.router.empty());
    Process console(kTarsen, {"console", "--router", sim.router, "open", "close"});
    EXPECT_EQ(console.finish(), 0) << console.out();
    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
    EXPECT_THAT(sim.process.err(), HasSubstr("route 10.1.2.3.1.1@127.0.0.1\n"));
    EXPECT_THAT(sim.process.err(), HasSubstr("route 10.9.9.9.1.1@*\n"));
}

// One fault of `tarsen sim` given as options, seen through a console session.
struct SimFault {
    std::string name;
    std::vector<std::string> simOptions;
    std::vector<std::string> console;
    std::string expected;  // in the console's output
    std::string unexpected;
};

void PrintTo(const SimFault& fault, std::ostream* out) {
    *out << fault.name;
}

class SimFaultOption : public ::testing::TestWithParam<SimFault> {};

TEST_P(SimFaultOption, ShowsInTheConsoleSession) {
    const SimFault& fault = GetParam();
    SimProcess sim(fault.simOptions);
    ASSERT_FALSE(sim.router.empty());
    Process console(kTarsen, concat({"console", "--router", sim.router}, fault.console));
    EXPECT_EQ(console.finish(), 1) << console.out();
    EXPECT_THAT(console.out(), HasSubstr(fault.expected));
    if (!fault.unexpected.empty()) {
        EXPECT_THAT(console.out(), Not(HasSubstr(fault.unexpected)));
    }
    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, SimFaultOption,
    ::testing::Values(
        SimFault{"Hide",
                 {"--hide", "GVL_VISU.grPosPin1X"},
                 {"open", "close"},
                 "Not able to create at least one handle , ErrorID 1808",
                 {}},
        // The link writes a REAL into an LREAL.
        // The target's handle is made all the same; the jog is refused, so nothing is written
        // (ConsoleRefusesAJogTowardATargetThePlcWouldNotTake).
        SimFault{"Type",
                 {"--type", "GVL_VISU.grTargetPosition=LREAL"},
                 {"open", "target", "12", "right", "close"},
                 "message: Create handles to PLC variables: \nGVL_VISU.grTargetPosition\n",
                 "Not able to write"},
        SimFault{"Rename",
                 {"--rename", "GVL_VISU.gbMoveY_BW=GVL_VISU.gbMoveY_Back"},
                 {"open", "close"},
                 "Not able to create at least one handle , ErrorID 1808",
                 {}},
        SimFault{"ForceStatusOfASymbol",
                 {"--force-status", "GVL_VISU.gbMoveX_FW=1798"},
                 {"open", "close"},
                 "Not able to create at least one handle , ErrorID 1798",
                 {}},
        // Every write refused: the jog ends at its target's text, no flag write follows.
        SimFault{"ForceStatusOfAKind",
                 {"--force-status", "write-value=1798"},
                 {"open", "target", "12", "right", "close"},
                 "Not able to write into the PLC variable GVL_VISU.grTargetPosition, ErrorID 1798",
                 "gbMoveX_FW, ErrorID"},
        // Replies later than the console waits: the first request, to the router, already fails.
        SimFault{"ReplyDelay",
                 {"--reply-delay", "400"},
                 {"--timeout", "150", "open"},
                 "Not able to get the AmsNetId",
                 {}},
        // A stalled runtime: the router still answers, the runtime's requests time out.
        SimFault{"Stall",
                 {"--stall"},
                 {"--timeout", "150", "open"},
                 "Not able to create at least one handle , ErrorID 1861",
                 "Not able to get the AmsNetId"},
        SimFault{"CloseAfter",
                 {"--close-after", "3"},
                 {"open", "close"},
                 "Not able to create at least one handle",
                 "Not able to get the AmsNetId"},
        // An open link left idle longer than the limit is closed by the virtual PLC.
        SimFault{"IdleTimeout",
                 {"--idle-timeout", "0.3"},
                 {"open", "wait", "800", "close"},
                 "Not able to release at least one handle",
                 "Not able to create"}),
    [](const ::testing::TestParamInfo<SimFault>& param) { return param.param.name; });

// A PLC that declares the target LREAL refuses the link's REAL: the jog ends with the target's
// text and writes no move flag, so the stage does not drive toward the PLC's old target.
TEST(Tools, AJogWhoseTargetThePlcRefusedWritesNoMoveFlag) {
    SimProcess sim({"--type", "GVL_VISU.grTargetPosition=LREAL", "--verbose"});
    ASSERT_FALSE(sim.router.empty());
    Process console(kTarsen,
                    {"console", "--router", sim.router, "open", "target", "5", "left", "close"});
    console.finish();
    EXPECT_THAT(console.out(), Not(HasSubstr("gbMoveX_BW, ErrorID")));
    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
    const std::string& log = sim.process.err();
    EXPECT_THAT(log, Not(HasSubstr("write GVL_VISU.gbMoveX_BW"))) << log;
    EXPECT_THAT(log, Not(HasSubstr("move X"))) << log;
    if (log.find("write GVL_VISU.grTargetPosition") != std::string::npos) {
        // The jog was sent (not refused by the console beforehand): its target text was told.
        EXPECT_THAT(console.out(), HasSubstr("GVL_VISU.grTargetPosition, ErrorID.\n ErrorID:1797"));
    }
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

// ---- the first hour: what a new user tries ---------------------------------------------------

TEST(Tools, HelpIsACommandOnTheCommandLineInAScriptAndAtATerminal) {
    for (const auto& [args, script] :
         {std::pair<std::vector<std::string>, std::string>{{"help"}, ""}, {{}, "HELP\n"}}) {
        Process p(kTarsen, concat({"console", "--router", "127.0.0.1:9"}, args), script);
        EXPECT_EQ(p.finish(), 0) << p.err();
        EXPECT_THAT(p.out(), HasSubstr("Commands: open, close, target VALUE"));
        EXPECT_EQ(p.err(), "");
    }
    TerminalProcess console(kTarsen, {"console", "--router", "127.0.0.1:9"});
    ASSERT_TRUE(console.waitFor("tarsen> ", milliseconds(10'000))) << console.screen();
    console.type("help\r");
    EXPECT_TRUE(console.waitFor("Commands: open, close", milliseconds(10'000))) << console.screen();
    console.type("quit\r");
    EXPECT_EQ(console.finish(), 0) << console.screen();
}

TEST(Tools, ABadScriptLineIsNamedByItsNumber) {
    // Blank lines and comments count: the number is the one an editor shows.
    const struct {
        std::string script;
        std::string said;
    } cases[] = {
        {"open\nrigth\nclose\n", "line 2: unknown command 'rigth'\n"},
        {"# setup\n\ntarget\n", "line 3: target needs a value\n"},
        {"wait 5\nright left\n", "line 2: one command a line\n"},
    };
    for (const auto& c : cases) {
        Process p(kTarsen, {"console", "--router", "127.0.0.1:9"}, c.script);
        EXPECT_EQ(p.finish(), 2) << c.script;
        EXPECT_THAT(p.err(), HasSubstr(c.said)) << p.err();
    }
}

// A second Open would leave the first one's handles on the PLC: on an open link it is skipped,
// after a failed one what that made is released first.
TEST(Tools, ConsoleOpenOnAnOpenLinkLeavesNoHandlesBehind) {
    SimProcess sim;
    ASSERT_FALSE(sim.router.empty());
    Process console(kTarsen, {"console", "--router", sim.router, "open", "open", "close"});
    EXPECT_EQ(console.finish(), 0) << console.out();
    EXPECT_THAT(console.err(), HasSubstr("hint: the link is already open"));
    EXPECT_EQ(count(console.out(), "message: Open the communication port"), 1U) << console.out();

    Process retry(kTarsen,
                  {"console", "--router", sim.router, "--ads-port", "852", "open", "open"});
    EXPECT_EQ(retry.finish(), 1);
    EXPECT_THAT(retry.err(), HasSubstr("hint: the last open failed; closing what it made"));
    const std::string& out = retry.out();
    const auto release = out.find("message: Release the handles");
    ASSERT_NE(release, std::string::npos) << out;
    EXPECT_NE(out.find("message: Open the communication port", release), std::string::npos)
        << "the second open comes after the release";
    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
}

TEST(Tools, AddressesAreCheckedWithTheReason) {
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"sim", "--listen", "127.0.0.1:99999"}, "port 99999 is out of range (0 to 65535)"},
        {{"console", "--router", "127.0.0.1:65536", "open"}, "out of range (0 to 65535)"},
        {{"console", "--router", "127.0.0.1:0", "open"}, "port 0 is not allowed here"},
        {{"console", "--router", "fe80::1:48898", "open"}, "IPv6 address in brackets"},
    };
    for (const auto& c : cases) {
        Process p(kTarsen, c.args);
        EXPECT_EQ(p.finish(), 2) << c.args[2];
        EXPECT_THAT(p.err(), HasSubstr(c.said)) << c.args[2];
    }
    // A router in brackets, with or without its port, is taken (a target alone needs no link).
    for (const char* router : {"[::1]", "[::1]:48898"}) {
        Process p(kTarsen, {"console", "--router", router, "target", "1"});
        EXPECT_EQ(p.finish(), 0) << router << ": " << p.err();
    }
}

// HOST alone reaches the router at port 48898: a virtual PLC on that port of a loopback
// address of its own (all of 127/8 is loopback), skipped when the port is taken there.
TEST(Tools, ConsoleRouterWithoutAPortTakesTheRoutersPort) {
    Process sim(kTarsen, {"sim", "--listen", "127.77.0.1:48898"});
    const auto line = sim.readLine(milliseconds(10'000));
    if (!line || *line != "listening on 127.77.0.1:48898") {
        sim.signal(SIGTERM);
        GTEST_SKIP() << "no virtual PLC on 127.77.0.1:48898: " << line.value_or(sim.err());
    }
    Process console(kTarsen, {"console", "--router", "127.77.0.1", "open", "close"});
    EXPECT_EQ(console.finish(), 0) << console.out() << console.err();
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.finish(), 0);
}

// A teach shows the position it reads and saves one a pause later: on a moving stage they
// differ. The console waits for rest, up to its time-out, and says so.
TEST(Tools, ConsoleTeachesOnlyAtRest) {
    SimProcess sim({}, "20");  // the stage's own speed: a move of 20 takes a second
    ASSERT_FALSE(sim.router.empty());
    Process console(kTarsen, {"console", "--router", sim.router, "open", "target", "30", "right",
                              "pin1", "close"});
    EXPECT_EQ(console.finish(), 0) << console.out();
    EXPECT_THAT(console.err(), HasSubstr("waiting for the stage to stop before teaching\n"));
    EXPECT_THAT(console.out(), HasSubstr(" X: 30\n Y: 10\n will be saved as Pin1 Position"));

    Process hasty(kTarsen, {"console", "--router", sim.router, "--timeout", "300", "open", "target",
                            "90", "right", "opposite", "close"});
    EXPECT_EQ(hasty.finish(), 1) << hasty.out();
    EXPECT_THAT(hasty.err(), HasSubstr("the stage still moves after 300 ms; opposite not taught"));
    EXPECT_THAT(hasty.out(), Not(HasSubstr("will be saved as")));
    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
}

// Reads standard output until a line holds `text`.
bool readUntil(Process& process, const std::string& text) {
    while (auto line = process.readLine(milliseconds(10'000)))
        if (line->find(text) != std::string::npos) return true;
    return false;
}

TEST(Tools, FirstCtrlCClosesTheLinkASecondEndsAtOnce) {
    SimProcess sim;
    ASSERT_FALSE(sim.router.empty());
    {
        Process console(kTarsen,
                        {"console", "--router", sim.router, "open", "wait", "60000", "close"});
        ASSERT_TRUE(readUntil(console, "GVL_VISU.grTargetPosition"));
        console.signal(SIGINT);
        EXPECT_EQ(console.finish(std::chrono::seconds(10)), 0) << console.err();
        EXPECT_THAT(console.out(), HasSubstr("message: Release the handles of the SPS variables."));
        EXPECT_THAT(console.err(), HasSubstr("interrupted: closing the link"));
    }
    {
        TerminalProcess console(kTarsen, {"console", "--router", sim.router});
        ASSERT_TRUE(console.waitFor("tarsen> ", milliseconds(10'000))) << console.screen();
        console.type("open\r");
        ASSERT_TRUE(console.waitFor("tarsen> ", milliseconds(10'000))) << console.screen();
        console.type("\x03");  // Ctrl-C at the prompt
        EXPECT_TRUE(console.waitFor("Release the handles", milliseconds(10'000)))
            << console.screen();
        EXPECT_EQ(console.finish(std::chrono::seconds(10)), 0) << console.screen();
    }
    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);

    // A stalled runtime holds Open in its requests for seconds; a second Ctrl-C does not wait.
    SimProcess stalled({"--stall"});
    ASSERT_FALSE(stalled.router.empty());
    Process console(kTarsen, {"console", "--router", stalled.router, "--timeout", "5000", "open"});
    ASSERT_TRUE(readUntil(console, "Create handles to PLC variables."));
    console.signal(SIGINT);
    std::this_thread::sleep_for(milliseconds(100));
    console.signal(SIGINT);
    EXPECT_EQ(console.finish(std::chrono::seconds(3)), -1);
    EXPECT_EQ(console.killedBy(), SIGINT);
    stalled.process.signal(SIGTERM);
    EXPECT_EQ(stalled.process.finish(), 0);
}

// ---- the link's life: the console on its supervisor -----------------------------------------

// Reads standard error until a line begins with `text`; every line read is added to `seen`.
bool readErrUntil(Process& process, const std::string& text, std::string& seen) {
    while (auto line = process.readErrLine(milliseconds(20'000))) {
        seen += *line + "\n";
        if (line->rfind(text, 0) == 0) return true;
    }
    return false;
}

// One step of the PLC's life: a signal to the virtual PLC (or none, for an event it times
// itself), then the line on the console's standard error that tells of it.
struct LifeStep {
    int signal;
    std::string told;
};

struct LinkLife {
    std::string name;
    std::vector<std::string> simOptions;
    std::vector<std::string> console;  // the options and commands, after --router
    std::vector<LifeStep> steps;       // once the link is open (the first `where` is printed)
    std::string position;              // the last `where` at the end: did the jog move the stage?
    int exit;
};

void PrintTo(const LinkLife& life, std::ostream* out) {
    *out << life.name;
}

class ConsoleLinkLife : public ::testing::TestWithParam<LinkLife> {};

TEST_P(ConsoleLinkLife, IsToldOnStandardErrorAsItComes) {
    const LinkLife& life = GetParam();
    SimProcess sim(life.simOptions);
    ASSERT_FALSE(sim.router.empty());
    Process console(kTarsen, concat({"console", "--router", sim.router}, life.console));
    ASSERT_TRUE(readUntil(console, "position: X 10 Y 10")) << "the link is open";
    std::string told;
    for (const LifeStep& step : life.steps) {
        if (step.signal != 0) sim.process.signal(step.signal);
        ASSERT_TRUE(readErrUntil(console, step.told, told)) << step.told << " in\n" << told;
    }
    EXPECT_EQ(console.finish(std::chrono::seconds(60)), life.exit) << told << console.err();
    told += console.err();
    const std::string& out = console.out();  // what came after the first `where`
    const auto last = out.rfind("position: ");
    ASSERT_NE(last, std::string::npos) << out;
    EXPECT_EQ(out.substr(last, out.find('\n', last) - last), "position: " + life.position) << out;
    if (std::find(life.console.begin(), life.console.end(), "--reconnect") == life.console.end()) {
        EXPECT_THAT(told, Not(HasSubstr("open again")));
        EXPECT_THAT(out, Not(HasSubstr("message: Open the communication port"))) << "no recovery";
    }
    EXPECT_THAT(out, Not(HasSubstr("link "))) << "the states go to standard error only";
    if (std::find(life.console.begin(), life.console.end(), "--reconnect") != life.console.end()) {
        // The recovery's requests fail at once with the loss's code: a reason of the client
        // told with their texts would belong to another request.
        EXPECT_THAT(told.substr(told.find("link lost: ")), Not(HasSubstr("reason: "))) << told;
    }
    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ConsoleLinkLife,
    ::testing::Values(
        // STOP is seen by the state read at rest; back in RUN the link is closed and opened.
        LinkLife{
            "StopAndRunAgain",
            {},
            {"--reconnect", "open", "where", "target", "30", "wait", "6000", "right", "wait", "300",
             "where", "close"},
            {{SIGUSR2,
              "link lost: the PLC is in STOP (ADS state 6); next attempt in 0.5 s (attempt 1)"},
             {SIGUSR2, "link open again"}},
            "X 30 Y 10",
            0},
        // Config mode closes every connection: the loss is seen at once, the attempt after it
        // opens the link again. The recovery's Close on the dead line raises its Error texts,
        // which are the recovery's: told under the loss, no failure of a command (exit 0).
        LinkLife{"ConfigMode",
                 {"--at", "6:config:0.2"},
                 {"--reconnect", "open", "where", "target", "30", "wait", "8000", "right", "wait",
                  "300", "where", "close"},
                 {{0,
                   "link lost: the connection to the PLC was lost (ErrorID 1862); next attempt "
                   "in 0.5 s (attempt 1)"},
                  {0, "link open again"}},
                 "X 30 Y 10",
                 0},
        // A restarted runtime is seen by the first request on the stale handles; the jog after
        // the recovery moves the stage.
        LinkLife{"RuntimeRestart",
                 {},
                 {"--reconnect", "open", "where", "target", "30", "wait", "1500", "right", "wait",
                  "5000", "right", "wait", "300", "where", "close"},
                 {{SIGUSR1,
                   "link lost: the PLC program was changed or restarted: its handles are "
                   "stale (ErrorID 1809); next attempt in 0.5 s (attempt 1)"},
                  {0, "link open again"}},
                 "X 30 Y 10",
                 1},
        // Over the direct link, at rest: the read by one of the link's handles beside the state
        // read finds them stale within a second, and the recovery opens again; the wait leaves
        // room for a slow machine. Only the recovery's Close met the stale handles: no command
        // failed (exit 0).
        LinkLife{"RuntimeRestartDirect",
                 {},
                 {"--plc-netid", "5.21.69.109.1.1", "--reconnect", "open", "where", "wait", "10000",
                  "where", "close"},
                 {{SIGUSR1,
                   "link lost: the PLC program was changed or restarted: its handles are "
                   "stale (ErrorID 1809)"},
                  {0, "link open again"}},
                 "X 10 Y 10",
                 0},
        // Without --reconnect the link stays lost, also once the PLC runs again, and a jog is
        // not sent on it.
        LinkLife{"StopWithoutRecovery",
                 {},
                 {"open", "where", "target", "30", "wait", "3000", "right", "where", "close"},
                 {{SIGUSR2,
                   "link lost: the PLC is in STOP (ADS state 6); open it again (or run "
                   "with --reconnect)"},
                  {SIGUSR2, "tarsen console: the link is lost; right not sent"}},
                 "X 10 Y 10",
                 1}),
    [](const ::testing::TestParamInfo<LinkLife>& param) { return param.param.name; });

// ---- what the console tells: the program, live readings, reasons that change ----------------

const std::vector<std::string> kDirect{"--plc-netid", "5.21.69.109.1.1", "--local-netid",
                                       "10.1.2.3.1.1"};
const std::vector<std::string> kRouteForDirect{"--route", "10.1.2.3.1.1@127.0.0.1"};

struct ProgramCase {
    std::string name;
    std::vector<std::string> simOptions;
    std::vector<std::string> console;  // after --router
    std::string told;                  // once on standard error
};

void PrintTo(const ProgramCase& c, std::ostream* out) {
    *out << c.name;
}

class ConsoleProgram : public ::testing::TestWithParam<ProgramCase> {};

// What the program check found is told once, whether Open failed for it (a missing name: the
// reason of the failed Open holds the sentence) or got every handle and the first reads did not
// fit (a REAL declared LREAL: the stage watch's check), also while a recovery tries again.
TEST_P(ConsoleProgram, TellsWhatDoesNotFitOnce) {
    const ProgramCase& c = GetParam();
    SimProcess sim(concat(c.simOptions, kRouteForDirect));
    ASSERT_FALSE(sim.router.empty());
    Process console(kTarsen, concat({"console", "--router", sim.router}, c.console));
    console.finish();
    EXPECT_EQ(count(console.err(), c.told), 1U) << console.err();
    EXPECT_THAT(console.out(), Not(HasSubstr(c.told))) << "told on standard error";
    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
}

const std::string kMissing =
    "GVL_VISU.grTargetPosition is not in the PLC program; closest name: GVL_VISU.grTargetPos";
const std::string kLreal =
    "program: GVL_VISU.grTargetPosition is LREAL (8 bytes) on the PLC; the stage link needs REAL "
    "(4 bytes)";

INSTANTIATE_TEST_SUITE_P(
    Tools, ConsoleProgram,
    ::testing::Values(ProgramCase{"MissingName",
                                  {"--rename", "GVL_VISU.grTargetPosition=GVL_VISU.grTargetPos"},
                                  {"open", "close"},
                                  "link not open: Open did not get every handle: " + kMissing},
                      // Two recovery attempts fail for the same reason: it is not told again.
                      ProgramCase{"MissingNameWhileRecovering",
                                  {"--rename", "GVL_VISU.grTargetPosition=GVL_VISU.grTargetPos"},
                                  {"--reconnect", "open", "wait", "3000", "close"},
                                  kMissing},
                      ProgramCase{"OtherTypeThroughARouter",
                                  {"--type", "GVL_VISU.grTargetPosition=LREAL"},
                                  {"open", "wait", "1000", "where", "close"},
                                  kLreal},
                      ProgramCase{"OtherTypeOverTheDirectLink",
                                  {"--type", "GVL_VISU.grTargetPosition=LREAL"},
                                  concat(kDirect,
                                         {"--reconnect", "open", "wait", "1000", "where", "close"}),
                                  kLreal}),
    [](const ::testing::TestParamInfo<ProgramCase>& param) { return param.param.name; });

// The next line of standard output that begins with `text`; empty when none came.
std::string readLineStarting(Process& process, const std::string& text) {
    while (auto line = process.readLine(milliseconds(20'000)))
        if (line->rfind(text, 0) == 0) return *line;
    return {};
}

// A target the PLC declares LREAL has a handle all the same, so Open gets every handle: the
// console refuses a jog with the program check's sentence, and writes no target nor move flag.
TEST(Tools, ConsoleRefusesAJogTowardATargetThePlcWouldNotTake) {
    SimProcess sim({"--type", "GVL_VISU.grTargetPosition=LREAL"});
    ASSERT_FALSE(sim.router.empty());
    Process console(kTarsen,
                    {"console", "--router", sim.router, "open", "target", "5", "left", "close"});
    console.finish();
    EXPECT_EQ(count(console.err(),
                    "tarsen console: GVL_VISU.grTargetPosition is LREAL (8 bytes) "
                    "on the PLC; the stage link needs REAL (4 bytes); left not "
                    "sent"),
              1U)
        << console.err();
    EXPECT_THAT(console.out(), Not(HasSubstr("Not able to write"))) << "a write was sent";
    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
}

// `where` in STOP shows the PLC's position marked so; once the connection is gone it shows no
// reading from before the loss, only its age; a jog is not sent then; and the recovery's
// attempts that fail for the same reason tell it once.
TEST(Tools, ConsoleWhereShowsOnlyALiveReading) {
    SimProcess sim;
    ASSERT_FALSE(sim.router.empty());
    Process console(kTarsen, {"console", "--router", sim.router, "--reconnect"}, "open\nwhere\n",
                    Process::Input::KeptOpen);
    ASSERT_EQ(readLineStarting(console, "position: "), "position: X 10 Y 10");
    std::string told;
    sim.process.signal(SIGUSR2);
    ASSERT_TRUE(readErrUntil(console, "link lost: the PLC is in STOP (ADS state 6)", told)) << told;
    console.write("where\n");
    EXPECT_EQ(readLineStarting(console, "position: "), "position: X 10 Y 10 (STOP)");
    sim.process.signal(SIGUSR2);
    ASSERT_TRUE(readErrUntil(console, "link open again", told)) << told;
    console.write("where\n");
    EXPECT_EQ(readLineStarting(console, "position: "), "position: X 10 Y 10");

    sim.process.signal(SIGKILL);
    ASSERT_TRUE(readErrUntil(console, "link lost: the connection to the PLC was lost", told))
        << told;
    std::this_thread::sleep_for(milliseconds(1200));
    console.write("where\ntarget 30\nright\n");
    const std::string where = readLineStarting(console, "position: ");
    std::smatch age;
    ASSERT_TRUE(std::regex_match(
        where, age,
        std::regex(R"(position: not read, no live reading \(last read (\d+(\.\d)?) s ago, )"
                   R"(before the link was lost\))")))
        << where;
    EXPECT_GE(std::stod(age[1]), 1.2);
    // Lost again 1.2 s after it opened: the same outage, whose attempts go on from the second
    // (at 1 s, then 2 s later); the jog is refused whether one of them runs or not.
    bool refused = false;
    while (auto line = console.readErrLine(milliseconds(20'000))) {
        told += *line + "\n";
        refused = line->rfind("tarsen console: ", 0) == 0 &&
                  line->find("; right not sent") != std::string::npos;
        if (refused) break;
    }
    ASSERT_TRUE(refused) << told;
    std::this_thread::sleep_for(milliseconds(2500));
    console.write("quit\n");
    console.finish();
    told += console.err();
    EXPECT_EQ(count(told, "link still lost: "), 1U) << told;
    EXPECT_EQ(count(told, "link still lost: no connection to the PLC's router could be made"), 1U)
        << told;
}

// Over the direct link, an event of the PLC's life (`--at EVENT`; `logged` is the virtual PLC's
// line of it) is told as such (`told`) within 2 s, and the console is open again by itself.
void expectToldAndOpenAgain(const std::string& event, const std::string& logged,
                            const std::string& told) {
    SimProcess sim(concat({"-v", "--at", event}, kRouteForDirect));
    ASSERT_FALSE(sim.router.empty());
    Process console(kTarsen,
                    concat(concat({"console", "--router", sim.router, "--reconnect"}, kDirect),
                           {"open", "where", "wait", "6000", "where", "close"}));
    ASSERT_EQ(readLineStarting(console, "position: "), "position: X 10 Y 10");
    std::string log;
    for (;;) {
        const auto line = sim.process.readErrLine(milliseconds(10'000));
        ASSERT_TRUE(line) << log;
        log += *line + "\n";
        if (line->find(logged) != std::string::npos) break;
    }
    const auto switched = std::chrono::steady_clock::now();
    std::string seen;
    std::optional<std::string> line;
    while ((line = console.readErrLine(milliseconds(10'000))) &&
           line->find(told) == std::string::npos)
        seen += *line + "\n";
    ASSERT_TRUE(line) << told << " not in\n" << seen;
    EXPECT_LE(std::chrono::steady_clock::now() - switched, milliseconds(2000));
    ASSERT_TRUE(readErrUntil(console, "link open again", seen)) << seen;
    EXPECT_EQ(readLineStarting(console, "position: "), "position: X 10 Y 10");
    console.finish();
    seen += console.err();
    EXPECT_THAT(seen, Not(HasSubstr("no route"))) << "no reason of another fault";
    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
}

TEST(Tools, ConsoleOverTheDirectLinkTellsConfigModeAndOpensAgain) {
    expectToldAndOpenAgain("3.5:config:1", "config mode: every connection is closed",
                           "the PLC system is in config mode (ADS state 15)");
}

TEST(Tools, ConsoleOverTheDirectLinkTellsANewProgramAndOpensAgain) {
    expectToldAndOpenAgain("3.5:download", "a new program is loaded",
                           "link lost: the PLC program was loaded again (symbol version 1 → 2)");
}

// A command given on a silent line fails (or answers) within its own time-out of the moment it is
// given, also when it comes while the supervisor's state read, sent once a second, waits for its
// own reply on the same client.
TEST(Tools, ConsoleCommandOnASilentLineEndsWithinItsTimeOut) {
    ::signal(SIGPIPE, SIG_IGN);  // a console that died early must fail the test, not end it
    constexpr milliseconds kTimeout{2000};
    const struct {
        std::string command;
        std::string answer;  // the beginning of the line that ends it
        bool direct;
    } cases[] = {
        {"right", "error: ADS communication error: Not able to write into the PLC variable", false},
        {"right", "error: ADS communication error: Not able to write into the PLC variable", true},
        {"where", "position: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + (c.direct ? " direct" : " through a router"));
        // The line goes silent once the link is open and its watch reads.
        SimProcess sim({"-v", "--at", "4:silent:30", "--route", "10.1.2.3.1.1@127.0.0.1"});
        ASSERT_FALSE(sim.router.empty());
        const std::vector<std::string> direct{"--plc-netid", "5.21.69.109.1.1", "--local-netid",
                                              "10.1.2.3.1.1"};
        Process console(kTarsen,
                        concat({"console", "--router", sim.router, "--timeout",
                                std::to_string(kTimeout.count())},
                               c.direct ? direct : std::vector<std::string>{}),
                        "open\nwhere\n", Process::Input::KeptOpen);
        ASSERT_TRUE(readUntil(console, "position: X 10 Y 10")) << "the link is open";
        std::string log;
        for (;;) {
            const auto line = sim.process.readErrLine(milliseconds(10'000));
            ASSERT_TRUE(line) << log;
            log += *line + "\n";
            if (line->find("the line goes silent") != std::string::npos) break;
        }
        // A state read went out since and waits for its reply: one goes out every second.
        std::this_thread::sleep_for(milliseconds(1200));
        const auto given = std::chrono::steady_clock::now();
        console.write(c.command + "\n");
        std::optional<std::string> line;
        while ((line = console.readLine(milliseconds(20'000))) && line->rfind(c.answer, 0) != 0) {
        }
        const auto took = std::chrono::steady_clock::now() - given;
        ASSERT_TRUE(line) << c.answer;
        EXPECT_LE(took, kTimeout + milliseconds(500))
            << std::chrono::duration_cast<milliseconds>(took).count() << " ms: " << *line;
        console.write("quit\n");
        console.finish(std::chrono::seconds(30));
        sim.process.signal(SIGTERM);
        sim.process.finish();
    }
}

// The milliseconds of the day in the stamp that begins a line of the virtual PLC's log
// ("13:07:12.774 ..."); -1 for a line without one.
long long stampOf(const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(^(\d\d):(\d\d):(\d\d)\.(\d\d\d) )"))) return -1;
    return ((std::stoll(m[1]) * 60 + std::stoll(m[2])) * 60 + std::stoll(m[3])) * 1000 +
           std::stoll(m[4]);
}

// The PLC's life in `tarsen sim`, timed by --at or set off by a signal, as its log tells it.
TEST(Tools, SimPlaysThePlcsLifeOnTimeAndOnSignals) {
    const struct {
        std::vector<std::string> options;
        int signal;  // sent once it listens (0: none)
        std::vector<std::string> logged;
    } cases[] = {
        {{"-v", "--at", "0.5:stop:1"},
         0,
         {"started: ", "runtime in STOP: writes answer 1810, the stage stands still",
          "runtime in RUN again"}},
        {{"-v"}, SIGUSR1, {"runtime restarted: handles made before answer 1809"}},
        {{"-v", "--at", "0.2:config:0.3"},
         0,
         {"config mode: every connection is closed; the runtime's port is not found",
          "config mode ended: the runtime runs again"}},
        {{"-v", "--at", "0.2:download", "--at", "0.4:download"},
         0,
         {"a new program is loaded: symbol version 2, handles made before answer 1809",
          "a new program is loaded: symbol version 3"}},
        {{"-v"}, SIGUSR2, {"runtime in STOP: writes answer 1810"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.back());
        SimProcess sim(c.options);
        ASSERT_FALSE(sim.router.empty());
        if (c.signal != 0) sim.process.signal(c.signal);
        std::vector<long long> stamps;
        std::string log;
        for (const std::string& logged : c.logged) {
            for (;;) {
                const auto line = sim.process.readErrLine(milliseconds(10'000));
                ASSERT_TRUE(line) << logged << " not in\n" << log;
                log += *line + "\n";
                if (line->find(logged) == std::string::npos) continue;
                stamps.push_back(stampOf(*line));
                break;
            }
        }
        if (c.logged.size() == 3) {  // the timed STOP: half a second in, for a second
            constexpr long long kDay = 24 * 3600 * 1000;
            const auto after = [&](long long from, long long to) {
                return (to - from + kDay) % kDay;
            };
            // Each change is logged when the PLC's cycle sees it, which a busy machine may
            // delay: held against the start, so that a late STOP line cannot shorten the second.
            EXPECT_GE(after(stamps[0], stamps[1]), 500) << log;
            EXPECT_GE(after(stamps[0], stamps[2]), 1490) << log;
        }
        sim.process.signal(SIGTERM);
        EXPECT_EQ(sim.process.finish(), 0);
    }
}

}  // namespace
}  // namespace tarsen
