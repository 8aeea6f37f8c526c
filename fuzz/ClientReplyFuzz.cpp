// Fuzz target: the router client's judgement of one reply frame, for each kind of request.
//
// Input: byte 0 picks the request (0 Read, 1 Write, 2 ReadWrite, 3 port connect, 4 ReadState,
// 5 ReadDeviceInfo, 6 AddDeviceNotification, 7 DeleteDeviceNotification, 8 a notification
// frame, 9 a ReadWrite that may be answered short, as symbol information by name), byte 1 is the
// read length asked for, bytes 2-5 the invoke id (little-endian), the rest is the reply frame.
// Checks that the verdict is one the client may give: success only with exactly the bytes asked
// for (at most those, for 9; or the fixed size of the reply), lying inside the frame; a code
// from the wire only as the frame carried it; none of the client's own codes (0x740 and up) but
// InvalidResponse. A notification frame is never taken for a reply; its samples, when the stream
// passes the check, lie inside it and are queued and delivered as they came (byte 1 picks the
// handles registered and the queue's size).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "ads/Status.h"
#include "ads/detail/NotificationQueue.h"
#include "ads/detail/ReplyCheck.h"
#include "fuzz/Check.h"
#include "wire/Frame.h"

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

// The bytes a successful reply gives the client: what a Read or ReadWrite asked for, else what
// follows the result of the command's fixed reply.
std::size_t dataOnSuccess(std::uint16_t commandId, std::uint32_t readLength) {
    switch (commandId) {
        case frame::cmd::Read:
        case frame::cmd::ReadWrite:
            return readLength;
        case frame::cmd::ReadState:
            return frame::kReadStateResponseDataSize - 4;
        case frame::cmd::ReadDeviceInfo:
            return frame::kDeviceInfoResponseDataSize - 4;
        case frame::cmd::AddDeviceNotification:
            return frame::kAddNotificationResponseDataSize - 4;
        default:
            return 0;
    }
}

void checkRequestReply(std::uint16_t commandId, std::uint32_t readLength, std::uint32_t invokeId,
                       frame::Bytes reply, bool upToReadLength = false) {
    const ExpectedReply expected{commandId, invokeId, readLength, upToReadLength};
    const ReplyVerdict verdict = checkReply(reply, expected);

    // What the client copies out: into a buffer of exactly the length it expects.
    const std::size_t expectedData = dataOnSuccess(commandId, readLength);
    std::vector<std::uint8_t> readBuffer(expectedData);
    if (verdict.status == status::NoError) {
        FUZZ_CHECK(upToReadLength ? verdict.data.size() <= expectedData
                                  : verdict.data.size() == expectedData);
        FUZZ_CHECK(reply.size() <= longestFittingReply(expected));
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

struct Delivered {
    std::uint32_t handle;
    std::uint64_t filetime;
    std::vector<std::uint8_t> value;
};

void checkNotification(std::uint8_t setup, std::uint32_t invokeId, frame::Bytes notification) {
    // Whatever its invoke id, a notification answers no request.
    if (notification.size() >= frame::kTcpHeaderSize + frame::kAmsHeaderSize &&
        frame::decodeTcpHeader(notification)->command == frame::tcp::AmsPacket) {
        const auto header = frame::decodeAmsHeader(notification.subspan(frame::kTcpHeaderSize));
        if (header->commandId == frame::cmd::DeviceNotification &&
            (header->stateFlags & frame::flags::Response) == 0) {
            FUZZ_CHECK(matchReply(notification, invokeId) == ReplyMatch::Other);
        }
    }
    const auto packet = frame::decodeAmsPacket(notification);
    if (!packet) return;
    const auto info = frame::checkNotificationStream(packet->data);
    std::vector<Delivered> walked;
    std::size_t bytes = 0;
    const bool ok = frame::forEachNotificationSample(
        packet->data, [&](std::uint64_t filetime, const frame::NotificationSample& sample) {
            FUZZ_CHECK(inside(sample.data, packet->data));
            bytes += frame::kNotificationSampleHeaderSize + sample.data.size();
            walked.push_back({sample.handle, filetime, {sample.data.begin(), sample.data.end()}});
        });
    FUZZ_CHECK(ok == info.has_value());
    if (!ok) {
        FUZZ_CHECK(walked.empty());
        return;
    }
    FUZZ_CHECK(walked.size() == info->samples);
    FUZZ_CHECK(frame::kNotificationStreamHeaderSize +
                   std::size_t{info->stamps} * frame::kNotificationStampHeaderSize + bytes ==
               packet->data.size());

    // Through a small queue: handles 0-3 registered as `setup` says, 8 bytes each; what comes
    // out of it is what went in, per handle in order, less what it counts as dropped.
    NotificationQueue queue(16 + (setup >> 4) * 8, 1 + ((setup >> 2) & 3));
    int sink = 0;
    for (std::uint32_t handle = 0; handle < 4; ++handle) {
        if ((setup >> handle) & 1) queue.add(handle, {nullptr, &sink}, 8);
    }
    std::vector<Delivered> expected;
    std::vector<Delivered> delivered;
    std::size_t tooLong = 0;
    const auto drain = [&] {
        while (auto item = queue.next()) {
            FUZZ_CHECK(item->sink.context == &sink);
            delivered.push_back({item->notification.handle,
                                 item->notification.filetime,
                                 {item->notification.data.begin(), item->notification.data.end()}});
            queue.pop();
        }
    };
    for (std::size_t i = 0; i < walked.size(); ++i) {
        const Delivered& sample = walked[i];
        const bool kept = queue.push(sample.handle, sample.filetime, sample.value);
        FUZZ_CHECK(kept == (sample.handle < 4 && ((setup >> sample.handle) & 1)));
        if (kept && sample.value.size() <= 8) expected.push_back(sample);
        if (kept && sample.value.size() > 8) ++tooLong;
        if (i % 3 == 2) drain();  // a sink that keeps up now and then
    }
    drain();
    FUZZ_CHECK(delivered.size() + queue.dropped() == expected.size() + tooLong);
    // Each delivered sample is one that went in, in its handle's order.
    for (std::uint32_t handle = 0; handle < 4; ++handle) {
        std::size_t at = 0;
        for (const Delivered& d : delivered) {
            if (d.handle != handle) continue;
            while (at < expected.size() &&
                   (expected[at].handle != handle || expected[at].value != d.value ||
                    expected[at].filetime != d.filetime)) {
                ++at;
            }
            FUZZ_CHECK(at < expected.size());
            ++at;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    const frame::Bytes input(data, size);
    const frame::Bytes reply = input.subspan(6);
    const std::uint32_t readLength = input[1];
    const std::uint32_t invokeId = le32(input, 2);
    switch (input[0] % 10) {
        case 0:
            checkRequestReply(frame::cmd::Read, readLength, invokeId, reply);
            break;
        case 1:
            checkRequestReply(frame::cmd::Write, 0, invokeId, reply);
            break;
        case 2:
            checkRequestReply(frame::cmd::ReadWrite, readLength, invokeId, reply);
            break;
        case 3:
            checkPortConnect(reply);
            break;
        case 4:
            checkRequestReply(frame::cmd::ReadState, 0, invokeId, reply);
            break;
        case 5:
            checkRequestReply(frame::cmd::ReadDeviceInfo, 0, invokeId, reply);
            break;
        case 6:
            checkRequestReply(frame::cmd::AddDeviceNotification, 0, invokeId, reply);
            break;
        case 7:
            checkRequestReply(frame::cmd::DeleteDeviceNotification, 0, invokeId, reply);
            break;
        case 9:
            checkRequestReply(frame::cmd::ReadWrite, readLength, invokeId, reply, true);
            break;
        default:
            checkNotification(input[1], invokeId, reply);
            break;
    }
    return 0;
}
