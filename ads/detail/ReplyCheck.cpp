#include "ads/detail/ReplyCheck.h"

#include <cstring>

#include "ads/Status.h"

namespace tarsen::ads {

namespace {

constexpr ReplyVerdict invalid(const char* problem) noexcept {
    return {status::InvalidResponse, {}, problem};
}

// A code the reply carries. The codes of this client's own range say that our side of the link
// failed; a peer that sends one is not to be believed, and the caller must not mistake it for a
// time-out or a socket error of its own.
constexpr ReplyVerdict refusal(std::uint32_t code) noexcept {
    const auto value = static_cast<std::int32_t>(code);
    return originOf(value) == StatusOrigin::Client
               ? invalid("a code of this client's own range, which no peer sends")
               : ReplyVerdict{value, {}};
}

// Read and ReadWrite answers: the result, then exactly the bytes asked for (or, where the request
// allows it, no more than those).
ReplyVerdict checkDataReply(std::optional<frame::ReadResponse> response,
                            const ExpectedReply& expected) noexcept {
    if (!response) return invalid("ADS data whose length field disagrees with the frame");
    if (response->result != 0) return refusal(response->result);
    if (expected.upToReadLength) {
        if (response->data.size() > expected.readLength) return invalid("more data than asked for");
    } else if (response->data.size() != expected.readLength) {
        return invalid("another data length than asked for");
    }
    return {status::NoError, response->data};
}

// A reply of a fixed layout whose decoder accepted it: its result, then `rest` bytes that the
// caller decodes (the bytes after the result).
ReplyVerdict checkFixedReply(bool decoded, frame::Bytes data, std::size_t rest) noexcept {
    if (!decoded) return invalid("an answer of another size than its command's");
    const std::uint32_t result = std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                                 std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24;
    if (result != 0) return refusal(result);
    return {status::NoError, data.subspan(4, rest)};
}

}  // namespace

std::size_t longestFittingReply(const ExpectedReply& expected) noexcept {
    std::size_t data = frame::kWriteResponseDataSize;
    switch (expected.commandId) {
        case frame::cmd::Read:
        case frame::cmd::ReadWrite:
            data = frame::kReadResponseDataSize + std::size_t{expected.readLength};
            break;
        case frame::cmd::ReadState:
            data = frame::kReadStateResponseDataSize;
            break;
        case frame::cmd::ReadDeviceInfo:
            data = frame::kDeviceInfoResponseDataSize;
            break;
        case frame::cmd::AddDeviceNotification:
            data = frame::kAddNotificationResponseDataSize;
            break;
        default:
            break;
    }
    return frame::frameSizeForAmsData(data);
}

ReplyVerdict tooLongReply() noexcept {
    return invalid("longer than any answer to the request");
}

ReplyMatch matchReply(frame::Bytes head, std::uint32_t invokeId, const AmsAddr* to) noexcept {
    auto tcpHeader = frame::decodeTcpHeader(head);
    if (!tcpHeader || tcpHeader->command != frame::tcp::AmsPacket) return ReplyMatch::Other;
    auto amsHeader = frame::decodeAmsHeader(head.subspan(frame::kTcpHeaderSize));
    if (!amsHeader) return ReplyMatch::Ours;
    if (amsHeader->invokeId != invokeId) return ReplyMatch::Other;
    if (amsHeader->commandId == frame::cmd::DeviceNotification &&
        (amsHeader->stateFlags & frame::flags::Response) == 0) {
        return ReplyMatch::Other;
    }
    if (to != nullptr && (std::memcmp(amsHeader->target.netId.b, to->netId.b, 6) != 0 ||
                          amsHeader->target.port != to->port)) {
        return ReplyMatch::Other;
    }
    return ReplyMatch::Ours;
}

ReplyVerdict checkReply(frame::Bytes whole, const ExpectedReply& expected) noexcept {
    // Judged by its size first, so that a reply too long to fit is turned down the same way
    // whether or not the client could hold all of it.
    if (whole.size() > longestFittingReply(expected)) return tooLongReply();
    auto packet = frame::decodeAmsPacket(whole);
    if (!packet) return invalid("an AMS length that disagrees with the frame");
    if (packet->header.invokeId != expected.invokeId) return invalid("another invoke id");
    if (packet->header.commandId != expected.commandId) {
        return invalid("the answer to another command");
    }
    if ((packet->header.stateFlags & frame::flags::Response) == 0) {
        return invalid("no response flag");
    }
    if (packet->header.errorCode != 0) return refusal(packet->header.errorCode);
    switch (expected.commandId) {
        case frame::cmd::Read:
            return checkDataReply(frame::decodeReadResponse(packet->data), expected);
        case frame::cmd::ReadWrite:
            return checkDataReply(frame::decodeReadWriteResponse(packet->data), expected);
        case frame::cmd::Write:
            if (auto result = frame::decodeWriteResponse(packet->data)) {
                return *result == 0 ? ReplyVerdict{status::NoError, {}} : refusal(*result);
            }
            return invalid("a write answer that is not a 4-byte result");
        case frame::cmd::DeleteDeviceNotification:
            return checkFixedReply(frame::decodeWriteResponse(packet->data).has_value(),
                                   packet->data, 0);
        case frame::cmd::ReadState:
            return checkFixedReply(frame::decodeReadStateResponse(packet->data).has_value(),
                                   packet->data, frame::kReadStateResponseDataSize - 4);
        case frame::cmd::ReadDeviceInfo:
            return checkFixedReply(frame::decodeReadDeviceInfoResponse(packet->data).has_value(),
                                   packet->data, frame::kDeviceInfoResponseDataSize - 4);
        case frame::cmd::AddDeviceNotification: {
            const auto added = frame::decodeAddNotificationResponse(packet->data);
            if (added && added->result == 0 && added->handle == 0) {
                return invalid("notification handle 0, which no server gives");
            }
            return checkFixedReply(added.has_value(), packet->data,
                                   frame::kAddNotificationResponseDataSize - 4);
        }
        default:
            return invalid("a command this client does not send");
    }
}

std::optional<AmsAddr> checkPortConnectReply(frame::Bytes whole) noexcept {
    auto addr = frame::decodePortConnectReply(whole);
    if (!addr || addr->port == 0) return std::nullopt;
    return addr;
}

}  // namespace tarsen::ads
