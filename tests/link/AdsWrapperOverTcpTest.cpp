// The link object over the TCP router client, against the scripted router.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ads/TcpRouterClient.h"
#include "link/AdsWrapper.h"
#include "tests/support/LinkCounts.h"
#include "tests/support/RecordingLink.h"
#include "tests/support/ScriptedAmsServer.h"
#include "wire/Frame.h"
#include "wire/Socket.h"

namespace tarsen {
namespace {

using namespace std::chrono_literals;
using test::ByteVector;
using test::le32;
using test::RecordingLink;
using test::ScriptedAmsServer;
using test::textsOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One ADS request as the router received it.
struct Request {
    std::uint16_t command = 0;
    std::uint32_t indexGroup = 0;
    std::uint32_t indexOffset = 0;
    std::uint32_t readLength = 0;
    ByteVector writeData;

    // All five fields count, so one comparison of two vectors at the end of the test checks order,
    // addresses, read lengths and written bytes together.
    friend bool operator==(const Request&, const Request&) = default;
    friend void PrintTo(const Request& r, std::ostream* os) {
        *os << "cmd " << r.command << " group 0x" << std::hex << r.indexGroup << " offset 0x"
            << r.indexOffset << std::dec << " read " << r.readLength << " write "
            << ::testing::PrintToString(r.writeData);
    }
};

// Turns a packet into the one shape that expected and received requests share. Parts a command
// does not have stay zero or empty: a Write has readLength 0, a Read has no writeData. Another
// command, or data that does not decode, gives nullopt.
std::optional<Request> decodeRequest(const ads::frame::AmsPacket& packet) {
    namespace frame = ads::frame;
    switch (packet.header.commandId) {
        case frame::cmd::Read:
            if (auto r = frame::decodeReadRequest(packet.data)) {
                return Request{frame::cmd::Read, r->indexGroup, r->indexOffset, r->length, {}};
            }
            break;
        case frame::cmd::Write:
            if (auto r = frame::decodeWriteRequest(packet.data)) {
                return Request{frame::cmd::Write, r->indexGroup, r->indexOffset, 0,
                               ByteVector(r->data.begin(), r->data.end())};
            }
            break;
        case frame::cmd::ReadWrite:
            if (auto r = frame::decodeReadWriteRequest(packet.data)) {
                return Request{frame::cmd::ReadWrite, r->indexGroup, r->indexOffset, r->readLength,
                               ByteVector(r->writeData.begin(), r->writeData.end())};
            }
            break;
        default:
            break;
    }
    return std::nullopt;
}

// The order is part of the test: it numbers the rows from 1, and the handle requests are expected
// in it. Row 3 is gbMoveX_BW, row 4 gbMoveX_FW.
const std::vector<std::string> kSymbols = {
    "GVL_VISU.gbMoveY_FW",    "GVL_VISU.gbMoveY_BW",       "GVL_VISU.gbMoveX_BW",
    "GVL_VISU.gbMoveX_FW",    "GVL_VISU.gbSavePosAsPin1",  "GVL_VISU.gbSavePosAsOpposite",
    "GVL_VISU.grPosPin1X",    "GVL_VISU.grPosPin1Y",       "GVL_VISU.grPosOpoPin1X",
    "GVL_VISU.grPosOpoPin1Y", "GVL_VISU.grTargetPosition",
};

// The handle the stage PLC of this test gives to row `row` (1 to 11) of the symbol set.
std::uint32_t handleOf(int row) {
    return 0x100u + static_cast<std::uint32_t>(row);
}

// A stage PLC: a handle per known name, the Pin 1 position 12.5 / -0.25, every write taken.
void answerLikeTheStage(ScriptedAmsServer::Peer& peer, const ads::frame::AmsPacket& packet, int) {
    auto request = decodeRequest(packet);
    // A request that does not decode gets no reply at all, not an error status.
    if (!request) return;
    if (request->indexGroup == ads::ADSIGRP_SYM_HNDBYNAME) {
        const std::string name(request->writeData.begin(), request->writeData.end());
        for (int row = 1; row <= 11; ++row) {
            if (kSymbols[static_cast<std::size_t>(row - 1)] == name) {
                peer.reply(packet, 0, le32(handleOf(row)));
                return;
            }
        }
        peer.reply(packet, ads::status::SymbolNotFound);
    } else if (request->command == ads::frame::cmd::Read) {
        // Row 7 is grPosPin1X, so a read of handle 0x107 gives 12.5; a read of any other handle
        // gives -0.25, which the test needs for row 8 alone.
        peer.reply(packet, 0,
                   test::realBytes(request->indexOffset == handleOf(7) ? 12.5F : -0.25F));
    } else {
        peer.reply(packet, 0);
    }
}

TEST(AdsWrapperOverTcp, WholeLifeSendsTheFramesOfOpenJogTeachAndClose) {
    ScriptedAmsServer router;
    router.onRequest(answerLikeTheStage);
    ads::TcpRouterClient client("127.0.0.1", router.port(), 5000ms);
    {
        // The link lives in a block of its own so that its destructor has run before the frames
        // are counted; anything it sent would break the count below.
        RecordingLink link(client);
        link.set_Port(852);
        EXPECT_TRUE(link.Open());
        link.set_TargetPosition(12.5F);
        link.ButtonRight();
        link.SavePos1();
        EXPECT_TRUE(link.Close());
        EXPECT_THAT(link.errors(), IsEmpty());
        // ASSERT, because the text at index 12 is read next: Open fills 0 to 11, the teach result
        // is 12 and Close's text 13.
        ASSERT_EQ(link.messages().size(),
                  test::kOpenMessages + 2);  // 12 of Open, the teach result, 1 of Close
        EXPECT_EQ(link.messages()[12].text,
                  "Current position\n X: 12.5\n Y: -0.25\n will be saved as Pin1 Position");
    }  // the destructor's Close has no address block and no port: it sends nothing

    namespace frame = ads::frame;
    std::vector<Request> expected;
    for (const auto& name : kSymbols) {
        expected.push_back({frame::cmd::ReadWrite, ads::ADSIGRP_SYM_HNDBYNAME, 0, 4,
                            ByteVector(name.begin(), name.end())});
    }
    // 12.5F is 0x41480000, in little-endian bytes 00 00 48 41. The target is expected ahead of the
    // button's write, which is row 4, gbMoveX_FW, set to 1.
    expected.push_back(
        {frame::cmd::Write, ads::ADSIGRP_SYM_VALBYHND, handleOf(11), 0, {0x00, 0x00, 0x48, 0x41}});
    expected.push_back({frame::cmd::Write, ads::ADSIGRP_SYM_VALBYHND, handleOf(4), 0, {0x01}});
    // The teach reads X (row 7) and Y (row 8) before it sets row 5, gbSavePosAsPin1; the message
    // checked above shows these two values.
    expected.push_back({frame::cmd::Read, ads::ADSIGRP_SYM_VALBYHND, handleOf(7), 4, {}});
    expected.push_back({frame::cmd::Read, ads::ADSIGRP_SYM_VALBYHND, handleOf(8), 4, {}});
    expected.push_back({frame::cmd::Write, ads::ADSIGRP_SYM_VALBYHND, handleOf(5), 0, {0x01}});
    // The handles go back in nearly the order they came, but row 4 before row 3. The comparison is
    // by position, so a plain count from 1 to 11 would not match.
    for (int row : {1, 2, 4, 3, 5, 6, 7, 8, 9, 10, 11}) {
        expected.push_back(
            {frame::cmd::Write, ads::ADSIGRP_SYM_RELEASEHND, 0, 0, le32(handleOf(row))});
    }

    auto frames = router.received();
    // 11 handle requests, 5 for the jog and the teach, and 11 releases make 27; port connect and
    // port close around them make 29 frames.
    ASSERT_EQ(frames.size(), expected.size() + 2);
    EXPECT_TRUE(frame::decodePortConnectRequest(frames.front().bytes));
    EXPECT_EQ(frame::decodePortCloseRequest(frames.back().bytes), ScriptedAmsServer::kFirstPort);

    std::vector<Request> sent;
    for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
        SCOPED_TRACE(i);
        auto packet = frame::decodeAmsPacket(frames[i].bytes);
        ASSERT_TRUE(packet);
        // To the router's NetId and the AMS port Port, from the address that port connect gave.
        EXPECT_THAT(packet->header.target.netId.b,
                    ::testing::ElementsAreArray(ScriptedAmsServer::kNetId.b));
        EXPECT_EQ(packet->header.target.port, 852);
        EXPECT_THAT(packet->header.source.netId.b,
                    ::testing::ElementsAreArray(ScriptedAmsServer::kNetId.b));
        EXPECT_EQ(packet->header.source.port, ScriptedAmsServer::kFirstPort);
        EXPECT_EQ(packet->header.stateFlags, frame::flags::Request);
        // The invoke ids count from 1 without a gap: port connect is frame 0 and takes none, so
        // frame i carries id i, up to 27.
        EXPECT_EQ(packet->header.invokeId, i);
        auto request = decodeRequest(*packet);
        ASSERT_TRUE(request);
        sent.push_back(*request);
    }
    EXPECT_EQ(sent, expected);
}

TEST(AdsWrapperOverTcp, OpenWithNoRouterFailsWithTheClientsCodes) {
    // The default link object talks to 127.0.0.1:48898; the test needs nothing listening there.
    if (ads::net::Socket::connect("127.0.0.1", 48898, 1000ms)) {
        GTEST_SKIP() << "something listens on 127.0.0.1:48898";
    }
    RecordingLink link;
    // Open reports false, yet Close returns true although it raises errors of its own. The four
    // texts below are two from each call, in that order.
    EXPECT_FALSE(link.Open());
    EXPECT_TRUE(link.Close());
    EXPECT_THAT(
        textsOf(link.errors()),
        ElementsAre("ADS communication error:  \nNot able to get the AmsNetId.\n ErrorID:1864",
                    "ADS communication error:  \nNot able to create at least one handle , "
                    "ErrorID 1864",
                    "ADS communication error: Not able to release at least one handle , "
                    "ErrorID 1864",
                    "ADS communication error: Not able to close the port , ErrorID 1864"));
    // 12 of Open and 1 of Close, as many as when the router answers: the failures take none of
    // them away.
    EXPECT_EQ(link.messages().size(), 13u);
}

}  // namespace
}  // namespace tarsen
