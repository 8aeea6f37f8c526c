// Fuzz target: the router client's judgement of one reply frame, for each kind of request.
//
// Input: byte 0 picks the request (0 Read, 1 Write, 2 ReadWrite, 3 port connect), byte 1 is the
// read length asked for, bytes 2-5 the invoke id (little-endian), the rest is the reply frame.
// Checks that the verdict is one the client may give: success only with exactly the bytes asked
// for, lying inside the frame; a code from the wire only as the frame carried it; none of the
// client's own codes (0x740 and up) but InvalidResponse.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "ads/Frame.h"
#include "ads/ReplyCheck.h"
#include "ads/Status.h"
#include "fuzz/Check.h"

namespace {

using namespace tarsen::ads;

std::uint32_t le32(frame::Bytes in, std::size_t at) {
    return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8 |
           static_cast<std::uint32_t>(in[at + 2]) << 16 |
           static_cast<std::uint32_t>(in[at + 3]) << 24;
}

bool inside(frame::Bytes part, frame::Bytes whole) {
    if (part.empty()) return true;
    const std::less_equal<const std::uint8_t*> notAfter;
    return notAfter(whole.data(), part.data()) &&
           notAfter(part.data() + part.size(), whole.data() + whole.size());
}

// The codes a frame carries where a reply puts them: the AMS error and the ADS result.
bool carriedBy(frame::Bytes reply, std::int32_t code) {
    constexpr std::size_t kErrorAt = frame::kTcpHeaderSize + 24;
    constexpr std::size_t kResultAt = frame::kTcpHeaderSize + frame::kAmsHeaderSize;
    const auto wire = static_cast<std::uint32_t>(code);
    return (reply.size() >= kErrorAt + 4 && le32(reply, kErrorAt) == wire) ||
           (reply.size() >= kResultAt + 4 && le32(reply, kResultAt) == wire);
}

void checkPortConnect(frame::Bytes reply) {
    const auto addr = checkPortConnectReply(reply);
    if (!addr) return;
    FUZZ_CHECK(reply.size() == frame::kPortConnectReplySize);
    FUZZ_CHECK(reply[0] == 0x00 && reply[1] == 0x10);
    FUZZ_CHECK(addr->port != 0);
    FUZZ_CHECK(std::memcmp(addr->netId.b, reply.data() + frame::kTcpHeaderSize, 6) == 0);
}

void checkRequestReply(std::uint16_t commandId, std::uint32_t readLength, std::uint32_t invokeId,
                       frame::Bytes reply) {
    const ExpectedReply expected{commandId, invokeId, readLength};
    const ReplyVerdict verdict = checkReply(reply, expected);

    // What the client copies out: into a buffer of exactly the length asked for.
    std::vector<std::uint8_t> readBuffer(readLength);
    if (verdict.status == status::NoError) {
        FUZZ_CHECK(verdict.data.size() == readLength);
        FUZZ_CHECK(inside(verdict.data, reply));
        FUZZ_CHECK(matchReply(reply, invokeId) == ReplyMatch::Ours);
        if (!verdict.data.empty()) {
            std::memcpy(readBuffer.data(), verdict.data.data(), verdict.data.size());
        }
    } else {
        FUZZ_CHECK(verdict.data.empty());
    }
    if (verdict.status != status::NoError && verdict.status != status::InvalidResponse) {
        FUZZ_CHECK(carriedBy(reply, verdict.status));
        // The client's own codes say that our side failed; the wire never carries them.
        FUZZ_CHECK(originOf(verdict.status) != StatusOrigin::Client);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    const frame::Bytes input(data, size);
    const frame::Bytes reply = input.subspan(6);
    const std::uint32_t readLength = input[1];
    const std::uint32_t invokeId = le32(input, 2);
    switch (input[0] % 4) {
        case 0:
            checkRequestReply(frame::cmd::Read, readLength, invokeId, reply);
            break;
        case 1:
            checkRequestReply(frame::cmd::Write, 0, invokeId, reply);
            break;
        case 2:
            checkRequestReply(frame::cmd::ReadWrite, readLength, invokeId, reply);
            break;
        default:
            checkPortConnect(reply);
            break;
    }
    return 0;
}
