/*
 * Checks the AMS/TCP codec in both directions. Encoders write into a caller's buffer and return
 * the number of bytes written, or 0 if the frame does not fit; their output is compared with
 * little-endian bytes written out by hand and then fed to the decoders. Other tests falsify length
 * fields, which the decoders must refuse. Notification streams are built by helpers that do not
 * use the encoder, so that checker and encoder are tested against the same independent bytes.
 * Decoded packets and samples are views, so the frame behind them must stay alive while they are
 * read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/Bytes.h"
#include "wire/Frame.h"

namespace tarsen::ads::frame {
namespace {

using test::ByteVector;
using test::concat;
using ::testing::ElementsAreArray;

constexpr AmsNetId kPlcNetId{{172, 16, 17, 10, 1, 1}};
constexpr AmsNetId kHostNetId{{192, 168, 0, 5, 1, 1}};
constexpr AmsAddr kPlc{kPlcNetId, 851};
constexpr AmsAddr kHost{kHostNetId, 30000};
// Four different bytes in the invoke id make a wrong byte order visible: it must appear as 04 03
// 02 01 on the wire.
constexpr AmsRoute kToPlc{kPlc, kHost, 0x01020304};
// The same exchange seen from the other end: target and source change places and the invoke id
// stays, which is how a reply is matched to its request.
constexpr AmsRoute kToHost{kHost, kPlc, 0x01020304};

// Encodes into a generous buffer and returns exactly the bytes written.
ByteVector encoded(const std::function<std::size_t(Buffer)>& encode) {
    // The filler 0xEE shows up in a comparison if an encoder counts a byte that it did not write.
    // A frame longer than 256 bytes would be refused with 0 and come back empty, so a larger test
    // frame needs a larger buffer here.
    ByteVector out(256, 0xEE);
    out.resize(encode(out));
    return out;
}

// The AMS header bytes of a packet kToPlc with the given command, flags and data length.
ByteVector requestHeader(std::uint16_t command, std::uint32_t dataLength) {
    // The TCP length covers the 32-byte AMS header plus the data: 12 bytes of data give 44, or
    // 0x2C. Just the low byte of each length is filled in, so this helper holds for at most 223
    // bytes of data (32 + 223 = 255).
    const auto tcpLen = static_cast<std::uint8_t>(32 + dataLength);
    const auto cmdId = static_cast<std::uint8_t>(command);
    const auto amsLen = static_cast<std::uint8_t>(dataLength);
    // clang-format off
    return ByteVector{
        0x00, 0x00, tcpLen, 0x00, 0x00, 0x00,               // AMS/TCP: reserved, length
        0xAC, 0x10, 0x11, 0x0A, 0x01, 0x01, 0x53, 0x03,     // target 172.16.17.10.1.1:851
        0xC0, 0xA8, 0x00, 0x05, 0x01, 0x01, 0x30, 0x75,     // source 192.168.0.5.1.1:30000
        cmdId, 0x00, 0x04, 0x00, amsLen, 0x00, 0x00, 0x00,  // command, flags, length
        0x00, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01,     // AMS error, invoke id
    };
    // clang-format on
}

TEST(TcpHeader, EncodesLittleEndianAndDecodesBack) {
    auto bytes = encoded([](Buffer out) {
        // The length here is made up and no payload follows: the header codec carries the field as
        // it is and leaves it to measureFrame and the frame decoders to compare it with the bytes
        // present.
        return encodeTcpHeader(out, TcpHeader{tcp::PortConnect, 0x11223344});
    });
    EXPECT_THAT(bytes, ElementsAreArray({0x00, 0x10, 0x44, 0x33, 0x22, 0x11}));
    auto header = decodeTcpHeader(bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->command, tcp::PortConnect);
    EXPECT_EQ(header->length, 0x11223344u);
    // One byte short of the 6-byte header, so there is nothing to decode.
    EXPECT_FALSE(decodeTcpHeader(Bytes(bytes).first(5)));
}

TEST(MeasureFrame, TellsWhetherAWholeFrameIsThere) {
    // The length field says 2, so the frame ends after 6 + 2 = 8 bytes. The last two bytes stand
    // for the start of whatever follows in the stream and must not be counted.
    const ByteVector frame{0x00, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAA, 0xBB};
    struct Case {
        std::size_t available;
        std::uint32_t maxPayload;
        FrameStatus status;
        std::size_t size;
    };
    // While a frame is incomplete, the size tells how many bytes are needed next: 6 until the
    // header is there, then 8 once its length can be read. The payload limit is inclusive, so a
    // payload of 2 passes a limit of 2 but is too long for a limit of 1, where the size is 0.
    const Case cases[] = {
        {0, 100, FrameStatus::Incomplete, 6}, {5, 100, FrameStatus::Incomplete, 6},
        {6, 100, FrameStatus::Incomplete, 8}, {7, 100, FrameStatus::Incomplete, 8},
        {8, 100, FrameStatus::Complete, 8},   {10, 100, FrameStatus::Complete, 8},
        {8, 2, FrameStatus::Complete, 8},     {6, 1, FrameStatus::TooLong, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.available);
        auto size = measureFrame(Bytes(frame).first(c.available), c.maxPayload);
        EXPECT_EQ(size.status, c.status);
        EXPECT_EQ(size.frameSize, c.size);
    }
}

TEST(MeasureFrame, RefusesAHugeLengthFieldBeforeAnyPayloadArrives) {
    const ByteVector header{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    // The limit is applied as soon as the header is readable, so a receiver can give up without
    // waiting for, or reserving, 4 GiB.
    EXPECT_EQ(measureFrame(header, 65536).status, FrameStatus::TooLong);
    auto size = measureFrame(header, 0xFFFFFFFF);
    EXPECT_EQ(size.status, FrameStatus::Incomplete);
    // The sum has to be formed in size_t: 6 + 0xFFFFFFFF is 0x100000005, which 32 bits would cut
    // down to 5, less than the header itself.
    EXPECT_EQ(size.frameSize, 6 + std::size_t{0xFFFFFFFF});
}

TEST(RouterCommands, EncodeByteExactAndDecodeBack) {
    // Each expected frame starts with the command and the payload length, both little-endian:
    // command 0x1000 is 00 10, and the 2-byte port gives the length 02 00 00 00.
    EXPECT_THAT(encoded([](Buffer b) { return encodePortConnectRequest(b, 0); }),
                ElementsAreArray({0x00, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // The payload is 8 bytes: the six of the net id in their written order, then the port in
    // little-endian, 30000 = 0x7530 as 30 75.
    EXPECT_THAT(encoded([](Buffer b) { return encodePortConnectReply(b, kHost); }),
                ElementsAreArray({0x00, 0x10, 0x08, 0x00, 0x00, 0x00, 0xC0, 0xA8, 0x00, 0x05, 0x01,
                                  0x01, 0x30, 0x75}));
    EXPECT_THAT(encoded([](Buffer b) { return encodePortCloseRequest(b, 30000); }),
                ElementsAreArray({0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x30, 0x75}));
    EXPECT_THAT(encoded([](Buffer b) { return encodePortCloseReply(b); }),
                ElementsAreArray({0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_THAT(encoded([](Buffer b) { return encodeRouterNote(b, 0x00000102); }),
                ElementsAreArray({0x01, 0x10, 0x04, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00}));
    EXPECT_THAT(encoded([](Buffer b) { return encodeGetLocalNetIdRequest(b); }),
                ElementsAreArray({0x02, 0x10, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_THAT(
        encoded([](Buffer b) { return encodeGetLocalNetIdReply(b, kPlcNetId); }),
        ElementsAreArray({0x02, 0x10, 0x06, 0x00, 0x00, 0x00, 0xAC, 0x10, 0x11, 0x0A, 0x01, 0x01}));

    EXPECT_EQ(decodePortConnectRequest(
                  encoded([](Buffer b) { return encodePortConnectRequest(b, 851); })),
              851);
    // The encoded bytes are a temporary that is gone after this statement, so the address read
    // below has to be a copy and not a view into the frame.
    auto assigned =
        decodePortConnectReply(encoded([](Buffer b) { return encodePortConnectReply(b, kHost); }));
    ASSERT_TRUE(assigned);
    EXPECT_THAT(assigned->netId.b, ElementsAreArray(kHostNetId.b));
    EXPECT_EQ(assigned->port, 30000);
    EXPECT_EQ(
        decodePortCloseRequest(encoded([](Buffer b) { return encodePortCloseRequest(b, 30001); })),
        30001);
    EXPECT_TRUE(decodePortCloseReply(encoded([](Buffer b) { return encodePortCloseReply(b); })));
    EXPECT_EQ(decodeRouterNote(encoded([](Buffer b) { return encodeRouterNote(b, 7); })), 7u);
    EXPECT_TRUE(decodeGetLocalNetIdRequest(
        encoded([](Buffer b) { return encodeGetLocalNetIdRequest(b); })));
    auto netId = decodeGetLocalNetIdReply(
        encoded([](Buffer b) { return encodeGetLocalNetIdReply(b, kPlcNetId); }));
    ASSERT_TRUE(netId);
    EXPECT_THAT(netId->b, ElementsAreArray(kPlcNetId.b));
}

TEST(RouterCommands, DecodersRejectFramesThatDoNotFit) {
    const ByteVector connectReply{0x00, 0x10, 0x08, 0x00, 0x00, 0x00, 0xC0,
                                  0xA8, 0x00, 0x05, 0x01, 0x01, 0x30, 0x75};
    EXPECT_TRUE(decodePortConnectReply(connectReply));
    // Truncated payload, length field larger than the span, length field smaller than the span.
    EXPECT_FALSE(decodePortConnectReply(Bytes(connectReply).first(13)));
    EXPECT_FALSE(decodePortConnectReply(Bytes(connectReply).first(5)));
    auto longer = connectReply;
    // The length now claims 9 payload bytes where 8 are present.
    longer[2] = 0x09;
    EXPECT_FALSE(decodePortConnectReply(longer));
    // The opposite case: the length still says 8 but 9 bytes follow. A decoder expects exactly one
    // frame, so surplus bytes are refused and not ignored.
    auto extra = concat(connectReply, {0x00});
    EXPECT_FALSE(decodePortConnectReply(extra));
    // The right length with the wrong command, and a 2-byte payload in place of 8.
    EXPECT_FALSE(decodePortCloseReply(connectReply));
    EXPECT_FALSE(decodeRouterNote(connectReply));
    // Connect request and connect reply share the command 0x1000 and differ just in payload size,
    // 2 bytes against 8. This is a well-formed request, and the reply decoder must not take it.
    EXPECT_FALSE(
        decodePortConnectReply(ByteVector{0x00, 0x10, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // The same in the other direction: the 8-byte reply must not pass as a request.
    EXPECT_FALSE(decodePortConnectRequest(connectReply));
    // A port close reply with any payload is accepted, even none.
    EXPECT_TRUE(decodePortCloseReply(ByteVector{0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // The length field agrees with the 4 bytes present, but a net id needs 6.
    EXPECT_FALSE(decodeGetLocalNetIdReply(
        ByteVector{0x02, 0x10, 0x04, 0x00, 0x00, 0x00, 0xAC, 0x10, 0x11, 0x0A}));
    // The request carries a 4-byte payload; a header on its own is refused.
    EXPECT_FALSE(decodeGetLocalNetIdRequest(ByteVector{0x02, 0x10, 0x00, 0x00, 0x00, 0x00}));
}

TEST(AmsHeader, EncodesEveryFieldAtItsOffsetAndDecodesBack) {
    // The values have different bytes at each place, so swapped fields or a wrong byte order
    // cannot go unnoticed. The data length matches no data at all: decodeAmsHeader reports the
    // field, and decodeAmsPacket is what compares it with the bytes.
    const AmsHeader header{kPlc,       kHost,      cmd::ReadWrite, flags::Reply,
                           0x0A0B0C0D, 0x11223344, 0xCAFEBABE};
    auto bytes = encoded([&](Buffer b) { return encodeAmsHeader(b, header); });
    // clang-format off
    EXPECT_THAT(bytes, ElementsAreArray({
        0xAC, 0x10, 0x11, 0x0A, 0x01, 0x01, 0x53, 0x03,  // target 172.16.17.10.1.1:851
        0xC0, 0xA8, 0x00, 0x05, 0x01, 0x01, 0x30, 0x75,  // source 192.168.0.5.1.1:30000
        0x09, 0x00, 0x05, 0x00, 0x0D, 0x0C, 0x0B, 0x0A,  // command, flags, data length
        0x44, 0x33, 0x22, 0x11, 0xBE, 0xBA, 0xFE, 0xCA,  // error code, invoke id
    }));
    // clang-format on
    auto back = decodeAmsHeader(bytes);
    ASSERT_TRUE(back);
    EXPECT_THAT(back->target.netId.b, ElementsAreArray(kPlcNetId.b));
    EXPECT_EQ(back->target.port, 851);
    EXPECT_THAT(back->source.netId.b, ElementsAreArray(kHostNetId.b));
    EXPECT_EQ(back->source.port, 30000);
    EXPECT_EQ(back->commandId, cmd::ReadWrite);
    EXPECT_EQ(back->stateFlags, flags::Reply);
    EXPECT_EQ(back->dataLength, 0x0A0B0C0Du);
    EXPECT_EQ(back->errorCode, 0x11223344u);
    EXPECT_EQ(back->invokeId, 0xCAFEBABEu);
    // The header takes 32 bytes: two addresses of 8, command and flags of 2 each, then data
    // length, error code and invoke id of 4 each. With 31 it must be refused.
    EXPECT_FALSE(decodeAmsHeader(Bytes(bytes).first(31)));
}

TEST(AmsRequests, EncodeByteExact) {
    // A read sends three 32-bit fields, group, offset and length, which makes 12 bytes of data.
    EXPECT_EQ(encoded([](Buffer b) {
                  return encodeReadRequest(b, kToPlc, {0xF005, 0x12345678, 4});
              }),
              concat(requestHeader(cmd::Read, 12),
                     {0x05, 0xF0, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0x04, 0x00, 0x00, 0x00}));

    const std::array<std::uint8_t, 1> one{0x01};
    // A write has the same 12-byte fixed part, with the length counting the data that follows: 12
    // + 1 = 13 bytes.
    EXPECT_EQ(encoded([&](Buffer b) {
                  return encodeWriteRequest(b, kToPlc, {0xF005, 7, one});
              }),
              concat(requestHeader(cmd::Write, 13), {0x05, 0xF0, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,
                                                     0x01, 0x00, 0x00, 0x00, 0x01}));

    // The name goes out without a terminating zero: its write length is 5, and the data is the
    // 16-byte fixed part plus 5, so 21 bytes.
    constexpr std::string_view name = "GVL.x";
    const Bytes nameBytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    EXPECT_EQ(encoded([&](Buffer b) {
                  return encodeReadWriteRequest(b, kToPlc, {0xF003, 0, 4, nameBytes});
              }),
              concat(requestHeader(cmd::ReadWrite, 21),
                     {0x03, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
                      0x00, 0x05, 0x00, 0x00, 0x00, 'G',  'V',  'L',  '.',  'x'}));

    // These two requests have no data, so the frame ends with the AMS header and its data length
    // is 0.
    EXPECT_EQ(encoded([](Buffer b) { return encodeReadStateRequest(b, kToPlc); }),
              requestHeader(cmd::ReadState, 0));
    EXPECT_EQ(encoded([](Buffer b) { return encodeReadDeviceInfoRequest(b, kToPlc); }),
              requestHeader(cmd::ReadDeviceInfo, 0));
}

TEST(AmsRequests, DecodeThroughThePacket) {
    const std::array<std::uint8_t, 3> payload{9, 8, 7};
    auto write = encoded([&](Buffer b) {
        return encodeWriteRequest(b, kToPlc, {0xF006, 0, payload});
    });
    // The packet's data points into `write`. Each request below therefore gets its own named
    // vector, which lives until the end of the test, even though `packet` itself is reused.
    auto packet = decodeAmsPacket(write);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->header.commandId, cmd::Write);
    EXPECT_EQ(packet->header.stateFlags, flags::Request);
    EXPECT_EQ(packet->header.invokeId, kToPlc.invokeId);
    auto request = decodeWriteRequest(packet->data);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->indexGroup, 0xF006u);
    EXPECT_EQ(request->indexOffset, 0u);
    EXPECT_THAT(request->data, ElementsAreArray(payload));

    auto readWrite = encoded([&](Buffer b) {
        return encodeReadWriteRequest(b, kToPlc, {0xF003, 1, 4, payload});
    });
    packet = decodeAmsPacket(readWrite);
    ASSERT_TRUE(packet);
    auto rw = decodeReadWriteRequest(packet->data);
    ASSERT_TRUE(rw);
    EXPECT_EQ(rw->indexGroup, 0xF003u);
    EXPECT_EQ(rw->indexOffset, 1u);
    EXPECT_EQ(rw->readLength, 4u);
    EXPECT_THAT(rw->writeData, ElementsAreArray(payload));

    auto read = encoded([](Buffer b) { return encodeReadRequest(b, kToPlc, {1, 2, 3}); });
    packet = decodeAmsPacket(read);
    ASSERT_TRUE(packet);
    auto r = decodeReadRequest(packet->data);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->indexGroup, 1u);
    EXPECT_EQ(r->indexOffset, 2u);
    EXPECT_EQ(r->length, 3u);

    // The route is built from the last packet decoded, the read: the addresses change places, so
    // the reply goes to port 30000 from port 851 under the same invoke id.
    const AmsRoute back = replyRoute(packet->header);
    EXPECT_EQ(back.target.port, kHost.port);
    EXPECT_EQ(back.source.port, kPlc.port);
    EXPECT_EQ(back.invokeId, kToPlc.invokeId);
}

TEST(AmsRequests, DataDecodersCheckEveryLengthField) {
    // Write: group, offset, length 3, then only 2 data bytes (or 4).
    const ByteVector write{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0xA, 0xB};
    EXPECT_FALSE(decodeWriteRequest(write));
    EXPECT_FALSE(decodeWriteRequest(concat(write, {0xC, 0xD})));
    // With the third byte in place the length field and the data agree, which shows that the
    // refusals above come from the length alone.
    EXPECT_TRUE(decodeWriteRequest(concat(write, {0xC})));
    // Eleven bytes do not even hold the 12-byte fixed part, so the length field cannot be read in
    // full.
    EXPECT_FALSE(decodeWriteRequest(Bytes(write).first(11)));
    // A write length of 0xFFFFFFFF must not be believed.
    EXPECT_FALSE(decodeWriteRequest(ByteVector{1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    // ReadWrite: write length 1 and no write data; too short for its fixed part.
    EXPECT_FALSE(
        decodeReadWriteRequest(ByteVector{3, 0xF0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0}));
    // These 12 bytes lack the write length, the fourth field of the 16-byte fixed part.
    EXPECT_FALSE(decodeReadWriteRequest(ByteVector{3, 0xF0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}));
    // Read: exactly 12 bytes.
    EXPECT_FALSE(decodeReadRequest(ByteVector(11, 0)));
    // A read request has no variable part, so an extra byte is as wrong as a missing one.
    EXPECT_FALSE(decodeReadRequest(ByteVector(13, 0)));
}

TEST(AmsPacket, RejectsFramesWhoseLengthsDisagree) {
    auto frame = encoded([](Buffer b) { return encodeReadRequest(b, kToPlc, {1, 2, 3}); });
    ASSERT_TRUE(decodeAmsPacket(frame));

    auto dataLengthTooBig = frame;
    // The AMS data length lies 20 bytes into the AMS header (8 + 8 + 2 + 2), behind the 6-byte TCP
    // header. It is raised from 12 to 13 while the TCP length stays right.
    dataLengthTooBig[6 + 20] = 13;
    EXPECT_FALSE(decodeAmsPacket(dataLengthTooBig));

    auto tcpLengthTooBig = frame;
    // Now the TCP length is wrong instead, 45 for the 32 + 12 = 44 bytes that follow, while the
    // AMS data length is untouched.
    tcpLengthTooBig[2] = static_cast<std::uint8_t>(tcpLengthTooBig[2] + 1);
    EXPECT_FALSE(decodeAmsPacket(tcpLengthTooBig));

    EXPECT_FALSE(decodeAmsPacket(Bytes(frame).first(frame.size() - 1)));
    // A router command is no AMS packet, and an AMS packet shorter than its header is none.
    EXPECT_FALSE(decodeAmsPacket(encoded([](Buffer b) { return encodeRouterNote(b, 0); })));
    // The TCP length is correct here, 4 for 4 bytes, so the refusal must come from the missing
    // 32-byte AMS header.
    ByteVector shortPacket{0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
    EXPECT_FALSE(decodeAmsPacket(shortPacket));
}

TEST(AmsResponses, EncodeByteExact) {
    // Header of a reply kPlc -> kHost, flags 0x0005.
    auto replyHeader = [](std::uint16_t command, std::uint32_t dataLength, std::uint32_t amsError) {
        // As in requestHeader, the lengths and the error fill a single byte, so the data must not
        // exceed 223 bytes nor the AMS error 255.
        const auto tcpLen = static_cast<std::uint8_t>(32 + dataLength);
        const auto cmdId = static_cast<std::uint8_t>(command);
        const auto amsLen = static_cast<std::uint8_t>(dataLength);
        const auto err = static_cast<std::uint8_t>(amsError);
        // clang-format off
        return ByteVector{
            0x00, 0x00, tcpLen, 0x00, 0x00, 0x00,               // AMS/TCP: reserved, length
            0xC0, 0xA8, 0x00, 0x05, 0x01, 0x01, 0x30, 0x75,     // target 192.168.0.5.1.1:30000
            0xAC, 0x10, 0x11, 0x0A, 0x01, 0x01, 0x53, 0x03,     // source 172.16.17.10.1.1:851
            cmdId, 0x00, 0x05, 0x00, amsLen, 0x00, 0x00, 0x00,  // command, flags, length
            err, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01,      // AMS error, invoke id
        };
        // clang-format on
    };
    const std::array<std::uint8_t, 4> handle{0x2A, 0x00, 0x00, 0x80};
    EXPECT_EQ(encoded([&](Buffer b) { return encodeReadWriteResponse(b, kToHost, 0, handle); }),
              concat(replyHeader(cmd::ReadWrite, 12, 0),
                     {0, 0, 0, 0, 4, 0, 0, 0, 0x2A, 0x00, 0x00, 0x80}));
    EXPECT_EQ(
        encoded([&](Buffer b) { return encodeReadResponse(b, kToHost, 0, handle); }),
        concat(replyHeader(cmd::Read, 12, 0), {0, 0, 0, 0, 4, 0, 0, 0, 0x2A, 0x00, 0x00, 0x80}));
    // The ADS result is part of the data and the header's error stays 0: 1808 is 0x0710, sent as
    // 10 07 00 00.
    EXPECT_EQ(encoded([](Buffer b) { return encodeWriteResponse(b, kToHost, 1808); }),
              concat(replyHeader(cmd::Write, 4, 0), {0x10, 0x07, 0x00, 0x00}));
    // The command is a parameter here, so a refusal can be sent for a command that has no response
    // encoder of its own.
    EXPECT_EQ(encoded([](Buffer b) { return encodeResultOnlyReply(b, kToHost, 7, 1793); }),
              concat(replyHeader(7, 4, 0), {0x01, 0x07, 0x00, 0x00}));
    EXPECT_EQ(encoded([](Buffer b) {
                  return encodeReadStateResponse(b, kToHost, {0, 5, 0x0102});
              }),
              concat(replyHeader(cmd::ReadState, 8, 0), {0, 0, 0, 0, 5, 0, 0x02, 0x01}));
    // The data takes 24 bytes: result 4, major 1, minor 1, build 2 and a name field of 16. Build
    // 4024 is 0x0FB8, sent as B8 0F, and the 9 characters of the name are filled up with 7 zeros.
    DeviceInfoResponse info{0, 3, 1, 4024, "Plc30 App"};
    EXPECT_EQ(encoded([&](Buffer b) { return encodeReadDeviceInfoResponse(b, kToHost, info); }),
              concat(replyHeader(cmd::ReadDeviceInfo, 24, 0),
                     {0,   0,   0,   0,   3,   1, 0xB8, 0x0F, 'P', 'l', 'c', '3',
                      '0', ' ', 'A', 'p', 'p', 0, 0,    0,    0,   0,   0,   0}));
    // An AMS error travels in the header and the frame has no data, unlike an ADS result, which is
    // the first field of the data.
    EXPECT_EQ(encoded([](Buffer b) { return encodeErrorReply(b, kToHost, cmd::ReadWrite, 6); }),
              replyHeader(cmd::ReadWrite, 0, 6));
}

TEST(AmsResponses, DecodeBackAndCheckSizes) {
    const std::array<std::uint8_t, 4> value{0x00, 0x00, 0x48, 0x41};
    const auto frame = encoded([&](Buffer b) { return encodeReadResponse(b, kToHost, 0, value); });
    auto packet = decodeAmsPacket(frame);  // points into `frame`
    ASSERT_TRUE(packet);
    auto read = decodeReadResponse(packet->data);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->result, 0u);
    EXPECT_THAT(read->data, ElementsAreArray(value));

    // Length field 5 with 4 data bytes, or 3; fewer than 8 bytes with result 0.
    EXPECT_FALSE(decodeReadResponse(ByteVector{0, 0, 0, 0, 5, 0, 0, 0, 1, 2, 3, 4}));
    EXPECT_FALSE(decodeReadResponse(ByteVector{0, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 4}));
    // A bare result is accepted for failures, but result 0 promises a length and data, so 4 bytes
    // are too few.
    EXPECT_FALSE(decodeReadWriteResponse(ByteVector{0, 0, 0, 0}));
    // Adding the 8 fixed bytes to this length in 32 bits would wrap round to 7, so the check must
    // not rest on such a sum.
    EXPECT_FALSE(decodeReadResponse(ByteVector{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    // A failure may come as the bare result.
    auto failed = decodeReadWriteResponse(ByteVector{0x10, 0x07, 0, 0});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->result, 1808u);
    EXPECT_TRUE(failed->data.empty());

    // The value returned is the result itself: 0x10 + 7 * 256 = 1808. The response is exactly 4
    // bytes, so 3 and 5 are refused below.
    EXPECT_EQ(decodeWriteResponse(ByteVector{0x10, 0x07, 0, 0}), 1808u);
    EXPECT_FALSE(decodeWriteResponse(ByteVector{0, 0, 0}));
    EXPECT_FALSE(decodeWriteResponse(ByteVector{0, 0, 0, 0, 0}));

    auto state = decodeReadStateResponse(ByteVector{0, 0, 0, 0, 5, 0, 2, 1});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->adsState, 5);
    EXPECT_EQ(state->deviceState, 0x0102);
    // Six bytes hold the result and the ADS state but not the device state.
    EXPECT_FALSE(decodeReadStateResponse(ByteVector{0, 0, 0, 0, 5, 0}));

    ByteVector infoData{0, 0, 0, 0, 3, 1, 0xB8, 0x0F};
    // The 8 bytes so far are filled up with a name of 16, using the whole field and leaving no
    // room for a terminating zero.
    infoData.resize(24, 'x');
    auto info = decodeReadDeviceInfoResponse(infoData);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->major, 3);
    EXPECT_EQ(info->minor, 1);
    EXPECT_EQ(info->build, 4024);
    // The length is given explicitly because a full name field has no terminator; reading it as a
    // C string would run past its end.
    EXPECT_EQ(std::string_view(info->name, 16), std::string_view("xxxxxxxxxxxxxxxx"));
    infoData.pop_back();
    EXPECT_FALSE(decodeReadDeviceInfoResponse(infoData));
}

TEST(Encoders, WriteNothingIntoABufferOneByteTooSmall) {
    const std::array<std::uint8_t, 5> data{1, 2, 3, 4, 5};
    // Each entry writes one kind of frame into whatever buffer it gets, so the loop below can run
    // it with different sizes. A new encoder needs an entry here to be covered; the index in the
    // trace is its position in this list.
    const std::function<std::size_t(Buffer)> encoders[] = {
        [](Buffer b) {
            return encodeTcpHeader(b, {0, 0});
        },
        [](Buffer b) { return encodePortConnectRequest(b, 0); },
        [](Buffer b) { return encodePortConnectReply(b, kHost); },
        [](Buffer b) { return encodePortCloseRequest(b, 1); },
        [](Buffer b) { return encodePortCloseReply(b); },
        [](Buffer b) { return encodeRouterNote(b, 0); },
        [](Buffer b) { return encodeGetLocalNetIdRequest(b); },
        [](Buffer b) { return encodeGetLocalNetIdReply(b, kPlcNetId); },
        [](Buffer b) { return encodeAmsHeader(b, AmsHeader{}); },
        [](Buffer b) {
            return encodeReadRequest(b, kToPlc, {1, 2, 3});
        },
        [&](Buffer b) {
            return encodeWriteRequest(b, kToPlc, {1, 2, data});
        },
        [&](Buffer b) {
            return encodeReadWriteRequest(b, kToPlc, {1, 2, 3, data});
        },
        [](Buffer b) { return encodeReadStateRequest(b, kToPlc); },
        [](Buffer b) { return encodeReadDeviceInfoRequest(b, kToPlc); },
        [&](Buffer b) { return encodeReadResponse(b, kToPlc, 0, data); },
        [](Buffer b) { return encodeWriteResponse(b, kToPlc, 0); },
        [](Buffer b) { return encodeResultOnlyReply(b, kToPlc, 7, 1793); },
        [&](Buffer b) { return encodeReadWriteResponse(b, kToPlc, 0, data); },
        [](Buffer b) { return encodeReadStateResponse(b, kToPlc, {}); },
        [](Buffer b) { return encodeReadDeviceInfoResponse(b, kToPlc, {}); },
        [](Buffer b) { return encodeErrorReply(b, kToPlc, cmd::Read, 6); },
        [](Buffer b) {
            return encodeAddNotificationRequest(b, kToPlc, {1, 2, 4, 4, 10, 20});
        },
        [](Buffer b) {
            return encodeAddNotificationResponse(b, kToHost, {0, 7});
        },
        [](Buffer b) { return encodeDeleteNotificationRequest(b, kToPlc, 7); },
        [&](Buffer b) {
            const NotificationSample sample{7, data};
            // The stamp holds a span over `sample`, and the encoder gets a span over the stamp, so
            // both are named locals that live until the call returns.
            const NotificationStamp stamp{1, std::span(&sample, 1)};
            return encodeNotificationFrame(b, kToHost, std::span(&stamp, 1));
        },
    };
    for (std::size_t i = 0; i < std::size(encoders); ++i) {
        SCOPED_TRACE(i);
        // The first run, into the generous buffer, finds out the frame's size, so no sizes have to
        // be kept in the table.
        const std::size_t size = encoded(encoders[i]).size();
        // This has to stop the test: with a size of 0, the size - 1 below would wrap to a huge
        // allocation.
        ASSERT_GT(size, 0u);
        // One byte more than the frame, but the encoder is handed just the first `size`. It must
        // accept a buffer that fits exactly, and the extra 0xEE reveals a write beyond it.
        ByteVector exact(size + 1, 0xEE);
        EXPECT_EQ(encoders[i](Buffer(exact).first(size)), size);
        EXPECT_EQ(exact.back(), 0xEE) << "wrote past the frame";
        ByteVector tooSmall(size - 1, 0xEE);
        // A buffer that is too small is reported by a count of 0, not by a shortened frame.
        EXPECT_EQ(encoders[i](tooSmall), 0u);
    }
}

// ---- Device notifications --------------------------------------------------------------------

TEST(Notifications, AddAndDeleteEncodeByteExactAndDecodeBack) {
    // A cycle of 100 ms and a delay of 250 ms go out in 100 ns units.
    const AddNotificationRequest add{0xF005, 0x2A, 4, mode::ServerOnChange, 2'500'000, 1'000'000};
    const ByteVector addFrame =
        encoded([&](Buffer b) { return encodeAddNotificationRequest(b, kToPlc, add); });
    // The data takes 40 bytes: group, offset, length, mode, maximum delay and cycle time of 4
    // bytes each, then 16 reserved zeros. The delay goes before the cycle: 250 ms are 2,500,000
    // units and 100 ms are 1,000,000.
    EXPECT_EQ(addFrame, concat(requestHeader(cmd::AddDeviceNotification, 40),
                               concat(concat(concat(test::le32(0xF005), test::le32(0x2A)),
                                             concat(test::le32(4), test::le32(4))),
                                      concat(concat(test::le32(2'500'000), test::le32(1'000'000)),
                                             ByteVector(16, 0)))));
    const auto addPacket = decodeAmsPacket(addFrame);
    ASSERT_TRUE(addPacket);
    const auto decodedAdd = decodeAddNotificationRequest(addPacket->data);
    ASSERT_TRUE(decodedAdd);
    // Delay and cycle have different values in this test, so a decoder that mixed up the two
    // neighbouring fields would fail here.
    EXPECT_EQ(decodedAdd->cycleTime, 1'000'000u);
    EXPECT_EQ(decodedAdd->maxDelay, 2'500'000u);
    EXPECT_EQ(decodedAdd->mode, mode::ServerOnChange);

    const ByteVector replyFrame = encoded([](Buffer b) {
        return encodeAddNotificationResponse(b, kToHost, {0, 0x1234});
    });
    const auto reply = decodeAmsPacket(replyFrame);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.stateFlags, flags::Reply);
    const auto handle = decodeAddNotificationResponse(reply->data);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->handle, 0x1234u);
    // A refusal may carry its result alone; a success must carry the handle.
    EXPECT_EQ(decodeAddNotificationResponse(test::le32(1811))->result, 1811u);
    // Result 0 without a handle would leave the caller with a notification that it could never
    // delete.
    EXPECT_FALSE(decodeAddNotificationResponse(test::le32(0)));

    const ByteVector del =
        encoded([](Buffer b) { return encodeDeleteNotificationRequest(b, kToPlc, 0x1234); });
    EXPECT_EQ(del, concat(requestHeader(cmd::DeleteDeviceNotification, 4), test::le32(0x1234)));
    EXPECT_EQ(decodeDeleteNotificationRequest(decodeAmsPacket(del)->data), 0x1234u);
    EXPECT_FALSE(decodeDeleteNotificationRequest(ByteVector{1, 2, 3}));
    const ByteVector delReplyFrame = encoded([](Buffer b) {
        return encodeResultOnlyReply(b, kToHost, cmd::DeleteDeviceNotification, 1812);
    });
    const auto delReply = decodeAmsPacket(delReplyFrame);
    ASSERT_TRUE(delReply);
    // The reply to a delete is a bare 4-byte result, the same layout as a write response, so that
    // decoder serves for both.
    EXPECT_EQ(decodeWriteResponse(delReply->data), 1812u);
}

// A stamp as the stream carries it: the FILETIME, then its samples (handle, size, bytes).
ByteVector stampBytes(std::uint64_t filetime,
                      const std::vector<std::pair<std::uint32_t, ByteVector>>& samples) {
    // The low half goes first, so the two 32-bit values together form one little-endian 64-bit
    // time.
    ByteVector out = concat(test::le32(static_cast<std::uint32_t>(filetime)),
                            test::le32(static_cast<std::uint32_t>(filetime >> 32)));
    out = concat(out, test::le32(static_cast<std::uint32_t>(samples.size())));
    for (const auto& [handle, value] : samples) {
        out = concat(out, concat(concat(test::le32(handle),
                                        test::le32(static_cast<std::uint32_t>(value.size()))),
                                 value));
    }
    return out;
}

// A stream: its length field (the bytes after it, unless `length` says otherwise), the count of
// stamps, and their bytes.
ByteVector streamBytes(std::uint32_t stamps, const ByteVector& body,
                       std::optional<std::uint32_t> length = std::nullopt) {
    // The length does not count its own 4 bytes, but it does count the 4 of the stamp count. A
    // body of 24 bytes gives 28 in a stream of 32. Passing `length` yields a false field on
    // otherwise good bytes.
    return concat(concat(test::le32(length.value_or(static_cast<std::uint32_t>(4 + body.size()))),
                         test::le32(stamps)),
                  body);
}

struct Sample {
    std::uint64_t filetime;
    std::uint32_t handle;
    ByteVector value;
    // Lets the samples seen be compared with the expected ones as whole vectors, time, handle and
    // bytes together.
    friend bool operator==(const Sample&, const Sample&) = default;
};

struct StreamCase {
    const char* name;
    ByteVector stream;
    // False means that the whole stream is refused, in which case `samples` stays empty even if
    // the first samples are intact.
    bool valid;
    std::vector<Sample> samples;  // what a valid stream delivers, in order
};

constexpr std::uint64_t kT1 = 0x01DB'1234'5678'9ABCULL;  // a FILETIME of 2024
constexpr std::uint64_t kT2 = kT1 + 100'000;             // 10 ms later

// The stamp takes 24 bytes: time 8, sample count 4, handle 4, size 4 and value 4. The false
// lengths and patched offsets below rest on this layout.
const ByteVector kOneSample = streamBytes(1, stampBytes(kT1, {{7, {1, 2, 3, 4}}}));
// The first stamp has 12 + 12 + 9 = 33 bytes and the second 24. With the stamp count the length
// field is 61, and the stream has 65 bytes in all.
const ByteVector kSeveral = streamBytes(2, concat(stampBytes(kT1, {{7, {1, 2, 3, 4}}, {8, {9}}}),
                                                  stampBytes(kT2, {{7, {5, 6, 7, 8}}})));

// Uses the two streams above, which are ready by then because objects in one source file are
// initialized from top to bottom. Most of the bad cases differ from a good stream in one field, so
// that each exercises its own check.
const StreamCase kStreamCases[] = {
    {"OneStampOneSample", kOneSample, true, {{kT1, 7, {1, 2, 3, 4}}}},
    {"SeveralStampsAndSamples",
     kSeveral,
     true,
     {{kT1, 7, {1, 2, 3, 4}}, {kT1, 8, {9}}, {kT2, 7, {5, 6, 7, 8}}}},
    {"NoStamps", streamBytes(0, {}), true, {}},
    {"EmptySample", streamBytes(1, stampBytes(kT1, {{7, {}}})), true, {{kT1, 7, {}}}},
    {"NoBytesAtAll", {}, false, {}},
    {"LengthFieldOneMore",
     streamBytes(1, stampBytes(kT1, {{7, {1, 2, 3, 4}}}), 4 + 24 + 1),
     false,
     {}},
    {"LengthFieldOneLess",
     streamBytes(1, stampBytes(kT1, {{7, {1, 2, 3, 4}}}), 4 + 24 - 1),
     false,
     {}},
    {"StampCountPastTheEnd", streamBytes(2, stampBytes(kT1, {{7, {1, 2, 3, 4}}})), false, {}},
    {"HugeStampCount", streamBytes(0xFFFFFFFF, {}), false, {}},
    {"SampleCountPastTheEnd",
     [] {
         ByteVector body = stampBytes(kT1, {{7, {1, 2, 3, 4}}});
         // The sample count follows the 8-byte time. It is patched before streamBytes computes the
         // length, so the length field stays right and the count alone is wrong.
         body[8] = 2;  // two samples, one there
         return streamBytes(1, body);
     }(),
     false,
     {}},
    {"SampleSizePastTheEnd",
     [] {
         ByteVector body = stampBytes(kT1, {{7, {1, 2, 3, 4}}});
         // The sample size follows the time (8), the sample count (4) and the handle (4), hence
         // offset 16.
         body[16] = 5;  // five bytes, four there
         return streamBytes(1, body);
     }(),
     false,
     {}},
    {"HugeSampleSize",
     [] {
         ByteVector body = stampBytes(kT1, {{7, {1, 2, 3, 4}}});
         // Fills all four bytes of the size. At 0xFFFFFFFF, adding it to an offset in 32 bits
         // would wrap round and seem to fit.
         for (int i = 16; i < 20; ++i) body[static_cast<std::size_t>(i)] = 0xFF;
         return streamBytes(1, body);
     }(),
     false,
     {}},
    {"TrailingBytesCoveredByTheLength",
     streamBytes(1, concat(stampBytes(kT1, {{7, {1, 2, 3, 4}}}), {0, 0})),
     false,
     {}},
};

// GoogleTest finds this function by argument-dependent lookup and prints the case's name in place
// of a dump of its bytes.
void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class NotificationStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(NotificationStream, IsCheckedWholeAndWalkedInOrder) {
    const StreamCase& c = GetParam();
    const auto info = checkNotificationStream(c.stream);
    // Ends the test on a mismatch, so `info` is known to hold a value when it is read below for a
    // valid stream.
    ASSERT_EQ(info.has_value(), c.valid);
    std::vector<Sample> seen;
    const bool walked = forEachNotificationSample(
        c.stream, [&](std::uint64_t filetime, const NotificationSample& sample) {
            // The bytes are copied because the sample's data is a view handed to the callback.
            seen.push_back(
                {filetime, sample.handle, ByteVector(sample.data.begin(), sample.data.end())});
        });
    EXPECT_EQ(walked, c.valid);
    EXPECT_EQ(seen, c.samples) << "nothing is delivered from a stream that fails the check";
    if (c.valid) {
        // The checker's count must equal the number of samples over all stamps: 3 for the case
        // with several, 0 for the one without stamps.
        EXPECT_EQ(info->samples, c.samples.size());
    }
}

// The case names become part of the test names, so they must be unique and consist of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, NotificationStream, ::testing::ValuesIn(kStreamCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(Notifications, TheEncoderWritesTheStreamTheCheckerReadsByteForByte) {
    // As a protocol analyzer showed it: one stamp of one 4-byte sample has the length 28.
    ASSERT_EQ(test::fromLe32(kOneSample), 28u);
    // The samples and stamps below are views over these arrays, so everything stays a named local
    // until the frame is encoded.
    const std::array<std::uint8_t, 4> first{1, 2, 3, 4};
    const std::array<std::uint8_t, 1> second{9};
    const std::array<std::uint8_t, 4> third{5, 6, 7, 8};
    const NotificationSample atT1[] = {{7, first}, {8, second}};
    const NotificationSample atT2[] = {{7, third}};
    const NotificationStamp stamps[] = {{kT1, atT1}, {kT2, atT2}};
    // The size includes the stream's own length field, 65 bytes here, where the field itself says
    // 61.
    EXPECT_EQ(notificationStreamSize(stamps), kSeveral.size());
    const ByteVector frame =
        encoded([&](Buffer b) { return encodeNotificationFrame(b, kToHost, stamps); });
    const auto packet = decodeAmsPacket(frame);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->header.commandId, cmd::DeviceNotification);
    EXPECT_EQ(packet->header.stateFlags, flags::Request) << "a notification is never answered";
    // The expected bytes come from the helpers above and not from the encoder, and the same stream
    // passes the checker as a case of its own, so both sides agree on one layout.
    EXPECT_THAT(packet->data, ElementsAreArray(kSeveral));
}

}  // namespace
}  // namespace tarsen::ads::frame
