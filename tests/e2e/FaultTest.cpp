// The whole link against a PLC that misbehaves: one that stalls, one that answers garbage, and
// one router client shared by two links on two threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ads/Status.h"
#include "ads/TcpRouterClient.h"
#include "link/AdsWrapper.h"
#include "sim/VirtualPlc.h"
#include "tests/e2e/LinkChecks.h"
#include "tests/support/Bytes.h"
#include "tests/support/LinkCounts.h"
#include "wire/Frame.h"
#include "wire/Socket.h"

namespace tarsen {
namespace {

using namespace test;  // NOLINT: the recording link and the checks of this directory
using std::chrono::milliseconds;
using ::testing::ElementsAre;
namespace fr = ads::frame;
namespace st = ads::status;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = milliseconds(200);
constexpr auto kPause = milliseconds(150);  // after each of Open's twelve messages
constexpr int kOpenMessages = static_cast<int>(test::kOpenMessages);

struct Stall {
    const char* what;
    std::function<void(sim::Faults&)> fault;
    int timeouts;                   // requests of Open that wait out the time-out
    std::int32_t lastHandleStatus;  // the code of the batch text
};

// A PLC that accepts and never answers makes Open wait out each time-out once, plus its pauses:
// no request waits longer than the time-out, none is retried. The upper bound of twice that
// budget catches a request that waits two time-outs or a hang; it is far above what scheduling
// on a loaded machine adds to a few seconds of waiting.
TEST(StalledPlc, OpenGivesUpAfterItsTimeOutsAndPausesAndNoLater) {
    const Stall stalls[] = {
        {"accepts and answers nothing, not even port connect",
         [](sim::Faults& f) { f.setReplyDelay(std::chrono::hours(1)); }, 1, st::PortNotOpen},
        {"the router answers, the runtime never", [](sim::Faults& f) { f.stallRuntime(true); }, 11,
         st::Timeout},
    };
    for (const Stall& stall : stalls) {
        SCOPED_TRACE(stall.what);
        sim::VirtualPlc plc;
        ASSERT_TRUE(plc.start());
        stall.fault(plc.faults());
        ads::TcpRouterClient router("127.0.0.1", plc.port(), kTimeout);
        RecordingLink link(router, /*withPauses=*/true);

        const auto began = Clock::now();
        EXPECT_FALSE(link.Open());
        const auto took = Clock::now() - began;

        const auto budget = stall.timeouts * kTimeout + kOpenMessages * kPause;
        EXPECT_GE(took, budget);
        EXPECT_LT(took, 2 * budget);
        EXPECT_EQ(link.messages().size(), std::size_t{kOpenMessages});
        ASSERT_FALSE(link.errors().empty());
        EXPECT_EQ(link.errors().back().text,
                  "ADS communication error:  \nNot able to create at least one handle , ErrorID " +
                      std::to_string(stall.lastHandleStatus));
        expectClientCodes(link.errors());
        plc.faults().clear();
        EXPECT_TRUE(link.Close());
    }
}

// A router on loopback that answers port connect properly and every other frame with what
// `answer` makes of it (nothing when it returns no bytes).
class GarbageRouter {
  public:
    using Answer = std::function<ByteVector(const ByteVector& request)>;

    explicit GarbageRouter(Answer answer)
        : listener_(ads::net::Listener::listen("127.0.0.1", 0)), answer_(std::move(answer)) {
        thread_ = std::thread([this] { run(); });
    }
    ~GarbageRouter() {
        stop_ = true;
        listener_.shutdown();
        thread_.join();
    }
    GarbageRouter(const GarbageRouter&) = delete;
    GarbageRouter& operator=(const GarbageRouter&) = delete;

    std::uint16_t port() const { return listener_.port(); }

  private:
    void run() {
        while (!stop_) {
            ads::net::Socket socket = listener_.accept(milliseconds(50));
            if (socket) serve(socket);
        }
    }
    void serve(ads::net::Socket& socket) {
        ByteVector buffer;
        std::array<std::uint8_t, 4096> chunk{};
        while (!stop_) {
            const auto got = socket.receive(chunk, ads::net::Clock::now() + milliseconds(50));
            if (got.status == ads::net::IoStatus::Timeout) continue;
            if (got.status != ads::net::IoStatus::Ok) return;
            buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + got.bytes);
            for (;;) {
                const auto size = fr::measureFrame(buffer, 1 << 16);
                if (size.status != fr::FrameStatus::Complete) break;
                const ByteVector request(buffer.begin(), buffer.begin() + size.frameSize);
                buffer.erase(buffer.begin(), buffer.begin() + size.frameSize);
                ByteVector reply(64);
                const auto header = fr::decodeTcpHeader(request);
                if (header && header->command == fr::tcp::PortConnect) {
                    reply.resize(fr::encodePortConnectReply(reply, {{{9, 9, 9, 9, 1, 1}}, 33000}));
                } else if (header && header->command == fr::tcp::PortClose) {
                    reply.resize(fr::encodePortCloseReply(reply));
                } else {
                    reply = answer_(request);
                }
                if (!reply.empty() &&
                    socket.sendAll(reply, ads::net::Clock::now() + milliseconds(500)).status !=
                        ads::net::IoStatus::Ok)
                    return;
            }
        }
    }

    ads::net::Listener listener_;
    Answer answer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The reply the request would get from a well-behaved PLC to a handle request: success, 4 bytes.
ByteVector properReply(const ByteVector& request) {
    const auto packet = fr::decodeAmsPacket(request);
    ByteVector reply(64);
    if (!packet) return {};
    const std::array<std::uint8_t, 4> handle{1, 0, 0, 0};
    reply.resize(fr::encodeReadWriteResponse(reply, fr::replyRoute(packet->header), 0, handle));
    return reply;
}

constexpr auto kGarbageTimeout = milliseconds(100);

TEST(GarbagePlc, EveryAnswerThatIsNotAReplyFailsOnTheClientSideAndNothingHangs) {
    std::mt19937 random(11);
    const std::pair<const char*, GarbageRouter::Answer> garbage[] = {
        {"random bytes",
         [&](const ByteVector&) {
             ByteVector bytes(100);
             for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
             return bytes;
         }},
        {"the request sent back", [](const ByteVector& request) { return request; }},
        {"a length field of 4 GiB",
         [](const ByteVector&) { return ByteVector{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}; }},
        {"a reply cut short",
         [](const ByteVector& request) {
             ByteVector reply = properReply(request);
             reply.resize(reply.size() / 2);
             return reply;
         }},
        {"a reply of another invoke id",
         [](const ByteVector& request) {
             ByteVector reply = properReply(request);
             reply[fr::kTcpHeaderSize + 28] ^= 0x5A;  // the invoke id's low byte
             return reply;
         }},
        {"a reply with one byte flipped anywhere",
         [&](const ByteVector& request) {
             ByteVector reply = properReply(request);
             reply[random() % reply.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
             return reply;
         }},
    };
    for (const auto& [what, answer] : garbage) {
        SCOPED_TRACE(what);
        GarbageRouter router(answer);
        ads::TcpRouterClient client("127.0.0.1", router.port(), kGarbageTimeout);
        RecordingLink link(client);
        const auto began = Clock::now();
        const bool opened = link.Open();
        link.set_TargetPosition(1.0F);
        link.ButtonLeft();
        link.SaveAsOpposite();
        EXPECT_TRUE(link.Close());
        // Port open, 11 handles, 2 + 3 requests of the commands, 11 releases and port close:
        // none waits longer than one time-out (twice that budget leaves room for a loaded
        // machine; a hang or a wait without a time-out exceeds it).
        EXPECT_LT(Clock::now() - began, 2 * 29 * kGarbageTimeout);
        if (!opened) {
            ASSERT_FALSE(link.errors().empty());
            expectClientCodes(link.errors());
        }
        // A flipped byte may leave a reply intact in every field the client checks (the NetId of
        // its source, say); every other kind of garbage must fail the handles.
        if (std::string(what) != "a reply with one byte flipped anywhere") {
            EXPECT_FALSE(opened);
        }
    }
}

// Two links share one router client and work on two threads at once. The second Open opens the
// client's port anew, so the PLC drops the first link's handles: its requests are refused by
// the PLC (1808) while the second link's succeed, and no reply reaches the wrong caller.
TEST(SharedRouterClient, TwoLinksOnTwoThreadsGetEachTheirOwnReplies) {
    sim::ServerOptions options;
    options.stage.speed = 5000.0;
    sim::VirtualPlc plc(options);
    ASSERT_TRUE(plc.start());
    ads::TcpRouterClient router("127.0.0.1", plc.port(), milliseconds(5000));
    RecordingLink first(router);
    RecordingLink second(router);
    ASSERT_TRUE(first.Open());
    ASSERT_TRUE(second.Open());
    ASSERT_TRUE(eventually([&] { return plc.handleCount() == test::kHandles; }))
        << "only the second's";

    const auto work = [](RecordingLink& link) {
        for (int i = 0; i < 100; ++i) {
            link.set_TargetPosition(static_cast<float>(i % 50));
            link.ButtonRight();
            link.SavePos1();
        }
    };
    first.clear(Text::Error);
    std::thread other([&] { work(first); });
    work(second);
    other.join();

    EXPECT_THAT(textsOf(second.errors()), ElementsAre());
    EXPECT_EQ(first.errors().size(), 100U * 3) << "a jog's target text, a teach's two";
    for (const std::string& text : textsOf(first.errors()))
        EXPECT_EQ(codeOf(text), st::SymbolNotFound) << text;
    EXPECT_TRUE(second.Close());
    EXPECT_EQ(plc.handleCount(), 0U);
    EXPECT_TRUE(first.Close());
}

}  // namespace
}  // namespace tarsen
