// The capture of a link's frames, held against what went over the wire: sessions of the router
// client against the virtual PLC through a relay that records every byte both ways, the file read
// back by the tests' own pcapng reader; and, where it is installed, by the protocol analyzer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ads/Ams.h"
#include "ads/Capture.h"
#include "ads/Status.h"
#include "ads/TcpRouterClient.h"
#include "link/StageWatch.h"
#include "sim/VirtualPlc.h"
#include "tests/support/Analyzer.h"
#include "tests/support/Eventually.h"
#ifndef _WIN32
#include "tests/support/LeavingReader.h"
#endif
#include "tests/support/PcapngReader.h"
#include "tests/support/RecordingLink.h"
#include "tests/support/RecordingRelay.h"
#include "wire/FrameCutter.h"

namespace tarsen {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
namespace reader = test::pcapng;

constexpr std::uint16_t kRouterPortInCaptures = 48898;

// The notices of a capture, as it tells them.
class Notices {
  public:
    ads::CaptureNotice sink() { return {&Notices::take, this}; }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }

  private:
    static void take(void* self, const std::string& text) {
        auto& notices = *static_cast<Notices*>(self);
        std::lock_guard lock(notices.mutex_);
        notices.texts_.push_back(text);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

// A router client with the PLC runtime's address and handles, for requests by hand.
struct Client {
    Client(std::uint16_t port, ads::Capture* capture)
        : router("127.0.0.1", port, milliseconds(2000)) {
        router.setCapture(capture);
    }
    bool open() {
        if (router.AdsPortOpen() == 0 || router.AdsGetLocalAddress(&plc) != 0) return false;
        plc.port = ads::kPlcRuntimePort;
        return handleOf("GVL_VISU.grPosPin1X", handle);
    }
    bool handleOf(const std::string& name, std::uint32_t& into) {
        return router.AdsSyncReadWriteReq(&plc, ads::ADSIGRP_SYM_HNDBYNAME, 0, sizeof into, &into,
                                          static_cast<std::uint32_t>(name.size()),
                                          name.data()) == ads::status::NoError;
    }
    std::int32_t read() {
        float value = 0;
        return router.AdsSyncReadReq(&plc, ads::ADSIGRP_SYM_VALBYHND, handle, sizeof value, &value);
    }
    ads::TcpRouterClient router;
    ads::AmsAddr plc{};
    std::uint32_t handle = 0;
};

using Pair = std::pair<reader::Bytes, reader::Bytes>;  // to the server, to the client

std::vector<Pair> wireOf(const test::RecordingRelay& relay) {
    std::vector<Pair> all;
    for (const auto& r : relay.recordings()) all.emplace_back(r.toServer, r.toClient);
    return all;
}

std::vector<Pair> payloadsOf(const std::vector<reader::Stream>& streams) {
    std::vector<Pair> all;
    for (const auto& s : streams) all.emplace_back(s.toServer, s.toClient);
    return all;
}

using reader::Read;
using reader::readCapture;
using test::linesOf;
using test::tshark;
using test::tsharkInstalled;

// The AMS packets (AMS/TCP command 0) among the frames that went both ways.
std::size_t amsFramesOf(const std::vector<Pair>& wire) {
    std::size_t count = 0;
    for (const auto& [toServer, toClient] : wire) {
        for (const auto* bytes : {&toServer, &toClient}) {
            for (const auto& frame : reader::framesOf(*bytes))
                count += frame[0] == 0 && frame[1] == 0;
        }
    }
    return count;
}

// The AMS frames tshark decodes in the file with no option (one field per frame, the frames of
// a segment joined by commas), and the packets it finds malformed.
struct AnalyzerView {
    std::size_t amsFrames = 0;
    std::string malformed;
};

AnalyzerView analyzerViewOf(const std::string& path) {
    AnalyzerView view;
    const std::string file = "-r '" + path + "' ";
    const std::string ids =
        tshark(file + "-Y ams -T fields -e ams.invokeid -E occurrence=a -E aggregator=,")
            .value_or("");
    for (const std::string& line : linesOf(ids)) {
        view.amsFrames += 1 + static_cast<std::size_t>(std::count(line.begin(), line.end(), ','));
    }
    view.malformed = tshark(file + "-Y _ws.malformed").value_or("tshark failed");
    return view;
}

sim::ServerOptions fastStage() {
    sim::ServerOptions options;
    options.stage.speed = 500.0;
    return options;
}

struct CaptureTest : ::testing::Test {
    sim::VirtualPlc plc{fastStage()};
    std::filesystem::path folder;

    void SetUp() override {
        ASSERT_TRUE(plc.start()) << plc.lastError();
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        folder = std::filesystem::temp_directory_path() /
                 ("tarsen-capture-" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                  "-" + test->name());
        std::filesystem::create_directories(folder);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string fileNamed(const std::string& name) const { return (folder / name).string(); }

    // The operator's session as the tools run it: the link object on one router client, the
    // stage watch on another (its notifications), both through `relay` into one capture.
    void runSession(test::RecordingRelay& relay, ads::Capture& capture) {
        ads::TcpRouterClient linkRouter("127.0.0.1", relay.port(), milliseconds(2000));
        ads::TcpRouterClient watchRouter("127.0.0.1", relay.port(), milliseconds(2000));
        linkRouter.setCapture(&capture);
        watchRouter.setCapture(&capture);
        StageWatch watch(watchRouter, PortUse::Own);
        watch.start();
        ASSERT_TRUE(test::eventually([&] { return watch.last().has_value(); }));

        test::RecordingLink link(linkRouter);
        ASSERT_TRUE(link.Open());
        link.set_TargetPosition(12.5F);
        link.ButtonRight();
        ASSERT_TRUE(plc.runtime().waitUntilIdle(milliseconds(2000)));
        link.SavePos1();
        ASSERT_TRUE(link.Close());
        watch.stop();
        EXPECT_THAT(test::textsOf(link.errors()), IsEmpty());
    }
};

// An AMS/TCP frame of `payload` bytes, its bytes numbered from `first` on.
reader::Bytes frameOf(std::uint32_t payload, std::uint8_t first) {
    reader::Bytes frame{
        0, 0, static_cast<std::uint8_t>(payload), static_cast<std::uint8_t>(payload >> 8), 0, 0};
    for (std::uint32_t i = 0; i < payload; ++i)
        frame.push_back(static_cast<std::uint8_t>(first + i));
    return frame;
}

// However the socket cut the stream, each frame that fits a segment is one segment; a longer one
// goes in pieces of at most a segment; a frame never completed comes out at the end.
TEST(FrameCutter, GivesEachFrameWholeHoweverTheChunksCutTheStream) {
    constexpr std::size_t kSegment = 100;
    const std::vector<reader::Bytes> frames{frameOf(34, 1), frameOf(94, 2), frameOf(244, 3),
                                            frameOf(0, 4), frameOf(10, 5)};
    reader::Bytes stream;
    for (const auto& f : frames) stream.insert(stream.end(), f.begin(), f.end());
    const reader::Bytes unfinished{0, 0, 50, 0, 0, 0, 9, 9};  // 8 of its 56 bytes
    stream.insert(stream.end(), unfinished.begin(), unfinished.end());

    for (const std::size_t chunk :
         {stream.size(), std::size_t{1}, std::size_t{7}, std::size_t{40}, std::size_t{137}}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        ads::FrameCutter cutter(kSegment);
        std::vector<reader::Bytes> segments;
        const auto emit = [&](std::span<const std::uint8_t> s) {
            segments.emplace_back(s.begin(), s.end());
        };
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            cutter.take(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)), emit);
        }
        cutter.flush(emit);

        reader::Bytes joined;
        for (const auto& s : segments) {
            EXPECT_LE(s.size(), kSegment);
            joined.insert(joined.end(), s.begin(), s.end());
        }
        EXPECT_EQ(joined, stream);
        // Whole: the frames before the long one, and those after it.
        ASSERT_GE(segments.size(), 6U);
        EXPECT_EQ(segments[0], frames[0]);
        EXPECT_EQ(segments[1], frames[1]);
        const std::size_t n = segments.size();
        EXPECT_EQ(segments[n - 3], frames[3]);
        EXPECT_EQ(segments[n - 2], frames[4]);
        EXPECT_EQ(segments[n - 1], unfinished);
    }
}

TEST_F(CaptureTest, ASessionOfTwoClientsHoldsEachConnectionsBytesBothWaysAsOnTheWire) {
    test::RecordingRelay relay(plc.port());
    const std::string path = fileNamed("session.pcapng");
    {
        ads::Capture capture(path);
        runSession(relay, capture);
        EXPECT_EQ(capture.problem(), "");
    }
    const Read read = readCapture(path);
    EXPECT_THAT(read.problems, IsEmpty());
    EXPECT_EQ(read.file.linkType, 101);  // raw IPv4
    EXPECT_EQ(read.file.timeResolution, 9);
    ASSERT_EQ(read.streams.size(), 2U);
    EXPECT_THAT(payloadsOf(read.streams), UnorderedElementsAreArray(wireOf(relay)));
    for (const auto& s : read.streams) {
        EXPECT_TRUE(s.handshake);
        EXPECT_TRUE(s.closed());
        EXPECT_EQ(s.serverPort, kRouterPortInCaptures);
        reader::Bytes restToServer, restToClient;
        EXPECT_GE(reader::framesOf(s.toServer, &restToServer).size(), 10U);
        EXPECT_GE(reader::framesOf(s.toClient, &restToClient).size(), 10U);
        EXPECT_THAT(restToServer, IsEmpty());
        EXPECT_THAT(restToClient, IsEmpty());
    }
    EXPECT_NE(read.streams[0].clientPort, read.streams[1].clientPort);
    for (std::size_t i = 1; i < read.file.packets.size(); ++i) {
        ASSERT_LE(read.file.packets[i - 1].time, read.file.packets[i].time) << "packet " << i;
    }
}

TEST_F(CaptureTest, TheAnalyzerDecodesTheSessionAsAmsWithNoOptionNamesAndStampsIncluded) {
    SKIP_WITHOUT_TSHARK();
    test::RecordingRelay relay(plc.port());
    const std::string path = fileNamed("session.pcapng");
    {
        ads::Capture capture(path);
        runSession(relay, capture);
    }
    const AnalyzerView view = analyzerViewOf(path);
    EXPECT_EQ(view.amsFrames, amsFramesOf(wireOf(relay)));
    EXPECT_EQ(view.malformed, "");

    // The handle requests of each stream, by the names in their payloads.
    const std::string requests =
        tshark("-r '" + path +
               "' -Y 'ams.ads_indexgroup == 0xf003 && ams.state_response == 0' -T fields -e "
               "tcp.stream -e tcp.payload")
            .value_or("");
    std::map<std::string, std::vector<std::string>> namesByStream;
    for (const std::string& line : linesOf(requests)) {
        const std::size_t tab = line.find('\t');
        std::string payload;
        for (std::size_t i = tab + 1; i + 1 < line.size(); i += 2) {
            payload += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        }
        const std::size_t name = payload.find("GVL_VISU.");
        ASSERT_NE(name, std::string::npos) << line;
        const std::size_t end = payload.find('\0', name);
        namesByStream[line.substr(0, tab)].push_back(payload.substr(name, end - name));
    }
    const std::vector<std::string> openNames{
        "GVL_VISU.gbMoveY_FW",    "GVL_VISU.gbMoveY_BW",      "GVL_VISU.gbMoveX_BW",
        "GVL_VISU.gbMoveX_FW",    "GVL_VISU.gbSavePosAsPin1", "GVL_VISU.gbSavePosAsOpposite",
        "GVL_VISU.grPosPin1X",    "GVL_VISU.grPosPin1Y",      "GVL_VISU.grPosOpoPin1X",
        "GVL_VISU.grPosOpoPin1Y", "GVL_VISU.grTargetPosition"};
    EXPECT_THAT(namesByStream, ::testing::Contains(::testing::Pair(::testing::_, openNames)));

    // The stage watch's notifications, each with its stamps.
    const std::string stamps =
        tshark("-r '" + path + "' -Y 'ams.cmdid == 8' -T fields -e ams.ads_noteblocksstamps")
            .value_or("");
    ASSERT_THAT(linesOf(stamps), ::testing::Not(IsEmpty()));
    for (const std::string& line : linesOf(stamps)) EXPECT_GE(std::stoi(line), 1) << line;
}

// Where each of `frames` starts in their stream, and where the last one ends.
std::vector<std::size_t> frameBoundsOf(const reader::Bytes& stream) {
    std::vector<std::size_t> bounds{0};
    for (const auto& frame : reader::framesOf(stream))
        bounds.push_back(bounds.back() + frame.size());
    return bounds;
}

// A server whose bytes reach the client in pieces of 100 bytes, 1 ms apart, while a notification
// comes every 2 ms: the client's receives end inside frames and hold the ends of some and the
// starts of others. The capture holds the same bytes, one whole frame a segment.
TEST_F(CaptureTest, FramesThatTheReceivesSplitAndJoinAreOneWholeFrameASegment) {
    test::RecordingRelay relay(plc.port(), 100);
    const std::string path = fileNamed("pieces.pcapng");
    {
        ads::Capture capture(path);
        Client client(relay.port(), &capture);
        ASSERT_TRUE(client.open());
        const ads::NotificationSettings every{4, ads::TransmissionMode::ServerCycle,
                                              milliseconds(0), milliseconds(2)};
        std::uint32_t notification = 0;
        ASSERT_EQ(client.router.AdsSyncAddDeviceNotificationReq(
                      &client.plc, ads::ADSIGRP_SYM_VALBYHND, client.handle, every,
                      {[](void*, const ads::Notification&) {}, nullptr}, &notification),
                  ads::status::NoError);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(client.read(), ads::status::NoError);
        client.router.AdsSyncDelDeviceNotificationReq(&client.plc, notification);
    }
    const auto recording = relay.recordings().at(0);
    const std::vector<std::size_t> bounds = frameBoundsOf(recording.toClient);
    const auto isBound = [&](std::size_t at) {
        return std::binary_search(bounds.begin(), bounds.end(), at);
    };
    std::size_t splits = 0, joins = 0, from = 0;
    for (const std::size_t end : recording.toClientSends) {
        splits += !isBound(end);
        joins += std::upper_bound(bounds.begin(), bounds.end(), from) !=
                 std::lower_bound(bounds.begin(), bounds.end(), end);
        from = end;
    }
    ASSERT_GT(splits, 0U) << "no send to the client ended inside a frame";
    ASSERT_GT(joins, 0U) << "no send to the client held the end of a frame and another's start";

    const Read read = readCapture(path);
    EXPECT_THAT(read.problems, IsEmpty());
    ASSERT_EQ(read.streams.size(), 1U);
    EXPECT_EQ(read.streams[0].toServer, recording.toServer);
    EXPECT_EQ(read.streams[0].toClient, recording.toClient);
    EXPECT_EQ(read.streams[0].toClientEnds, std::vector(bounds.begin() + 1, bounds.end()));

    if (!tsharkInstalled()) return;
    const AnalyzerView view = analyzerViewOf(path);
    EXPECT_EQ(view.amsFrames, amsFramesOf(wireOf(relay)));
    EXPECT_EQ(view.malformed, "");
}

TEST_F(CaptureTest, ALostConnectionAndTheOneMadeAfterItAreTwoWholeStreams) {
    test::RecordingRelay relay(plc.port());
    const std::string path = fileNamed("loss.pcapng");
    {
        ads::Capture capture(path);
        Client client(relay.port(), &capture);
        ASSERT_TRUE(client.open());
        ASSERT_EQ(client.read(), ads::status::NoError);
        relay.cutAll();
        ASSERT_TRUE(test::eventually([&] {
            bool connected = true;
            client.router.AdsGetConnectionState(&connected);
            return !connected;
        }));
        // Complete as soon as the loss is known: the lost connection's stream is ended, in the
        // file once its writer has written what it was handed.
        ASSERT_TRUE(capture.waitWritten(std::chrono::seconds(5)));
        const Read atLoss = readCapture(path);
        EXPECT_THAT(atLoss.problems, IsEmpty());
        ASSERT_EQ(atLoss.streams.size(), 1U);
        EXPECT_TRUE(atLoss.streams[0].closed());
        ASSERT_TRUE(client.open());
        ASSERT_EQ(client.read(), ads::status::NoError);
    }
    const Read read = readCapture(path);
    EXPECT_THAT(read.problems, IsEmpty());
    ASSERT_EQ(read.streams.size(), 2U);
    EXPECT_THAT(payloadsOf(read.streams), ElementsAreArray(wireOf(relay)));
    for (const auto& s : read.streams) EXPECT_TRUE(s.handshake && s.closed());
    EXPECT_NE(read.streams[0].clientPort, read.streams[1].clientPort);
}

bool startsWith(const reader::Bytes& whole, const reader::Bytes& part) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

TEST_F(CaptureTest, AtItsLimitTheCaptureEndsAtAWholeBlockAndSaysSoOnceWhileTheLinkGoesOn) {
    test::RecordingRelay relay(plc.port());
    const std::string path = fileNamed("limit.pcapng");
    Notices notices;
    constexpr std::uint64_t kLimit = 3000;
    {
        ads::Capture capture(path, {kLimit, notices.sink()});
        Client client(relay.port(), &capture);
        ASSERT_TRUE(client.open());
        for (int i = 0; i < 40; ++i) ASSERT_EQ(client.read(), ads::status::NoError) << i;
        EXPECT_FALSE(capture.writing());
        EXPECT_THAT(capture.problem(), HasSubstr("limit of 3000 bytes"));
        EXPECT_THAT(capture.problem(), HasSubstr(path));
        ASSERT_TRUE(test::eventually([&] { return !notices.texts().empty(); }));
        EXPECT_EQ(capture.size(), std::filesystem::file_size(path));
        EXPECT_EQ(notices.texts(), std::vector<std::string>{capture.problem()});
    }
    EXPECT_EQ(notices.texts().size(), 1U);
    const Read read = readCapture(path);
    EXPECT_THAT(read.problems, IsEmpty());
    EXPECT_LE(read.file.bytes, kLimit);
    EXPECT_GT(read.file.bytes, kLimit - 200) << "it stopped before the limit";
    ASSERT_EQ(read.streams.size(), 1U);
    const auto wire = wireOf(relay).at(0);
    EXPECT_TRUE(startsWith(wire.first, read.streams[0].toServer));
    EXPECT_TRUE(startsWith(wire.second, read.streams[0].toClient));
    EXPECT_LT(read.streams[0].toServer.size(), wire.first.size());
}

TEST_F(CaptureTest, AFileThatCannotBeMadeIsSaidOnceWithItsReasonAndTheLinkGoesOn) {
    const std::string path = fileNamed("no-such-folder/link.pcapng");
    Notices notices;
    {
        ads::Capture capture(path, {ads::CaptureOptions{}.limitBytes, notices.sink()});
        Client client(plc.port(), &capture);
        ASSERT_TRUE(client.open());
        for (int i = 0; i < 3; ++i) EXPECT_EQ(client.read(), ads::status::NoError);
        EXPECT_FALSE(capture.writing());
        EXPECT_THAT(capture.problem(), HasSubstr("cannot write the capture " + path));
        EXPECT_THAT(capture.problem(), HasSubstr(std::generic_category().message(ENOENT)));
        ASSERT_TRUE(test::eventually([&] { return !notices.texts().empty(); }));
        EXPECT_EQ(notices.texts(), std::vector<std::string>{capture.problem()});
    }
    EXPECT_EQ(notices.texts().size(), 1U);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Clients on threads of their own, with one capture: every block whole, every stream its own.
TEST_F(CaptureTest, ClientsOnThreadsOfTheirOwnShareOneCaptureStreamByStream) {
    test::RecordingRelay relay(plc.port());
    const std::string path = fileNamed("shared.pcapng");
    {
        ads::Capture capture(path);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 4; ++i) {
            clients.push_back(std::make_unique<Client>(relay.port(), &capture));
            ASSERT_TRUE(clients.back()->open());
        }
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (auto& client : clients) {
            threads.emplace_back([&failures, &c = *client] {
                for (int i = 0; i < 100; ++i) failures += c.read() != ads::status::NoError;
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(failures, 0);
    }
    const Read read = readCapture(path);
    EXPECT_THAT(read.problems, IsEmpty());
    EXPECT_THAT(payloadsOf(read.streams), UnorderedElementsAreArray(wireOf(relay)));
}

#ifndef _WIN32
using test::LeavingReader;

// Files that end a capture on the way: the link's requests all succeed, the process lives (the
// test process keeps SIGPIPE's default action, which would end it), nothing waits for a reader,
// and the capture's end is said once with its reason.
TEST_F(CaptureTest, AFileThatEndsTheCaptureEndsItAloneSaidOnce) {
    struct Case {
        const char* kind;
        std::string said;
    };
    const Case cases[] = {
        {"a pipe whose reader leaves", "the process reading it has ended"},
        {"a FIFO whose reader leaves", "the process reading it has ended"},
        {"a FIFO that no process reads", "no process reads this FIFO"},
        {"a full device", std::generic_category().message(ENOSPC)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::string path = "/dev/full";
        std::optional<LeavingReader> reader;
        int pipeEnds[2] = {-1, -1};
        const std::string kind = c.kind;
        if (kind.starts_with("a pipe")) {
            ASSERT_EQ(::pipe(pipeEnds), 0);
            path = "/proc/self/fd/" + std::to_string(pipeEnds[1]);
            reader.emplace(pipeEnds[0], 3000);
        } else if (kind.starts_with("a FIFO")) {
            path = fileNamed("fifo-" + std::to_string(&c - cases));
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            if (kind.ends_with("leaves"))
                reader.emplace(::open(path.c_str(), O_RDONLY | O_NONBLOCK), 3000);
        }
        Notices notices;
        {
            ads::Capture capture(path, {ads::CaptureOptions{}.limitBytes, notices.sink()});
            if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);  // the capture's own end stays open
            Client client(plc.port(), &capture);
            ASSERT_TRUE(client.open());
            EXPECT_TRUE(test::eventually([&] {
                EXPECT_EQ(client.read(), ads::status::NoError);
                return !notices.texts().empty();
            })) << "the capture never ended";
            for (int i = 0; i < 20; ++i) EXPECT_EQ(client.read(), ads::status::NoError);
            EXPECT_FALSE(capture.writing());
            EXPECT_THAT(capture.problem(), HasSubstr(path));
            EXPECT_THAT(capture.problem(), HasSubstr(c.said));
            EXPECT_EQ(notices.texts(), std::vector<std::string>{capture.problem()});
        }
        EXPECT_EQ(notices.texts().size(), 1U);
    }
}

// A limit below the file's first blocks: no file is made, and that is said.
TEST_F(CaptureTest, ALimitBelowTheHeaderMakesNoFileAndSaysSo) {
    const std::string path = fileNamed("tiny.pcapng");
    Notices notices;
    {
        ads::Capture capture(path, {1, notices.sink()});
        EXPECT_FALSE(capture.writing());
        EXPECT_THAT(capture.problem(), HasSubstr("limit of 1 bytes is below its first blocks"));
        Client client(plc.port(), &capture);
        ASSERT_TRUE(client.open());
        EXPECT_EQ(client.read(), ads::status::NoError);
    }
    EXPECT_EQ(notices.texts().size(), 1U);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A process ended by SIGTERM, with no handler of its own, in the middle of its requests: the file
// is whole blocks, and holds every frame of the requests before waitWritten() returned.
TEST(CaptureOfAProcessEndedBySigterm, IsWholeBlocksAndHoldsEveryFrameWrittenBeforeIt) {
    constexpr std::size_t kRequests = 200;
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("tarsen-capture-sigterm-" + std::to_string(::getpid()) + ".pcapng");
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // the requests, then a wait for the signal with the capture still open
        sim::VirtualPlc plc;
        if (!plc.start()) ::_exit(2);
        ads::Capture capture(path.string());
        Client client(plc.port(), &capture);
        if (!client.open()) ::_exit(3);
        for (std::size_t i = 0; i < kRequests; ++i) {
            if (client.read() != ads::status::NoError) ::_exit(4);
        }
        if (!capture.waitWritten(std::chrono::seconds(5))) ::_exit(6);
        if (::write(done[1], "x", 1) != 1) ::_exit(5);
        for (;;) client.read();  // the signal comes at any moment of these
    }
    ::close(done[1]);
    char said = 0;
    const bool finished = ::read(done[0], &said, 1) == 1;
    ::close(done[0]);
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(finished) << "the child's session failed: exit " << WEXITSTATUS(status);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    const Read read = readCapture(path.string());
    std::filesystem::remove(path);
    EXPECT_THAT(read.problems, IsEmpty());
    ASSERT_EQ(read.streams.size(), 1U);
    EXPECT_TRUE(read.streams[0].handshake);
    // Port connect, the handle and the reads, each a request and its reply.
    EXPECT_GE(reader::framesOf(read.streams[0].toServer).size(), kRequests + 2);
    EXPECT_GE(reader::framesOf(read.streams[0].toClient).size(), kRequests + 2);
}
#endif

}  // namespace
}  // namespace tarsen
