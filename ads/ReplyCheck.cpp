#include "ads/ReplyCheck.h"

#include "ads/Status.h"

namespace tarsen::ads {

namespace {

constexpr ReplyVerdict invalid() noexcept {
    return {status::InvalidResponse, {}};
}

// A code the reply carries. The codes of this client's own range say that our side of the link
// failed; a peer that sends one is not to be believed, and the caller must not mistake it for a
// time-out or a socket error of its own.
constexpr ReplyVerdict refusal(std::uint32_t code) noexcept {
    const auto value = static_cast<std::int32_t>(code);
    return originOf(value) == StatusOrigin::Client ? invalid() : ReplyVerdict{value, {}};
}

// Read and ReadWrite answers: the result, then exactly the bytes asked for.
ReplyVerdict checkDataReply(std::optional<frame::ReadResponse> response,
                            std::uint32_t readLength) noexcept {
    if (!response) return invalid();
    if (response->result != 0) return refusal(response->result);
    if (response->data.size() != readLength) return invalid();
    return {status::NoError, response->data};
}

}  // namespace

std::size_t longestFittingReply(const ExpectedReply& expected) noexcept {
    const std::size_t data = expected.commandId == frame::cmd::Write
                                 ? frame::kWriteResponseDataSize
                                 : frame::kReadResponseDataSize + std::size_t{expected.readLength};
    return frame::frameSizeForAmsData(data);
}

ReplyMatch matchReply(frame::Bytes head, std::uint32_t invokeId) noexcept {
    auto tcpHeader = frame::decodeTcpHeader(head);
    if (!tcpHeader || tcpHeader->command != frame::tcp::AmsPacket) return ReplyMatch::Other;
    auto amsHeader = frame::decodeAmsHeader(head.subspan(frame::kTcpHeaderSize));
    if (amsHeader && amsHeader->invokeId != invokeId) return ReplyMatch::Other;
    return ReplyMatch::Ours;
}

ReplyVerdict checkReply(frame::Bytes whole, const ExpectedReply& expected) noexcept {
    // Judged by its size first, so that a reply too long to fit is turned down the same way
    // whether or not the client could hold all of it.
    if (whole.size() > longestFittingReply(expected)) return invalid();
    auto packet = frame::decodeAmsPacket(whole);
    if (!packet || packet->header.invokeId != expected.invokeId ||
        packet->header.commandId != expected.commandId ||
        (packet->header.stateFlags & frame::flags::Response) == 0) {
        return invalid();
    }
    if (packet->header.errorCode != 0) return refusal(packet->header.errorCode);
    switch (expected.commandId) {
        case frame::cmd::Read:
            return checkDataReply(frame::decodeReadResponse(packet->data), expected.readLength);
        case frame::cmd::ReadWrite:
            return checkDataReply(frame::decodeReadWriteResponse(packet->data),
                                  expected.readLength);
        case frame::cmd::Write:
            if (auto result = frame::decodeWriteResponse(packet->data)) {
                return *result == 0 ? ReplyVerdict{status::NoError, {}} : refusal(*result);
            }
            return invalid();
        default:
            return invalid();
    }
}

std::optional<AmsAddr> checkPortConnectReply(frame::Bytes whole) noexcept {
    auto addr = frame::decodePortConnectReply(whole);
    if (!addr || addr->port == 0) return std::nullopt;
    return addr;
}

}  // namespace tarsen::ads
