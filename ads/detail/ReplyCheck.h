// Judging the router's answer to one request of the router client: pure functions over the bytes
// of whole frames, so that the checks can be tested and fuzzed without a socket.
//
// The client reads frames off its stream (see measureFrame in wire/Frame.h). For each one it
// asks matchReply() whether the frame answers the request in flight; frames that do not (router
// notes, late replies to requests that timed out) are skipped. The frame that does is judged by
// checkReply(), which decides the status code of the call and where the data to copy out lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ads/Ams.h"
#include "wire/Frame.h"

namespace tarsen::ads {

enum class ReplyMatch {
    Ours,   // an answer to the request with this invoke id, or an AMS packet too short to tell
    Other,  // a router frame, an AMS packet with another invoke id, or a device notification
            // (whose invoke id is the server's own): not the answer
};

// `head` is a whole frame or, for a frame larger than the client's buffer, at least its first
// kTcpHeaderSize + kAmsHeaderSize bytes. With `to`, an AMS packet addressed to another NetId or
// port is Other too (a client that names its own source, with no router to sort replies).
ReplyMatch matchReply(frame::Bytes head, std::uint32_t invokeId,
                      const AmsAddr* to = nullptr) noexcept;

// What a request expects of its answer.
struct ExpectedReply {
    std::uint16_t commandId;  // a frame::cmd the client sends (not DeviceNotification)
    std::uint32_t invokeId;
    std::uint32_t readLength;  // data bytes a Read or ReadWrite asked for; 0 for the others
    // A Read or ReadWrite whose answer may hold fewer bytes than readLength (never more): symbol
    // information by name answers with the length of the entry it describes.
    bool upToReadLength = false;
};

struct ReplyVerdict {
    // 0; an error code that the router (AMS error) or the device (result) sent; or
    // InvalidResponse when the frame does not fit the request.
    std::int32_t status;
    // With status 0: the data to copy into the caller's buffer, inside `frame`: exactly
    // readLength bytes for Read and ReadWrite (at most readLength with upToReadLength); for
    // ReadState, ReadDeviceInfo and AddDeviceNotification what follows the result (4, 20 and 4
    // bytes: the two states, the version and name, the notification handle); empty for Write and
    // DeleteDeviceNotification. Otherwise empty.
    frame::Bytes data;
    // With InvalidResponse: what did not fit, in a few words (a static text).
    const char* problem = nullptr;
};

// The size of the longest frame that can answer `expected`: a Read or ReadWrite reply with all
// the bytes asked for, the fixed size of the other replies. The client's receive buffer holds at
// least this much; a longer frame is InvalidResponse.
std::size_t longestFittingReply(const ExpectedReply& expected) noexcept;

// The verdict on a frame longer than longestFittingReply(): InvalidResponse, the same whether
// the client holds the whole frame (checkReply) or only its headers.
ReplyVerdict tooLongReply() noexcept;

// Judges a whole frame (as measureFrame delimits it) as the answer to `expected`. A code in the
// range of this client's own codes (0x740 and up, see ads/Status.h) never comes from the wire: a
// reply that carries one as its result or AMS error is InvalidResponse.
ReplyVerdict checkReply(frame::Bytes frame, const ExpectedReply& expected) noexcept;

// The address a port-connect reply assigns, or nothing when the frame is not a port-connect
// reply of the right size or assigns port 0.
std::optional<AmsAddr> checkPortConnectReply(frame::Bytes frame) noexcept;

}  // namespace tarsen::ads
