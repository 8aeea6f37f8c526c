#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ads/TcpRouterClient.h"
#include "tests/support/ScriptedAmsServer.h"
#include "wire/Frame.h"

namespace tarsen::ads {
namespace {

using namespace std::chrono_literals;
using test::ByteVector;
using test::concat;
using test::ScriptedAmsServer;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Long enough for a loopback reply on a loaded machine, short enough to keep the suite quick.
constexpr auto kTimeout = 300ms;
// What a call may take beyond its time-out: a generous bound that shows the call does not
// hang, whatever the router sends (a flood keeps a core of the machine busy).
constexpr auto kMargin = 1000ms;

using Clock = std::chrono::steady_clock;

// Runs `call` and returns how long it took, recorded in the test's output.
template <typename Call>
Clock::duration timed(const char* what, Call call) {
    const auto start = Clock::now();
    call();
    const auto took = Clock::now() - start;
    ::testing::Test::RecordProperty(
        what,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    return took;
}
constexpr AmsAddr kPlc{ScriptedAmsServer::kNetId, 851};

// The AMS/TCP and AMS headers of a request from port 30000 to kPlc.
ByteVector requestHeader(std::uint16_t command, std::uint32_t dataLength, std::uint8_t invokeId) {
    const auto tcpLen = static_cast<std::uint8_t>(32 + dataLength);
    const auto cmdId = static_cast<std::uint8_t>(command);
    const auto amsLen = static_cast<std::uint8_t>(dataLength);
    // clang-format off
    return {
        0x00, 0x00, tcpLen, 0x00, 0x00, 0x00,                // AMS/TCP: reserved, length
        0x0A, 0x14, 0x1E, 0x28, 0x01, 0x01, 0x53, 0x03,      // target 10.20.30.40.1.1:851
        0x0A, 0x14, 0x1E, 0x28, 0x01, 0x01, 0x30, 0x75,      // source 10.20.30.40.1.1:30000
        cmdId, 0x00, 0x04, 0x00, amsLen, 0x00, 0x00, 0x00,   // command, flags, length
        0x00, 0x00, 0x00, 0x00, invokeId, 0x00, 0x00, 0x00,  // AMS error, invoke id
    };
    // clang-format on
}

// A well-behaved PLC: handles 0x2A for any name, 12.5 for any read, success for any write.
void answerLikeAPlc(ScriptedAmsServer::Peer& peer, const frame::AmsPacket& request, int) {
    switch (request.header.commandId) {
        case frame::cmd::ReadWrite:
            peer.reply(request, 0, ByteVector{0x2A, 0, 0, 0});
            break;
        case frame::cmd::Read:
            peer.reply(request, 0, test::realBytes(12.5F));
            break;
        default:
            peer.reply(request, 0);
            break;
    }
}

TEST(TcpRouterClient, SendsEachKindOfFrameByteForByte) {
    ScriptedAmsServer router;
    router.onRequest(answerLikeAPlc);
    TcpRouterClient client("127.0.0.1", router.port(), kTimeout);

    ASSERT_EQ(client.AdsPortOpen(), 30000);
    AmsAddr addr{};
    ASSERT_EQ(client.AdsGetLocalAddress(&addr), 0);
    EXPECT_THAT(addr.netId.b, ElementsAreArray(ScriptedAmsServer::kNetId.b));
    EXPECT_EQ(addr.port, 30000);
    addr.port = 851;

    constexpr std::string_view name = "GVL_VISU.gbMoveY_FW";
    std::uint32_t handle = 0;
    ASSERT_EQ(client.AdsSyncReadWriteReq(&addr, ADSIGRP_SYM_HNDBYNAME, 0, 4, &handle,
                                         static_cast<std::uint32_t>(name.size()), name.data()),
              0);
    EXPECT_EQ(handle, 0x2Au);
    const float target = 12.5F;
    ASSERT_EQ(client.AdsSyncWriteReq(&addr, ADSIGRP_SYM_VALBYHND, handle, 4, &target), 0);
    float value = 0.0F;
    ASSERT_EQ(client.AdsSyncReadReq(&addr, ADSIGRP_SYM_VALBYHND, handle, 4, &value), 0);
    EXPECT_EQ(value, 12.5F);
    ASSERT_EQ(client.AdsSyncWriteReq(&addr, ADSIGRP_SYM_RELEASEHND, 0, 4, &handle), 0);
    ASSERT_EQ(client.AdsPortClose(), 0);

    const ByteVector portConnect{0x00, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    const ByteVector handleByName = concat(requestHeader(frame::cmd::ReadWrite, 16 + 19, 1),
                                           concat({0x03, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                   0x04, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00},
                                                  ByteVector(name.begin(), name.end())));
    const ByteVector valueWrite = concat(requestHeader(frame::cmd::Write, 16, 2),
                                         {0x05, 0xF0, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x04,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x41});
    const ByteVector valueRead =
        concat(requestHeader(frame::cmd::Read, 12, 3),
               {0x05, 0xF0, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00});
    const ByteVector release = concat(requestHeader(frame::cmd::Write, 16, 4),
                                      {0x06, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
                                       0x00, 0x00, 0x2A, 0x00, 0x00, 0x00});
    const ByteVector portClose{0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x30, 0x75};

    std::vector<ByteVector> frames;
    for (const auto& r : router.received()) frames.push_back(r.bytes);
    EXPECT_THAT(frames,
                ElementsAre(portConnect, handleByName, valueWrite, valueRead, release, portClose));
}

// ---- The fault table ------------------------------------------------------------------------
// Each case: an open port, then a 4-byte read (buffer filled with 0xAA first) that the router
// answers as the case says; then the status, the time the read took (at most its time-out and a
// margin), the buffer and whether a next read still works.

using Script = std::function<void(ScriptedAmsServer::Peer&, const frame::AmsPacket&)>;

ByteVector encodedReply(const frame::AmsPacket& request, std::uint32_t result,
                        const ByteVector& data) {
    ByteVector out(frame::frameSizeForAmsData(8 + data.size()));
    out.resize(frame::encodeReadResponse(out, frame::replyRoute(request.header), result, data));
    return out;
}

struct FaultCase {
    const char* name;
    Script firstReply;
    std::int32_t status;
    std::array<std::uint8_t, 4> buffer;  // what the read buffer holds afterwards
    bool usable;                         // whether the next request succeeds
};

const ByteVector kValue = test::realBytes(12.5F);
const ByteVector kOther = test::realBytes(-1.0F);

// Longer than any call of a test waits.
constexpr auto kFloodLength = 20s;

std::array<std::uint8_t, 4> valueBuffer() {
    return {kValue[0], kValue[1], kValue[2], kValue[3]};
}
constexpr std::array<std::uint8_t, 4> kZero{0, 0, 0, 0};

const FaultCase kFaultCases[] = {
    {"ReplyAfterTheTimeout",
     [](auto& peer, const auto& request) {
         std::this_thread::sleep_for(kTimeout + 50ms);
         peer.reply(request, 0, kOther);  // arrives while the next request waits
     },
     status::Timeout, kZero, true},
    {"WrongInvokeIdBeforeTheRightOne",
     [](auto& peer, const auto& request) {
         auto stale = request;
         stale.header.invokeId += 100;
         peer.send(encodedReply(stale, 0, kOther));
         peer.reply(request, 0, kValue);
     },
     status::NoError, valueBuffer(), true},
    {"RouterNoteInBetween",
     [](auto& peer, const auto& request) {
         ByteVector note(frame::kRouterNoteSize);
         frame::encodeRouterNote(note, 1);
         peer.send(note);
         peer.reply(request, 0, kValue);
     },
     status::NoError, valueBuffer(), true},
    {"StaleReplyLargerThanTheReceiveBuffer",
     [](auto& peer, const auto& request) {
         auto stale = request;
         stale.header.invokeId += 1;
         peer.send(encodedReply(stale, 0, ByteVector(100000, 0x55)));
         peer.reply(request, 0, kValue);
     },
     status::NoError, valueBuffer(), true},
    {"AmsError6", [](auto& peer, const auto& request) { peer.errorReply(request, 6); }, 6, kZero,
     true},
    {"AdsResult1808", [](auto& peer, const auto& request) { peer.reply(request, 1808); },
     status::SymbolNotFound, kZero, true},
    {"BareResult1808",
     [](auto& peer, const auto& request) {
         ByteVector out(frame::frameSizeForAmsData(4));
         frame::encodeWriteResponse(out, frame::replyRoute(request.header), 1808);
         out[6 + 16] = frame::cmd::Read;  // a read reply that carries only its result
         peer.send(out);
     },
     status::SymbolNotFound, kZero, true},
    // A peer that claims one of the client's own failures is not believed.
    {"ResultInTheClientsOwnRange",
     [](auto& peer, const auto& request) { peer.reply(request, status::Timeout); },
     status::InvalidResponse, kZero, true},
    {"AmsErrorInTheClientsOwnRange",
     [](auto& peer, const auto& request) { peer.errorReply(request, status::SocketError); },
     status::InvalidResponse, kZero, true},
    // Longer than any reply that fits the request: turned down, whatever its result says.
    {"RefusalWithMoreDataThanAskedFor",
     [](auto& peer, const auto& request) { peer.reply(request, 1808, ByteVector(16, 1)); },
     status::InvalidResponse, kZero, true},
    {"DataOfTheWrongLength",
     [](auto& peer, const auto& request) {
         peer.reply(request, 0, ByteVector{1, 2});
     },
     status::InvalidResponse, kZero, true},
    {"ReplyLargerThanTheReceiveBuffer",
     [](auto& peer, const auto& request) { peer.reply(request, 0, ByteVector(100000, 0x55)); },
     status::InvalidResponse, kZero, true},
    {"WrongCommand",
     [](auto& peer, const auto& request) {
         auto asWrite = request;
         asWrite.header.commandId = frame::cmd::Write;
         peer.reply(asWrite, 0);
     },
     status::InvalidResponse, kZero, true},
    {"NoResponseFlag",
     [](auto& peer, const auto& request) {
         auto out = encodedReply(request, 0, kValue);
         out[6 + 18] = 0x04;
         peer.send(out);
     },
     status::InvalidResponse, kZero, true},
    {"AmsLengthDisagreesWithTcpLength",
     [](auto& peer, const auto& request) {
         auto out = encodedReply(request, 0, kValue);
         out[6 + 20] = 11;  // AMS data length 11, the frame carries 12
         peer.send(out);
     },
     status::InvalidResponse, kZero, true},
    {"LengthField0xFFFFFFFF",
     [](auto& peer, const auto&) {
         peer.send(ByteVector{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02});
     },
     status::InvalidResponse, kZero, false},
    // Router frames that are not the reply, at full speed: the read gives up at its deadline,
    // inside a frame or with more coming, and the stream is dropped.
    {"FloodOfRouterNotes",
     [](auto& peer, const auto&) { peer.flood(test::routerNote(), kFloodLength); },
     status::SocketError, kZero, false},
    {"FloodOfRepliesWithOtherInvokeIds",
     [](auto& peer, const auto&) { peer.flood(test::replyToNoRequest(), kFloodLength); },
     status::SocketError, kZero, false},
    {"FloodOfNotifications",
     [](auto& peer, const auto&) { peer.flood(test::notificationToNoOne(), kFloodLength); },
     status::SocketError, kZero, false},
    // A notification whose invoke id is the request's (the server counts its own) is not taken
    // for the reply.
    {"NotificationWithTheRequestsInvokeId",
     [](auto& peer, const auto& request) {
         peer.send(test::notificationFrame(request.header.source, 1, {{9, kOther}},
                                           request.header.invokeId));
         peer.reply(request, 0, kValue);
     },
     status::NoError, valueBuffer(), true},
    // The reply begins and never ends: where the next frame starts is no longer known.
    {"ReplyBegunAndNeverFinished",
     [](auto& peer, const auto& request) {
         auto out = encodedReply(request, 0, kValue);
         peer.send(std::span(out).first(20));
     },
     status::SocketError, kZero, false},
    {"ConnectionClosedInTheMiddleOfAReply",
     [](auto& peer, const auto& request) {
         auto out = encodedReply(request, 0, kValue);
         peer.send(std::span(out).first(20));
         peer.close();
     },
     status::SocketError, kZero, false},
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultTable : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTable, StatusBufferAndConnection) {
    const FaultCase& c = GetParam();
    ScriptedAmsServer router;
    router.onRequest([&](auto& peer, const auto& request, int index) {
        if (index == 0) {
            c.firstReply(peer, request);
        } else {
            peer.reply(request, 0, kValue);
        }
    });
    TcpRouterClient client("127.0.0.1", router.port(), kTimeout);
    ASSERT_EQ(client.AdsPortOpen(), 30000);

    std::array<std::uint8_t, 4> buffer;
    buffer.fill(0xAA);
    std::int32_t first = 0;
    const auto took = timed("read_ms", [&] {
        first = client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 7, 4, buffer.data());
    });
    EXPECT_EQ(first, c.status);
    EXPECT_LE(took, kTimeout + kMargin);
    EXPECT_EQ(buffer, c.buffer);

    buffer.fill(0xAA);
    std::int32_t next = 0;
    const auto tookNext = timed("next_read_ms", [&] {
        next = client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 7, 4, buffer.data());
    });
    EXPECT_LE(tookNext, kTimeout + kMargin);
    if (c.usable) {
        EXPECT_EQ(next, status::NoError);
        EXPECT_EQ(buffer, valueBuffer());
        EXPECT_EQ(client.AdsPortClose(), status::NoError);
    } else {
        EXPECT_EQ(next, status::PortNotOpen);
        EXPECT_LT(tookNext, kTimeout) << "a dropped connection answers at once";
        EXPECT_EQ(buffer, kZero);
        EXPECT_EQ(client.AdsPortClose(), status::PortNotOpen);
        AmsAddr addr{};
        EXPECT_EQ(client.AdsGetLocalAddress(&addr), status::PortNotOpen);
        // A new AdsPortOpen makes the client usable again.
        EXPECT_EQ(client.AdsPortOpen(), 30001);
        EXPECT_EQ(client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 7, 4, buffer.data()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, FaultTable, ::testing::ValuesIn(kFaultCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- Floods at every step of a session -----------------------------------------------------
// The router sends frames that are not the awaited answer as fast as loopback carries them,
// from the moment named on: each call still ends within its time-out and a margin, with the
// code given, and leaves no connection behind.

enum class FloodFrom { Accept, AfterPortConnect, PortClose, Destruction };

struct FloodCase {
    const char* name;
    FloodFrom from;
    ByteVector (*frame)();
};

const FloodCase kFloodCases[] = {
    {"NotesFromTheAccept", FloodFrom::Accept, test::routerNote},
    {"OtherRepliesFromTheAccept", FloodFrom::Accept, test::replyToNoRequest},
    {"NotesAfterPortConnect", FloodFrom::AfterPortConnect, test::routerNote},
    {"OtherRepliesAfterPortConnect", FloodFrom::AfterPortConnect, test::replyToNoRequest},
    {"NotesAtPortClose", FloodFrom::PortClose, test::routerNote},
    {"OtherRepliesAtPortClose", FloodFrom::PortClose, test::replyToNoRequest},
    {"NotesAtDestruction", FloodFrom::Destruction, test::routerNote},
    {"OtherRepliesAtDestruction", FloodFrom::Destruction, test::replyToNoRequest},
    {"NotificationsFromTheAccept", FloodFrom::Accept, test::notificationToNoOne},
    {"NotificationsAfterPortConnect", FloodFrom::AfterPortConnect, test::notificationToNoOne},
    {"NotificationsAtPortClose", FloodFrom::PortClose, test::notificationToNoOne},
    {"NotificationsAtDestruction", FloodFrom::Destruction, test::notificationToNoOne},
};

void PrintTo(const FloodCase& c, std::ostream* os) {
    *os << c.name;
}

class FloodTable : public ::testing::TestWithParam<FloodCase> {};

TEST_P(FloodTable, EveryCallEndsWithinItsTimeout) {
    const FloodCase& c = GetParam();
    const ByteVector flood = c.frame();  // outlives the router, whose thread sends it
    ScriptedAmsServer router;
    router.onRequest(answerLikeAPlc);
    if (c.from == FloodFrom::Accept) {
        router.onAccept([&](auto& peer) { peer.flood(flood, kFloodLength); });
    } else {
        router.onRouterCommand([&](auto& peer, auto bytes) {
            const bool connect = frame::decodePortConnectRequest(bytes).has_value();
            if (connect) ScriptedAmsServer::answerRouterCommand(peer, bytes);
            if (connect == (c.from == FloodFrom::AfterPortConnect)) peer.flood(flood, kFloodLength);
        });
    }
    auto client = std::make_unique<TcpRouterClient>("127.0.0.1", router.port(), kTimeout);

    std::int32_t opened = 0;
    EXPECT_LE(timed("open_ms", [&] { opened = client->AdsPortOpen(); }), kTimeout + kMargin);
    if (c.from == FloodFrom::Accept) {
        EXPECT_EQ(opened, 0);
    } else {
        ASSERT_EQ(opened, 30000);
    }

    float value = 1.0F;
    std::int32_t read = 0;
    EXPECT_LE(
        timed("read_ms",
              [&] { read = client->AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 1, 4, &value); }),
        kTimeout + kMargin);
    if (c.from == FloodFrom::AfterPortConnect) {
        EXPECT_EQ(read, status::SocketError);
    } else if (c.from == FloodFrom::Accept) {
        EXPECT_EQ(read, status::PortNotOpen);
    } else {
        EXPECT_EQ(read, status::NoError);
    }
    EXPECT_EQ(value,
              c.from == FloodFrom::Accept || c.from == FloodFrom::AfterPortConnect ? 0.0F : 12.5F);

    if (c.from == FloodFrom::Destruction) {
        EXPECT_LE(timed("destruction_ms", [&] { client.reset(); }), kTimeout + kMargin);
    } else {
        std::int32_t closed = 0;
        EXPECT_LE(timed("close_ms", [&] { closed = client->AdsPortClose(); }), kTimeout + kMargin);
        EXPECT_EQ(closed, c.from == FloodFrom::PortClose ? status::NoError : status::PortNotOpen);
    }
    // No connection is held: the router sees it end.
    EXPECT_TRUE(router.waitForFinishedConnections(1, 5s));
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodTable, ::testing::ValuesIn(kFloodCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A reply of ours that claims 1 MiB + 40 bytes, under the client's limit, and stops after its
// headers: turned down at once by its length; the next call, which would have to skip the rest,
// gives the stream up at its deadline; the call after it fails at once.
TEST(TcpRouterClient, AnOversizedReplyThatNeverEndsDropsTheConnectionAtTheNextDeadline) {
    ScriptedAmsServer router;
    router.onRequest([](auto& peer, const frame::AmsPacket& request, int index) {
        if (index > 0) return;
        ByteVector head = encodedReply(request, 0, kValue);
        const std::uint32_t amsLength = (1U << 20) + 40;
        for (int i = 0; i < 4; ++i) head[2 + i] = static_cast<std::uint8_t>(amsLength >> (8 * i));
        const std::uint32_t dataLength = amsLength - 32;
        for (int i = 0; i < 4; ++i)
            head[6 + 20 + i] = static_cast<std::uint8_t>(dataLength >> (8 * i));
        peer.send(std::span(head).first(frame::kTcpHeaderSize + frame::kAmsHeaderSize));
    });
    TcpRouterClient client("127.0.0.1", router.port(), kTimeout);
    ASSERT_EQ(client.AdsPortOpen(), 30000);
    float value = 1.0F;
    std::int32_t code = 0;
    EXPECT_LT(
        timed("first_ms",
              [&] { code = client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 1, 4, &value); }),
        kTimeout);
    EXPECT_EQ(code, status::InvalidResponse);
    const auto second = timed("second_ms", [&] {
        code = client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 1, 4, &value);
    });
    EXPECT_EQ(code, status::SocketError);
    EXPECT_GE(second, kTimeout);
    EXPECT_LE(second, kTimeout + kMargin);
    EXPECT_LT(
        timed("third_ms",
              [&] { code = client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 1, 4, &value); }),
        kTimeout);
    EXPECT_EQ(code, status::PortNotOpen);
    EXPECT_EQ(client.AdsPortOpen(), 30001);
}

TEST(TcpRouterClient, FailedHandleRequestLeavesHandleZero) {
    ScriptedAmsServer router;
    router.onRequest([](auto& peer, const auto& request, int) { peer.errorReply(request, 6); });
    TcpRouterClient client("127.0.0.1", router.port(), kTimeout);
    ASSERT_NE(client.AdsPortOpen(), 0);
    std::uint32_t handle = 0x1234;  // a number left from an earlier link
    EXPECT_EQ(client.AdsSyncReadWriteReq(&kPlc, ADSIGRP_SYM_HNDBYNAME, 0, 4, &handle, 3, "abc"),
              status::TargetPortNotFound);
    EXPECT_EQ(handle, 0u);
}

// Symbol information by name answers with the entry as long as it is, within the room asked
// for; every other read keeps to the length asked for.
TEST(TcpRouterClient, OnlySymbolInformationByNameMayAnswerShort) {
    struct Case {
        std::uint32_t group;
        std::size_t answered;
        std::int32_t status;
    };
    for (const Case& c : {Case{ADSIGRP_SYM_INFOBYNAMEEX, 40, status::NoError},
                          Case{ADSIGRP_SYM_INFOBYNAMEEX, 64, status::NoError},
                          Case{ADSIGRP_SYM_INFOBYNAMEEX, 65, status::InvalidResponse},
                          Case{ADSIGRP_SYM_HNDBYNAME, 40, status::InvalidResponse}}) {
        SCOPED_TRACE(std::to_string(c.group) + ", " + std::to_string(c.answered) + " bytes");
        ScriptedAmsServer router;
        router.onRequest([&](auto& peer, const auto& request, int) {
            peer.reply(request, 0, ByteVector(c.answered, 0x5A));
        });
        TcpRouterClient client("127.0.0.1", router.port(), kTimeout);
        ASSERT_NE(client.AdsPortOpen(), 0);
        std::array<std::uint8_t, 64> room;
        room.fill(0xAA);
        EXPECT_EQ(client.AdsSyncReadWriteReq(&kPlc, c.group, 0, room.size(), room.data(), 3, "abc"),
                  c.status);
        const std::size_t copied = c.status == status::NoError ? c.answered : 0;
        EXPECT_THAT(std::span(room).first(copied), Each(0x5A));
        EXPECT_THAT(std::span(room).subspan(copied), Each(0));
    }
}

TEST(TcpRouterClient, RouterAbsent) {
    std::uint16_t closedPort = 0;
    {
        auto probe = net::Listener::listen("127.0.0.1", 0);
        ASSERT_TRUE(probe);
        closedPort = probe.port();
    }
    TcpRouterClient client("127.0.0.1", closedPort, kTimeout);
    EXPECT_EQ(client.AdsPortOpen(), 0);
    AmsAddr addr{};
    EXPECT_EQ(client.AdsGetLocalAddress(&addr), status::PortNotOpen);
    std::uint32_t handle = 0x1234;
    EXPECT_EQ(client.AdsSyncReadWriteReq(&kPlc, ADSIGRP_SYM_HNDBYNAME, 0, 4, &handle, 3, "abc"),
              status::PortNotOpen);
    EXPECT_EQ(handle, 0u);
    const std::uint8_t one = 1;
    EXPECT_EQ(client.AdsSyncWriteReq(&kPlc, ADSIGRP_SYM_VALBYHND, 1, 1, &one), status::PortNotOpen);
    EXPECT_EQ(client.AdsPortClose(), status::PortNotOpen);
}

TEST(TcpRouterClient, PortOpenFailsWhenTheRouterAnswersNothingOrSomethingElse) {
    const ScriptedAmsServer::RouterHandler answers[] = {
        [](auto&, auto) {},  // silence: AdsPortOpen gives up after its time-out
        [](auto& peer, auto) {
            ByteVector out(frame::kGetLocalNetIdReplySize);
            frame::encodeGetLocalNetIdReply(out, ScriptedAmsServer::kNetId);
            peer.send(out);
        },
        [](auto& peer, auto) {  // a port connect reply with a payload of 2 bytes
            peer.send(ByteVector{0x00, 0x10, 0x02, 0x00, 0x00, 0x00, 0x30, 0x75});
        },
        [](auto& peer, auto) { peer.close(); },
    };
    for (std::size_t i = 0; i < std::size(answers); ++i) {
        SCOPED_TRACE(i);
        ScriptedAmsServer router;
        router.onRouterCommand(answers[i]);
        TcpRouterClient client("127.0.0.1", router.port(), kTimeout);
        EXPECT_EQ(client.AdsPortOpen(), 0);
        float value = 1.0F;
        EXPECT_EQ(client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 1, 4, &value),
                  status::PortNotOpen);
        EXPECT_EQ(value, 0.0F);
        // No connection is held: the router sees it end.
        EXPECT_TRUE(router.waitForFinishedConnections(1, 5s));
    }
}

TEST(TcpRouterClient, NullAddressSendsNothing) {
    ScriptedAmsServer router;
    router.onRequest(answerLikeAPlc);
    TcpRouterClient client("127.0.0.1", router.port(), kTimeout);
    ASSERT_NE(client.AdsPortOpen(), 0);

    std::uint32_t handle = 0x1234;
    EXPECT_EQ(client.AdsSyncReadWriteReq(nullptr, ADSIGRP_SYM_HNDBYNAME, 0, 4, &handle, 3, "abc"),
              status::NoAmsAddress);
    EXPECT_EQ(handle, 0u);
    float value = 1.0F;
    EXPECT_EQ(client.AdsSyncReadReq(nullptr, ADSIGRP_SYM_VALBYHND, 1, 4, &value),
              status::NoAmsAddress);
    EXPECT_EQ(value, 0.0F);
    EXPECT_EQ(client.AdsSyncWriteReq(nullptr, ADSIGRP_SYM_RELEASEHND, 0, 4, &handle),
              status::NoAmsAddress);

    // The connection is untouched, and the request after them is the first one on the wire.
    EXPECT_EQ(client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 1, 4, &value), 0);
    auto frames = router.received();
    ASSERT_EQ(frames.size(), 2u);
    auto packet = frame::decodeAmsPacket(frames[1].bytes);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->header.commandId, frame::cmd::Read);
}

TEST(TcpRouterClient, SecondPortOpenClosesTheFirstPort) {
    ScriptedAmsServer router;
    router.onRequest(answerLikeAPlc);
    TcpRouterClient client("127.0.0.1", router.port(), kTimeout);
    ASSERT_EQ(client.AdsPortOpen(), 30000);
    ASSERT_EQ(client.AdsPortOpen(), 30001);
    AmsAddr addr{};
    ASSERT_EQ(client.AdsGetLocalAddress(&addr), 0);
    EXPECT_EQ(addr.port, 30001);
    float value = 0;
    EXPECT_EQ(client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 1, 4, &value), 0);

    auto frames = router.received();
    ASSERT_EQ(frames.size(), 4u);
    // The router serves one connection at a time: it took the second only after the first ended.
    EXPECT_EQ(frames[0].connection, 0);
    EXPECT_EQ(frames[1].connection, 0);
    EXPECT_THAT(frames[1].bytes, ElementsAre(0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x30, 0x75));
    EXPECT_EQ(frames[2].connection, 1);
    EXPECT_TRUE(frame::decodePortConnectRequest(frames[2].bytes));
    EXPECT_EQ(frames[3].connection, 1);
    EXPECT_EQ(router.finishedConnections(), 1);
    // The request goes out from the new port.
    auto packet = frame::decodeAmsPacket(frames[3].bytes);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->header.source.port, 30001);
}

TEST(TcpRouterClient, PortCloseWaitsAtMostTheTimeoutForTheRouter) {
    ScriptedAmsServer router;
    router.onRouterCommand([](auto& peer, auto bytes) {
        if (frame::decodePortConnectRequest(bytes))
            ScriptedAmsServer::answerRouterCommand(peer, bytes);
    });
    TcpRouterClient client("127.0.0.1", router.port(), kTimeout);
    ASSERT_NE(client.AdsPortOpen(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.AdsPortClose(), status::NoError);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kTimeout);
    EXPECT_EQ(client.AdsPortClose(), status::PortNotOpen);
}

TEST(TcpRouterClient, ThreadsSharingOneClientEachGetTheirOwnReply) {
    ScriptedAmsServer router;
    // Answers each read with its index offset, so that a reply given to the wrong thread shows.
    router.onRequest([](auto& peer, const frame::AmsPacket& request, int) {
        auto read = frame::decodeReadRequest(request.data);
        const std::uint32_t offset = read ? read->indexOffset : 0;
        peer.reply(request, 0,
                   ByteVector{static_cast<std::uint8_t>(offset),
                              static_cast<std::uint8_t>(offset >> 8), 0, 0});
    });
    TcpRouterClient client("127.0.0.1", router.port(), std::chrono::milliseconds(5000));
    ASSERT_NE(client.AdsPortOpen(), 0);
    constexpr int kThreads = 4;
    constexpr int kRequests = 100;
    std::array<int, kThreads> mismatches{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                const auto offset = static_cast<std::uint32_t>(t * 1000 + i);
                std::uint32_t value = 0;
                if (client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, offset, 4, &value) != 0 ||
                    value != offset) {
                    ++mismatches[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_THAT(mismatches, Each(0));
}

// A request made while another one waits for its reply on a silent line counts that wait in its
// own time-out: it ends within it of being made, not a time-out after the other ended.
TEST(TcpRouterClient, ARequestBehindAnotherOnASilentLineEndsWithinItsOwnTimeout) {
    ScriptedAmsServer router;
    router.onRequest([](auto&, const frame::AmsPacket&, int) {});  // nothing is answered
    constexpr auto kLong = 1000ms;
    TcpRouterClient client("127.0.0.1", router.port(), kLong);
    ASSERT_NE(client.AdsPortOpen(), 0);
    std::thread first([&] {
        std::uint32_t value = 0;
        EXPECT_EQ(client.AdsSyncReadReq(&kPlc, ADSIGRP_SYM_VALBYHND, 1, 4, &value),
                  status::Timeout);
    });
    std::this_thread::sleep_for(kLong / 2);  // the first request holds the connection
    const std::uint8_t flag = 1;
    const auto made = std::chrono::steady_clock::now();
    EXPECT_EQ(client.AdsSyncWriteReq(&kPlc, ADSIGRP_SYM_VALBYHND, 2, 1, &flag), status::Timeout);
    const auto took = std::chrono::steady_clock::now() - made;
    first.join();
    EXPECT_LE(took, kLong + kLong / 4)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(TcpRouterClient, RejectsLengthsAboveItsLimitWithoutSending) {
    ScriptedAmsServer router;
    router.onRequest(answerLikeAPlc);
    TcpRouterClient client("127.0.0.1", router.port(), kTimeout);
    ASSERT_NE(client.AdsPortOpen(), 0);
    std::uint8_t byte = 0x77;
    // A null buffer with a length, and a length no reply of this client may carry.
    EXPECT_EQ(client.AdsSyncReadReq(&kPlc, 1, 2, 4, nullptr), status::InvalidParameter);
    EXPECT_EQ(client.AdsSyncWriteReq(&kPlc, 1, 2, 0xFFFFFFFF, &byte), status::InvalidParameter);
    EXPECT_EQ(client.AdsSyncReadWriteReq(&kPlc, 1, 2, 0xFFFFFFFF, &byte, 0, nullptr),
              status::InvalidParameter);
    EXPECT_EQ(byte, 0x77) << "a refused call wrote past the caller's one byte";
    EXPECT_EQ(router.received().size(), 1u);  // the port connect only
    EXPECT_EQ(client.AdsGetLocalAddress(nullptr), status::InvalidParameter);
}

TEST(TcpRouterClient, ReadsAndWritesFarLargerThanItsFirstBuffers) {
    // 200 KiB each way: the client grows its buffers for the request and for the reply, and a
    // failed large read still zero-fills all of the caller's buffer.
    const ByteVector big = [] {
        ByteVector bytes(200 * 1024);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
        return bytes;
    }();
    ScriptedAmsServer router;
    ByteVector written;
    router.onRequest([&](auto& peer, const frame::AmsPacket& request, int index) {
        if (request.header.commandId == frame::cmd::Write) {
            const auto write = frame::decodeWriteRequest(request.data);
            if (write) written.assign(write->data.begin(), write->data.end());
            peer.reply(request, 0);
        } else if (index == 1) {
            peer.reply(request, 0, big);
        } else {
            peer.reply(request, 1808);
        }
    });
    TcpRouterClient client("127.0.0.1", router.port(), 2000ms);
    ASSERT_NE(client.AdsPortOpen(), 0);
    EXPECT_EQ(
        client.AdsSyncWriteReq(&kPlc, 1, 2, static_cast<std::uint32_t>(big.size()), big.data()),
        status::NoError);
    EXPECT_EQ(written, big);
    ByteVector into(big.size(), 0xAA);
    EXPECT_EQ(
        client.AdsSyncReadReq(&kPlc, 1, 2, static_cast<std::uint32_t>(into.size()), into.data()),
        status::NoError);
    EXPECT_EQ(into, big);
    EXPECT_EQ(
        client.AdsSyncReadReq(&kPlc, 1, 2, static_cast<std::uint32_t>(into.size()), into.data()),
        status::SymbolNotFound);
    EXPECT_THAT(into, Each(0));
}

// ---- Direct mode -----------------------------------------------------------------------------
// No router on this host: the client connects to the PLC's router, sends no port connect and
// names its own NetId and port as the source of each request.

constexpr AmsNetId kPlcNetId{{5, 21, 69, 109, 1, 1}};
constexpr AmsNetId kOurNetId{{10, 1, 2, 3, 1, 1}};

TcpRouterClient::Direct directTo(const ScriptedAmsServer& plc) {
    TcpRouterClient::Direct direct;
    direct.host = "127.0.0.1";
    direct.port = plc.port();
    direct.timeout = kTimeout;
    return direct;
}

TEST(DirectMode, SendsNoPortConnectNothingAtCloseAndItsOwnAddressAsSource) {
    ScriptedAmsServer plc;
    plc.onRequest(answerLikeAPlc);
    auto direct = directTo(plc);
    direct.plcNetId = kPlcNetId;
    direct.localNetId = kOurNetId;
    TcpRouterClient client(direct);
    EXPECT_TRUE(client.isDirect());

    ASSERT_EQ(client.AdsPortOpen(), TcpRouterClient::kDefaultDirectPort);
    AmsAddr addr{};
    ASSERT_EQ(client.AdsGetLocalAddress(&addr), 0);
    EXPECT_THAT(addr.netId.b, ElementsAreArray(kPlcNetId.b));  // the PLC's, with our port
    EXPECT_EQ(addr.port, 32768);
    const auto source = client.sourceAddress();
    ASSERT_TRUE(source);
    EXPECT_THAT(source->netId.b, ElementsAreArray(kOurNetId.b));
    EXPECT_EQ(source->port, 32768);

    addr.port = 851;
    float value = 0;
    ASSERT_EQ(client.AdsSyncReadReq(&addr, ADSIGRP_SYM_VALBYHND, 0x2A, 4, &value), 0);
    EXPECT_EQ(value, 12.5F);
    EXPECT_EQ(client.AdsPortClose(), 0);
    EXPECT_FALSE(client.sourceAddress());
    ASSERT_TRUE(plc.waitForFinishedConnections(1, 5s));

    // clang-format off
    const ByteVector read{
        0x00, 0x00, 0x2C, 0x00, 0x00, 0x00,              // AMS/TCP: AMS packet, 44 bytes
        0x05, 0x15, 0x45, 0x6D, 0x01, 0x01, 0x53, 0x03,  // target 5.21.69.109.1.1:851
        0x0A, 0x01, 0x02, 0x03, 0x01, 0x01, 0x00, 0x80,  // source 10.1.2.3.1.1:32768
        0x02, 0x00, 0x04, 0x00, 0x0C, 0x00, 0x00, 0x00,  // Read, request, 12 data bytes
        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // error 0, invoke id 1
        0x05, 0xF0, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00,  // value by handle 0x2A
        0x04, 0x00, 0x00, 0x00};                         // 4 bytes
    // clang-format on
    const auto frames = plc.received();
    ASSERT_EQ(frames.size(), 1u) << "no port connect before the read, no port close after it";
    EXPECT_EQ(frames[0].bytes, read);
}

TEST(DirectMode, NetIdsNotGivenAreTheAddressesOfTheConnectionFollowedByOneOne) {
    ScriptedAmsServer plc;
    plc.onRequest(answerLikeAPlc);
    TcpRouterClient client(directTo(plc));
    ASSERT_EQ(client.AdsPortOpen(), 32768);
    AmsAddr addr{};
    ASSERT_EQ(client.AdsGetLocalAddress(&addr), 0);
    EXPECT_THAT(addr.netId.b, ElementsAre(127, 0, 0, 1, 1, 1));
    addr.port = 851;
    std::uint8_t flag = 1;
    ASSERT_EQ(client.AdsSyncWriteReq(&addr, ADSIGRP_SYM_VALBYHND, 1, 1, &flag), 0);
    const auto packet = frame::decodeAmsPacket(plc.received().at(0).bytes);
    ASSERT_TRUE(packet);
    EXPECT_THAT(packet->header.target.netId.b, ElementsAre(127, 0, 0, 1, 1, 1));
    EXPECT_THAT(packet->header.source.netId.b, ElementsAre(127, 0, 0, 1, 1, 1));
    EXPECT_EQ(packet->header.source.port, 32768);
}

TEST(DirectMode, OurPortZeroOpensNothing) {
    ScriptedAmsServer plc;
    auto direct = directTo(plc);
    direct.localPort = 0;  // AdsPortOpen could not tell it from a failure
    TcpRouterClient client(direct);
    EXPECT_EQ(client.AdsPortOpen(), 0);
    EXPECT_THAT(client.lastError(), HasSubstr("our AMS port must not be 0"));
    EXPECT_FALSE(client.sourceAddress());
    EXPECT_TRUE(plc.waitForFinishedConnections(1, 5s)) << "no connection is held";
}

TEST(DirectMode, RepliesToAnotherNetIdOrPortAreDroppedLikeStaleReplies) {
    ScriptedAmsServer plc;
    plc.onRequest([](auto& peer, const frame::AmsPacket& request, int) {
        for (const AmsAddr to : {AmsAddr{{{10, 1, 2, 4, 1, 1}}, 32768},  // another NetId
                                 AmsAddr{kOurNetId, 32769}}) {           // another port
            auto stray = request;
            stray.header.source = to;  // the reply goes back to the request's source
            peer.reply(stray, 0, kOther);
        }
        peer.reply(request, 0, kValue);
    });
    auto direct = directTo(plc);
    direct.localNetId = kOurNetId;
    TcpRouterClient client(direct);
    ASSERT_NE(client.AdsPortOpen(), 0);
    AmsAddr addr{};
    ASSERT_EQ(client.AdsGetLocalAddress(&addr), 0);
    addr.port = 851;
    std::array<std::uint8_t, 4> buffer{};
    EXPECT_EQ(client.AdsSyncReadReq(&addr, ADSIGRP_SYM_VALBYHND, 1, 4, buffer.data()), 0);
    EXPECT_EQ(buffer, valueBuffer());
}

// ---- The reason of a failure ----------------------------------------------------------------
// Each reason the client tells apart, produced once: the call that fails, its code, and the
// words of lastError() that name the cause.

struct ReasonCase {
    const char* name;
    // Sets up the peer, makes the failing call and returns its code, with the client's reason.
    std::function<std::pair<std::int32_t, std::string>()> run;
    std::int32_t code;
    std::vector<std::string> words;
};

// AdsPortOpen of a client in router mode against `router` set up by `script`.
// A case whose peer answers waits long for it, so that a loaded machine cannot turn the answer
// into a time-out; a case that waits out a silence keeps the short time-out its reason names.
constexpr auto kAnsweredTimeout = 5s;

std::pair<std::int32_t, std::string> portOpenAgainst(
    const std::function<void(ScriptedAmsServer&)>& script,
    std::chrono::milliseconds timeout = kAnsweredTimeout) {
    ScriptedAmsServer router;
    script(router);
    TcpRouterClient client("127.0.0.1", router.port(), timeout);
    return {client.AdsPortOpen(), client.lastError()};
}

// A read of a direct client (our NetId kOurNetId, the PLC's kPlcNetId) whose request the PLC
// answers with `answer`; with `reads` = 2, the code and reason of a second read.
std::pair<std::int32_t, std::string> directReadAnswered(
    const Script& answer, int reads = 1, std::chrono::milliseconds timeout = kAnsweredTimeout) {
    ScriptedAmsServer plc;
    plc.onRequest([&](auto& peer, const auto& request, int) { answer(peer, request); });
    auto direct = directTo(plc);
    direct.timeout = timeout;
    direct.plcNetId = kPlcNetId;
    direct.localNetId = kOurNetId;
    TcpRouterClient client(direct);
    if (client.AdsPortOpen() == 0) return {-1, client.lastError()};
    const AmsAddr runtime{kPlcNetId, 851};
    float value = 0;
    std::int32_t code = 0;
    for (int i = 0; i < reads; ++i) {
        code = client.AdsSyncReadReq(&runtime, ADSIGRP_SYM_VALBYHND, 1, 4, &value);
    }
    return {code, client.lastError()};
}

std::pair<std::int32_t, std::string> connectTimesOut() {
#ifdef _WIN32
    return {0, "the connection to a full backlog timed out"};  // not built on Windows
#else
    // A listener whose backlog of one is full drops further connection requests unanswered.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if (::bind(listener, raw, length) != 0 || ::listen(listener, 0) != 0 ||
        ::getsockname(listener, raw, &length) != 0) {
        ::close(listener);
        return {-1, "no listener"};
    }
    const auto port = ntohs(address.sin_port);
    std::vector<net::Socket> filling;
    for (int i = 0; i < 4; ++i) {
        filling.push_back(net::Socket::connect("127.0.0.1", port, 200ms));
        if (!filling.back()) break;
    }
    TcpRouterClient client("127.0.0.1", port, kTimeout);
    std::pair<std::int32_t, std::string> result{client.AdsPortOpen(), client.lastError()};
    ::close(listener);
    return result;
#endif
}

// AdsPortOpen with every file the process may open in use: its limit lowered to a few above the
// files open now, and those taken; the limit and the files come back before it returns.
std::pair<std::int32_t, std::string> tooManyOpenFiles() {
#ifdef _WIN32
    return {0, "too many open files (EMFILE, its limit is 0)"};  // not built on Windows
#else
    TcpRouterClient client("127.0.0.1", 9, kTimeout);
    rlimit before{};
    if (::getrlimit(RLIMIT_NOFILE, &before) != 0) return {-1, "no limit to read"};
    std::vector<int> taken;
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {  // the lowest free numbers, to count them
        taken.push_back(fd);
        if (taken.size() == 8) break;
    }
    rlimit low = before;
    low.rlim_cur = static_cast<rlim_t>(taken.back() + 1);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) taken.push_back(fd);
    const std::int32_t port = client.AdsPortOpen();
    for (int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
    std::pair<std::int32_t, std::string> result{port, client.lastError()};
    // The limit it names is the one set.
    const std::string named = "its limit is " + std::to_string(low.rlim_cur) + ")";
    if (const auto at = result.second.find(named); at != std::string::npos)
        result.second.replace(at, named.size(), "its limit is LIMIT)");
    return result;
#endif
}

const ReasonCase kReasonCases[] = {
    {"NameNotResolved",
     [] {
         TcpRouterClient::Direct direct;
         direct.host = "plc.invalid";
         direct.numericHostOnly = true;  // no lookup leaves this machine
         TcpRouterClient client(direct);
         return std::pair{client.AdsPortOpen(), client.lastError()};
     },
     0,
     {"the name 'plc.invalid' was not resolved"}},
    {"ConnectionRefused",
     [] {
         std::uint16_t closedPort = 0;
         {
             auto probe = net::Listener::listen("127.0.0.1", 0);
             closedPort = probe.port();
         }
         TcpRouterClient client("127.0.0.1", closedPort, kTimeout);
         return std::pair{client.AdsPortOpen(), client.lastError()};
     },
     0,
     {"refused the connection"}},
    {"ConnectTimedOut", connectTimesOut, 0, {"timed out after 300 ms"}},
    {"TooManyOpenFiles",
     tooManyOpenFiles,
     0,
     {"no connection to 127.0.0.1:9 could be made: this process has too many open files (EMFILE, "
      "its limit is LIMIT)"}},
    {"RouterClosedBeforeAnyReply",
     [] {
         return portOpenAgainst([](ScriptedAmsServer& router) {
             router.onRouterCommand([](auto& peer, auto) { peer.close(); });
         });
     },
     0,
     {"the router closed the connection before any reply"}},
    {"PlcClosedBeforeAnyReplyInDirectMode",
     [] { return directReadAnswered([](auto& peer, const auto&) { peer.close(); }); },
     status::SocketError,
     {"no route on the PLC for NetId 10.1.2.3.1.1 at this host's address 127.0.0.1?"}},
    {"PortConnectAnsweredWithNoPort",
     [] {
         return portOpenAgainst([](ScriptedAmsServer& router) {
             router.onRouterCommand([](auto& peer, auto) {
                 ByteVector out(frame::kPortConnectReplySize);
                 frame::encodePortConnectReply(out, {ScriptedAmsServer::kNetId, 0});
                 peer.send(out);
             });
         });
     },
     0,
     {"no port"}},
    {"PortConnectNotAnswered",
     [] {
         return portOpenAgainst(
             [](ScriptedAmsServer& router) { router.onRouterCommand([](auto&, auto) {}); },
             kTimeout);
     },
     0,
     {"the router did not answer within 300 ms"}},
    {"ReplyThatDoesNotFit",
     [] {
         return directReadAnswered([](auto& peer, const auto& request) {
             peer.reply(request, 0, ByteVector{1, 2});
         });
     },
     status::InvalidResponse,
     {"does not fit its request", "another data length than asked for"}},
    {"AmsError7InDirectMode",
     [] {
         return directReadAnswered(
             [](auto& peer, const auto& request) { peer.errorReply(request, 7); });
     },
     status::TargetMachineNotFound,
     {"AMS error 7", "5.21.69.109.1.1", "the PLC's NetId may be wrong"}},
    {"NoReplyWithinTheTimeout",
     [] { return directReadAnswered([](auto&, const auto&) {}, 1, kTimeout); },
     status::Timeout,
     {"no reply within 300 ms"}},
    {"PortNotOpenSaysWhy",
     [] { return directReadAnswered([](auto& peer, const auto&) { peer.close(); }, 2); },
     status::PortNotOpen,
     {"not connected to the PLC: ", "the PLC closed the connection before any reply"}},
};

void PrintTo(const ReasonCase& c, std::ostream* os) {
    *os << c.name;
}

class ReasonTable : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonTable, TheReasonNamesTheCause) {
    const ReasonCase& c = GetParam();
#ifdef _WIN32
    if (std::string(c.name) == "ConnectTimedOut") GTEST_SKIP() << "needs a POSIX listen backlog";
    if (std::string(c.name) == "TooManyOpenFiles") GTEST_SKIP() << "needs a POSIX file limit";
#endif
    const auto [code, reason] = c.run();
    EXPECT_EQ(code, c.code);
    for (const auto& words : c.words) EXPECT_THAT(reason, HasSubstr(words));
}

INSTANTIATE_TEST_SUITE_P(Failures, ReasonTable, ::testing::ValuesIn(kReasonCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace tarsen::ads
