// --capture on `tarsen console` and `tarsen panel`, as processes against `tarsen sim`: the file
// read back by the tests' own reader and, where it is installed, by the protocol analyzer; a
// capture ended by a signal or a lost link, one at its limit and one that cannot be written.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Analyzer.h"
#include "tests/support/Eventually.h"
#include "tests/support/LeavingReader.h"
#include "tests/support/LinkCounts.h"
#include "tests/support/PcapngReader.h"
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
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace reader = test::pcapng;

const std::vector<std::string> kOpenNames{
    "GVL_VISU.gbMoveY_FW",    "GVL_VISU.gbMoveY_BW",      "GVL_VISU.gbMoveX_BW",
    "GVL_VISU.gbMoveX_FW",    "GVL_VISU.gbSavePosAsPin1", "GVL_VISU.gbSavePosAsOpposite",
    "GVL_VISU.grPosPin1X",    "GVL_VISU.grPosPin1Y",      "GVL_VISU.grPosOpoPin1X",
    "GVL_VISU.grPosOpoPin1Y", "GVL_VISU.grTargetPosition"};

using reader::Read;
using reader::readCapture;

// The AMS packets (AMS/TCP command 0) of one stream, both ways.
std::size_t amsFramesOf(const reader::Stream& stream) {
    std::size_t n = 0;
    for (const auto* bytes : {&stream.toServer, &stream.toClient})
        for (const auto& frame : reader::framesOf(*bytes)) n += frame[0] == 0 && frame[1] == 0;
    return n;
}

// The stream whose client sent the eleven handle requests of an Open (each names its variable
// in its bytes), and so is the link's; null when none did.
const reader::Stream* linkStreamOf(const Read& read) {
    for (const auto& stream : read.streams) {
        const std::string sent(stream.toServer.begin(), stream.toServer.end());
        std::size_t at = 0;
        bool all = true;
        for (const std::string& name : kOpenNames) {
            at = sent.find(name, at);
            if (at == std::string::npos) {
                all = false;
                break;
            }
        }
        if (all) return &stream;
    }
    return nullptr;
}

// Reads standard output (or error) until a line holds `text`.
bool readUntil(Process& process, const std::string& text, bool fromErr = false) {
    while (auto line = fromErr ? process.readErrLine(milliseconds(20'000))
                               : process.readLine(milliseconds(20'000)))
        if (line->find(text) != std::string::npos) return true;
    return false;
}

struct CaptureOption : ::testing::Test {
    std::filesystem::path folder;

    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("tarsen-capture-option-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string fileNamed(const std::string& name) const { return (folder / name).string(); }
};

TEST_F(CaptureOption, TheConsolesSessionDecodesAsAmsWithTheElevenNames) {
    SimProcess sim;
    ASSERT_FALSE(sim.router.empty());
    const std::string path = fileNamed("s.pcapng");
    Process console(kTarsen, {"console", "--router", sim.router, "--capture", path, "open",
                              "target", "12.5", "right", "wait", "800", "pin1", "close"});
    ASSERT_EQ(console.finish(), 0) << console.out() << console.err();
    EXPECT_EQ(console.err(), "") << "a capture that writes says nothing";

    const Read read = readCapture(path);
    EXPECT_THAT(read.problems, IsEmpty());
    ASSERT_EQ(read.streams.size(), 2U) << "the link's connection and the watch's";
    const reader::Stream* link = linkStreamOf(read);
    ASSERT_NE(link, nullptr);
    // 11 handles, a write of the target and the flag, Pin 1's two reads and its flag, 11 releases.
    EXPECT_GE(amsFramesOf(*link), 54U);
    for (const auto& stream : read.streams) EXPECT_TRUE(stream.closed()) << "both ends said FIN";

    SKIP_WITHOUT_TSHARK();
    EXPECT_EQ(test::malformedPackets(path), "");
    const auto names = test::handleNamesByStream(path);
    const auto opened = std::find_if(names.begin(), names.end(), [](const auto& stream) {
        return std::vector(stream.second.begin(),
                           stream.second.begin() +
                               std::min(stream.second.size(), kOpenNames.size())) == kOpenNames;
    });
    ASSERT_NE(opened, names.end()) << "no stream whose handle requests name the eleven variables";
    EXPECT_GE(test::amsFramesOfStream(path, opened->first), 54U);

    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
}

// The AMS packets (AMS/TCP command 0) of one direction of a stream, in order.
std::vector<reader::Bytes> amsPacketsOf(const reader::Bytes& bytes) {
    std::vector<reader::Bytes> packets;
    for (auto& frame : reader::framesOf(bytes))
        if (frame[0] == 0 && frame[1] == 0) packets.push_back(std::move(frame));
    return packets;
}

// The virtual PLC's side of the same session: its capture holds each connection with the same
// AMS frames both ways, in the same order, as the console's capture.
TEST_F(CaptureOption, TheVirtualPlcsCaptureHoldsTheSameAmsFramesAsTheConsoles) {
    const std::string simPath = fileNamed("sim.pcapng");
    const std::string consolePath = fileNamed("console.pcapng");
    SimProcess sim({"--capture", simPath});
    ASSERT_FALSE(sim.router.empty());
    Process console(kTarsen, {"console", "--router", sim.router, "--capture", consolePath, "open",
                              "target", "12.5", "right", "wait", "800", "pin1", "close"});
    ASSERT_EQ(console.finish(), 0) << console.out() << console.err();
    sim.process.signal(SIGTERM);
    ASSERT_EQ(sim.process.finish(), 0) << sim.process.err();
    EXPECT_EQ(sim.process.err(), "");

    const Read ours = readCapture(consolePath);
    const Read plcs = readCapture(simPath);
    EXPECT_THAT(plcs.problems, IsEmpty());
    ASSERT_EQ(plcs.streams.size(), ours.streams.size());
    for (const auto& stream : ours.streams) {
        const auto requests = amsPacketsOf(stream.toServer);
        const auto same =
            std::find_if(plcs.streams.begin(), plcs.streams.end(),
                         [&](const auto& s) { return amsPacketsOf(s.toServer) == requests; });
        ASSERT_NE(same, plcs.streams.end()) << "no stream of the PLC's with the same requests";
        EXPECT_EQ(amsPacketsOf(same->toClient), amsPacketsOf(stream.toClient));
        EXPECT_GE(requests.size(), 1U);
    }
    const reader::Stream* link = linkStreamOf(plcs);
    ASSERT_NE(link, nullptr);
    EXPECT_GE(amsFramesOf(*link), 54U);
    if (test::tsharkInstalled()) {
        EXPECT_EQ(test::malformedPackets(simPath), "");
    }
}

// How a console session with a capture ends before its commands do.
struct Ending {
    std::string name;
    bool consoleEnds;  // the console is sent `signal`; otherwise the virtual PLC, and the link is
                       // lost
    int signal;
    bool linkStreamEnded;  // the client closed the connection, or saw it closed
};

void PrintTo(const Ending& ending, std::ostream* out) {
    *out << ending.name;
}

class CaptureEnding : public CaptureOption, public ::testing::WithParamInterface<Ending> {};

TEST_P(CaptureEnding, LeavesAWholeFile) {
    const Ending& ending = GetParam();
    SimProcess sim;
    ASSERT_FALSE(sim.router.empty());
    const std::string path = fileNamed("ended.pcapng");
    Process console(kTarsen, {"console", "--router", sim.router, "--capture", path, "open", "where",
                              "wait", "60000", "close"});
    ASSERT_TRUE(readUntil(console, "position: X 10 Y 10")) << "the link is open";
    if (ending.consoleEnds) {
        console.signal(ending.signal);
    } else {
        sim.process.signal(ending.signal);
        ASSERT_TRUE(readUntil(console, "link lost: ", true));
        console.signal(SIGINT);
    }
    console.finish(std::chrono::seconds(20));

    const Read read = readCapture(path);
    EXPECT_THAT(read.problems, IsEmpty());
    const reader::Stream* link = linkStreamOf(read);
    ASSERT_NE(link, nullptr);
    EXPECT_GE(amsFramesOf(*link), 2 * test::kHandles) << "the handle requests and their replies";
    EXPECT_EQ(link->closed(), ending.linkStreamEnded);
    if (test::tsharkInstalled()) {
        EXPECT_EQ(test::malformedPackets(path), "");
    }
    sim.process.signal(SIGTERM);
    sim.process.finish();
}

INSTANTIATE_TEST_SUITE_P(Tools, CaptureEnding,
                         ::testing::Values(Ending{"CtrlC", true, SIGINT,
                                                  true},  // the first Ctrl-C closes the link
                                           Ending{"Sigterm", true, SIGTERM, false},
                                           Ending{"LostLink", false, SIGTERM, true}),
                         [](const auto& param) { return param.param.name; });

// A capture that stops (at its limit, or a file that cannot be made) is said once on standard
// error, and the session goes on as without it.
TEST_F(CaptureOption, ACaptureThatStopsIsSaidOnceAndTheLinkGoesOn) {
    SimProcess sim;
    ASSERT_FALSE(sim.router.empty());
    const std::vector<std::string> session{"open", "target", "12.5", "right", "close"};
    Process plain(kTarsen, concat({"console", "--router", sim.router}, session));
    ASSERT_EQ(plain.finish(), 0) << plain.err();

    const std::string limited = fileNamed("limited.pcapng");
    const std::string unwritable = fileNamed("no-such-folder/s.pcapng");
    const struct {
        std::vector<std::string> options;
        std::string said;
    } cases[] = {
        // 5,243 bytes: the open's requests fit, the close's do not.
        {{"--capture", limited, "--capture-limit", "0.005"},
         "tarsen console: the capture " + limited +
             " reached its limit of 5243 bytes: later frames are not in it\n"},
        {{"--capture", unwritable},
         "tarsen console: cannot write the capture " + unwritable +
             ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[1]);
        Process console(kTarsen,
                        concat(concat({"console", "--router", sim.router}, c.options), session));
        EXPECT_EQ(console.finish(), 0) << console.err();
        EXPECT_EQ(console.err(), c.said);
        EXPECT_EQ(console.out(), plain.out());
    }
    EXPECT_FALSE(std::filesystem::exists(unwritable));
    const Read read = readCapture(limited);
    EXPECT_THAT(read.problems, IsEmpty());
    EXPECT_LE(read.file.bytes, 5243U);
    ASSERT_FALSE(read.streams.empty());
    const std::size_t frames = amsFramesOf(read.streams.front());
    EXPECT_GT(frames, 0U);
    EXPECT_LT(frames, 48U) << "the session's requests and replies: 22 of the open, 4 of the jog, "
                              "22 of the close";
    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
}

// A file that ends the capture on the way, made for one process; what that process says of it.
struct EndingFile {
    std::string path;
    std::string said;  // the capture's problem
    std::optional<test::LeavingReader> reader;
};

// `kind`: a pipe whose reader leaves (as `--capture >(head -c 3000 >/dev/null)`), a FIFO whose
// reader leaves, a FIFO that no process reads, a full device. A pipe's write end is left to the
// process to be started (as a shell hands it), its read end kept from it.
void makeEndingFile(const std::string& kind, const std::string& fifoPath, EndingFile& file) {
    const std::string gone = "the process reading it has ended (Broken pipe)";
    if (kind == "pipe") {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ASSERT_EQ(::fcntl(ends[1], F_SETFD, 0), 0);
        file.path = "/dev/fd/" + std::to_string(ends[1]);
        file.reader.emplace(ends[0], 3000);
    } else if (kind == "full") {
        file.path = "/dev/full";
    } else {
        file.path = fifoPath;
        ASSERT_EQ(::mkfifo(fifoPath.c_str(), 0600), 0);
        if (kind == "fifo read by head")
            file.reader.emplace(::open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC), 3000);
    }
    if (kind == "fifo with no reader")
        file.said = "cannot write the capture " + file.path + ": no process reads this FIFO";
    else
        file.said = "writing the capture " + file.path +
                    " failed: " + (kind == "full" ? std::string("No space left on device") : gone) +
                    ": later frames are not in it";
}

// Captures into files that end them on the way: the console's session and the virtual PLC's run
// to their end and exit as without the capture (no SIGPIPE, no wait for a FIFO's reader), and
// each says the capture's end once.
TEST_F(CaptureOption, AFileThatEndsTheCaptureEndsNothingElse) {
    const std::vector<std::string> session{"open", "target", "12.5", "right", "close"};
    std::string plainOut;
    {
        SimProcess sim;
        Process plain(kTarsen, concat({"console", "--router", sim.router}, session));
        ASSERT_EQ(plain.finish(), 0) << plain.err();
        plainOut = plain.out();
        sim.process.signal(SIGTERM);
        sim.process.finish();
    }
    int made = 0;
    for (const std::string kind : {"pipe", "fifo read by head", "fifo with no reader", "full"}) {
        for (const bool byTheSim : {false, true}) {
            SCOPED_TRACE(kind + (byTheSim ? " (sim)" : " (console)"));
            EndingFile file;
            makeEndingFile(kind, fileNamed("fifo-" + std::to_string(made++)), file);
            const std::vector<std::string> capture{"--capture", file.path};
            SimProcess sim(byTheSim ? capture : std::vector<std::string>{});
            ASSERT_FALSE(sim.router.empty());
            Process console(kTarsen, concat(concat({"console", "--router", sim.router},
                                                   byTheSim ? std::vector<std::string>{} : capture),
                                            session));
            EXPECT_EQ(console.finish(), 0) << console.err();
            EXPECT_EQ(console.out(), plainOut);
            sim.process.signal(SIGTERM);
            EXPECT_EQ(sim.process.finish(), 0);
            const std::string said = (byTheSim ? "tarsen sim: " : "tarsen console: ") + file.said;
            EXPECT_EQ(byTheSim ? sim.process.err() : console.err(), said + "\n");
            if (kind == "pipe") ::close(std::stoi(file.path.substr(8)));
        }
    }
}

// The panel's capture holds what its link's clients sent and received, never its token.
TEST_F(CaptureOption, ThePanelsCaptureHoldsTheWatchesFramesAndNoToken) {
    SimProcess sim;
    ASSERT_FALSE(sim.router.empty());
    const std::string path = fileNamed("panel.pcapng");
    Process panel(kTarsen, {"panel", "--router", sim.router, "--capture", path});
    const auto first = panel.readLine(milliseconds(10'000));
    ASSERT_TRUE(first.has_value());
    std::smatch token;
    ASSERT_TRUE(std::regex_search(*first, token, std::regex("token=([0-9a-f]{32})"))) << *first;
    // The stage watch reads on its own connection while the link is closed.
    ASSERT_TRUE(test::eventually([&] { return readCapture(path).streams.size() >= 1U; },
                                 milliseconds(10'000)));
    std::this_thread::sleep_for(milliseconds(500));
    panel.signal(SIGTERM);
    EXPECT_EQ(panel.finish(), 0) << panel.err();
    EXPECT_EQ(panel.err(), "");

    const Read read = readCapture(path);
    EXPECT_THAT(read.problems, IsEmpty());
    ASSERT_FALSE(read.streams.empty());
    EXPECT_GT(amsFramesOf(read.streams.front()), 0U);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(bytes.find(token[1].str()), std::string::npos);
    sim.process.signal(SIGTERM);
    EXPECT_EQ(sim.process.finish(), 0);
}

TEST(Tools, CaptureLimitIsANumberOfMegabytesAboveZero) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"console", "--capture-limit", "0"},
          {"console", "--capture-limit", "nan"},
          {"console", "--capture-limit", "2e6"},
          {"panel", "--capture-limit", "-1"},
          {"sim", "--capture-limit", "0", "--listen", "127.0.0.1:0"},
          {"console", "--capture"}}) {
        Process bad(kTarsen, args);
        EXPECT_EQ(bad.finish(), 2) << args[0] << " " << args[1];
        EXPECT_EQ(bad.out(), "");
    }
    for (const char* command : {"console", "panel", "sim"}) {
        Process help(kTarsen, {command, "--help"});
        EXPECT_EQ(help.finish(), 0);
        EXPECT_THAT(help.out(), HasSubstr("--capture FILE"));
        EXPECT_THAT(help.out(), HasSubstr("--capture-limit MB"));
    }
}

}  // namespace
}  // namespace tarsen
