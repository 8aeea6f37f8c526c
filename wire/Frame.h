// Encoding and decoding of ADS-over-TCP frames, shared by the router client and the virtual PLC.
//
// A frame is the 6-byte AMS/TCP header (u16 command, u32 payload length) and its payload. A
// command of 0 carries an AMS packet (32-byte AMS header + ADS data); other commands are the
// router's own (port connect, port close, router note, get local NetId). All integers are
// little-endian.
//
// How to use it:
//  - Every function is pure: no allocation, no I/O, no global state. Safe on any bytes.
//  - Encoders write one whole frame (AMS/TCP header included) into the caller's buffer and
//    return the number of bytes written, or 0 (writing nothing) when the buffer is too small.
//    Frame sizes are the k...Size constants and frameSizeForAmsData().
//  - Stream framing: measureFrame() looks at the bytes received so far and says whether a whole
//    frame is there and how long it is (or how long it will be, once the 6-byte header is in),
//    or that its length field is above the caller's limit: the stream can then no longer be
//    trusted and the connection should be dropped, without allocating that length.
//  - Frame decoders (router commands, decodeAmsPacket) take exactly one whole frame, as
//    measureFrame() delimits it, and check the command and every length field against the span.
//    They return std::nullopt (or false) for anything that does not fit.
//  - ADS data decoders (decodeReadRequest, decodeReadResponse, ...) take the `data` span of an
//    AmsPacket, i.e. the bytes after the AMS header, and check its size exactly. The spans they
//    return point into the caller's bytes: keep those alive while using them.
//
// A server loop, for example:
//     auto size = measureFrame(received, kMaxPayload);        // until status == Complete
//     auto frame = received.first(size.frameSize);
//     auto header = decodeTcpHeader(frame);                    // header->command says which
//     if (auto packet = decodeAmsPacket(frame)) {
//         if (packet->header.commandId == cmd::Read)
//             if (auto request = decodeReadRequest(packet->data)) { ... }
//         std::size_t n = encodeReadResponse(out, replyRoute(packet->header), result, value);
//     }
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ads/Ams.h"

namespace tarsen::ads::frame {

using Bytes = std::span<const std::uint8_t>;
using Buffer = std::span<std::uint8_t>;

inline constexpr std::size_t kTcpHeaderSize = 6;
inline constexpr std::size_t kAmsHeaderSize = 32;

// Commands of the AMS/TCP header.
namespace tcp {
inline constexpr std::uint16_t AmsPacket = 0x0000;
inline constexpr std::uint16_t PortClose = 0x0001;
inline constexpr std::uint16_t PortConnect = 0x1000;
inline constexpr std::uint16_t RouterNote = 0x1001;
inline constexpr std::uint16_t GetLocalNetId = 0x1002;
}  // namespace tcp

// ADS command ids of the AMS header.
namespace cmd {
inline constexpr std::uint16_t ReadDeviceInfo = 1;
inline constexpr std::uint16_t Read = 2;
inline constexpr std::uint16_t Write = 3;
inline constexpr std::uint16_t ReadState = 4;
inline constexpr std::uint16_t WriteControl = 5;
inline constexpr std::uint16_t AddDeviceNotification = 6;
inline constexpr std::uint16_t DeleteDeviceNotification = 7;
inline constexpr std::uint16_t DeviceNotification = 8;  // server to client, never answered
inline constexpr std::uint16_t ReadWrite = 9;
}  // namespace cmd

// State flags of the AMS header.
namespace flags {
inline constexpr std::uint16_t Response = 0x0001;
inline constexpr std::uint16_t AdsCommand = 0x0004;
inline constexpr std::uint16_t Request = AdsCommand;           // 0x0004
inline constexpr std::uint16_t Reply = AdsCommand | Response;  // 0x0005
}  // namespace flags

// ---- AMS/TCP header and stream framing ------------------------------------------------------

struct TcpHeader {
    std::uint16_t command;
    std::uint32_t length;  // payload bytes after the 6-byte header
};

std::size_t encodeTcpHeader(Buffer out, TcpHeader header) noexcept;
// Needs at least 6 bytes; reads only the first 6 and does not check the length against `in`.
std::optional<TcpHeader> decodeTcpHeader(Bytes in) noexcept;

enum class FrameStatus {
    Incomplete,  // more bytes are needed; frameSize is the total needed so far (at least 6)
    Complete,    // the first frameSize bytes of the prefix are one whole frame
    TooLong,     // the payload length is above the caller's limit: drop the stream
};

struct FrameSize {
    FrameStatus status;
    std::size_t frameSize;  // header + payload once the header is known, else kTcpHeaderSize
};

// Whether `prefix` (the bytes of a stream received so far) starts with a whole frame.
FrameSize measureFrame(Bytes prefix, std::uint32_t maxPayloadLength) noexcept;

// ---- Router commands (whole frames) ---------------------------------------------------------

inline constexpr std::size_t kPortConnectRequestSize = kTcpHeaderSize + 2;
inline constexpr std::size_t kPortConnectReplySize = kTcpHeaderSize + 8;
inline constexpr std::size_t kPortCloseRequestSize = kTcpHeaderSize + 2;
inline constexpr std::size_t kPortCloseReplySize = kTcpHeaderSize + 4;
inline constexpr std::size_t kRouterNoteSize = kTcpHeaderSize + 4;
inline constexpr std::size_t kGetLocalNetIdRequestSize = kTcpHeaderSize + 4;
inline constexpr std::size_t kGetLocalNetIdReplySize = kTcpHeaderSize + 6;

// Port connect: the client asks for an AMS port (0 = any); the router answers with the address
// it assigned (its NetId and the client's port).
std::size_t encodePortConnectRequest(Buffer out, std::uint16_t wantedPort) noexcept;
std::optional<std::uint16_t> decodePortConnectRequest(Bytes frame) noexcept;
std::size_t encodePortConnectReply(Buffer out, const AmsAddr& assigned) noexcept;
std::optional<AmsAddr> decodePortConnectReply(Bytes frame) noexcept;

// Port close: the client gives its AMS port back. The router's reply is a port close frame with
// any payload (this encoder sends a u32 0); the decoder accepts any payload.
std::size_t encodePortCloseRequest(Buffer out, std::uint16_t port) noexcept;
std::optional<std::uint16_t> decodePortCloseRequest(Bytes frame) noexcept;
std::size_t encodePortCloseReply(Buffer out) noexcept;
bool decodePortCloseReply(Bytes frame) noexcept;

// Router note: unsolicited, router to client, u32 router state. Clients ignore it.
std::size_t encodeRouterNote(Buffer out, std::uint32_t routerState) noexcept;
std::optional<std::uint32_t> decodeRouterNote(Bytes frame) noexcept;

// Get local NetId: a 4-byte request (zero when we send it, any content accepted); the reply is
// the router's NetId.
std::size_t encodeGetLocalNetIdRequest(Buffer out) noexcept;
bool decodeGetLocalNetIdRequest(Bytes frame) noexcept;
std::size_t encodeGetLocalNetIdReply(Buffer out, const AmsNetId& netId) noexcept;
std::optional<AmsNetId> decodeGetLocalNetIdReply(Bytes frame) noexcept;

// ---- AMS header and AMS packets -------------------------------------------------------------

struct AmsHeader {
    AmsAddr target;
    AmsAddr source;
    std::uint16_t commandId;
    std::uint16_t stateFlags;
    std::uint32_t dataLength;  // ADS data bytes after the AMS header
    std::uint32_t errorCode;   // AMS (router level) error, 0 = none
    std::uint32_t invokeId;
};

// Writes/reads exactly the 32 header bytes (no AMS/TCP header); the decoder needs >= 32 bytes
// and does not check dataLength.
std::size_t encodeAmsHeader(Buffer out, const AmsHeader& header) noexcept;
std::optional<AmsHeader> decodeAmsHeader(Bytes in) noexcept;

// An AMS packet of one whole frame: its header and its ADS data (pointing into the frame).
struct AmsPacket {
    AmsHeader header;
    Bytes data;
};

// Checks: command 0, the AMS/TCP length equals the rest of the span, at least 32 bytes, and
// 32 + dataLength equals the AMS/TCP length.
std::optional<AmsPacket> decodeAmsPacket(Bytes frame) noexcept;

// Who a packet goes to and from, and its invoke id. A reply uses replyRoute(request header):
// target and source swapped, the same invoke id.
struct AmsRoute {
    AmsAddr target;
    AmsAddr source;
    std::uint32_t invokeId;
};

AmsRoute replyRoute(const AmsHeader& request) noexcept;

// Frame size of an AMS packet with `dataLength` bytes of ADS data.
constexpr std::size_t frameSizeForAmsData(std::size_t dataLength) noexcept {
    return kTcpHeaderSize + kAmsHeaderSize + dataLength;
}

// ---- ADS requests ---------------------------------------------------------------------------
// Encoders write a whole frame with state flags 0x0004 and AMS error 0.

struct ReadRequest {
    std::uint32_t indexGroup;
    std::uint32_t indexOffset;
    std::uint32_t length;
};

struct WriteRequest {
    std::uint32_t indexGroup;
    std::uint32_t indexOffset;
    Bytes data;
};

struct ReadWriteRequest {
    std::uint32_t indexGroup;
    std::uint32_t indexOffset;
    std::uint32_t readLength;
    Bytes writeData;
};

inline constexpr std::size_t kReadRequestDataSize = 12;
inline constexpr std::size_t kWriteRequestDataSize = 12;      // + the data
inline constexpr std::size_t kReadWriteRequestDataSize = 16;  // + the write data

std::size_t encodeReadRequest(Buffer out, const AmsRoute& route,
                              const ReadRequest& request) noexcept;
std::size_t encodeWriteRequest(Buffer out, const AmsRoute& route,
                               const WriteRequest& request) noexcept;
std::size_t encodeReadWriteRequest(Buffer out, const AmsRoute& route,
                                   const ReadWriteRequest& request) noexcept;
std::size_t encodeReadStateRequest(Buffer out, const AmsRoute& route) noexcept;
std::size_t encodeReadDeviceInfoRequest(Buffer out, const AmsRoute& route) noexcept;

// Decoders of the ADS data of a request (ReadState and ReadDeviceInfo requests carry none).
std::optional<ReadRequest> decodeReadRequest(Bytes data) noexcept;
std::optional<WriteRequest> decodeWriteRequest(Bytes data) noexcept;
std::optional<ReadWriteRequest> decodeReadWriteRequest(Bytes data) noexcept;

// ---- ADS responses --------------------------------------------------------------------------
// Encoders write a whole frame with state flags 0x0005 and AMS error 0, except
// encodeErrorReply, which sets the AMS error code and carries no ADS data.
//
// Decoders check sizes exactly. A reply of only the 4-byte result is accepted when that result
// is not 0 (some servers send no more on failure); the other fields are then 0 / empty.

struct ReadResponse {  // Read and ReadWrite
    std::uint32_t result;
    Bytes data;
};

struct ReadStateResponse {
    std::uint32_t result;
    std::uint16_t adsState;
    std::uint16_t deviceState;
};

struct DeviceInfoResponse {
    std::uint32_t result;
    std::uint8_t major;
    std::uint8_t minor;
    std::uint16_t build;
    char name[16];  // as sent, not necessarily NUL-terminated
};

inline constexpr std::size_t kReadResponseDataSize = 8;  // + the data
inline constexpr std::size_t kWriteResponseDataSize = 4;
inline constexpr std::size_t kReadStateResponseDataSize = 8;
inline constexpr std::size_t kDeviceInfoResponseDataSize = 24;

std::size_t encodeReadResponse(Buffer out, const AmsRoute& route, std::uint32_t result,
                               Bytes data) noexcept;
std::size_t encodeWriteResponse(Buffer out, const AmsRoute& route, std::uint32_t result) noexcept;
std::size_t encodeReadWriteResponse(Buffer out, const AmsRoute& route, std::uint32_t result,
                                    Bytes data) noexcept;
std::size_t encodeReadStateResponse(Buffer out, const AmsRoute& route,
                                    const ReadStateResponse& response) noexcept;
std::size_t encodeReadDeviceInfoResponse(Buffer out, const AmsRoute& route,
                                         const DeviceInfoResponse& response) noexcept;
// A reply whose ADS data is only the 4-byte result, for any command (a Write's reply, or a
// refusal of a command the server does not serve).
std::size_t encodeResultOnlyReply(Buffer out, const AmsRoute& route, std::uint16_t commandId,
                                  std::uint32_t result) noexcept;
// A router's answer to a request it cannot deliver: AMS error code set, no ADS data.
std::size_t encodeErrorReply(Buffer out, const AmsRoute& route, std::uint16_t commandId,
                             std::uint32_t amsErrorCode) noexcept;

std::optional<ReadResponse> decodeReadResponse(Bytes data) noexcept;
std::optional<std::uint32_t> decodeWriteResponse(Bytes data) noexcept;
std::optional<ReadResponse> decodeReadWriteResponse(Bytes data) noexcept;
std::optional<ReadStateResponse> decodeReadStateResponse(Bytes data) noexcept;
std::optional<DeviceInfoResponse> decodeReadDeviceInfoResponse(Bytes data) noexcept;

// ---- Device notifications -------------------------------------------------------------------
// Add (command 6) and delete (command 7) are request and reply like the others; the server's
// notifications (command 8) are requests (state flags 0x0004) that are never answered.

// How a server sends a notification.
namespace mode {
inline constexpr std::uint32_t None = 0;
inline constexpr std::uint32_t ServerCycle = 3;     // every cycle time
inline constexpr std::uint32_t ServerOnChange = 4;  // checked every cycle time, sent on change
}  // namespace mode

// Max delay and cycle time are in 100 ns units on the wire.
struct AddNotificationRequest {
    std::uint32_t indexGroup;
    std::uint32_t indexOffset;
    std::uint32_t length;
    std::uint32_t mode;
    std::uint32_t maxDelay;   // 100 ns units
    std::uint32_t cycleTime;  // 100 ns units
};

struct AddNotificationResponse {
    std::uint32_t result;
    std::uint32_t handle;  // the server's notification handle; 0 on failure
};

inline constexpr std::size_t kAddNotificationRequestDataSize = 40;  // 24 + 16 reserved bytes
inline constexpr std::size_t kAddNotificationResponseDataSize = 8;
inline constexpr std::size_t kDeleteNotificationRequestDataSize = 4;

std::size_t encodeAddNotificationRequest(Buffer out, const AmsRoute& route,
                                         const AddNotificationRequest& request) noexcept;
// Ignores the 16 reserved bytes, whatever they hold.
std::optional<AddNotificationRequest> decodeAddNotificationRequest(Bytes data) noexcept;
std::size_t encodeAddNotificationResponse(Buffer out, const AmsRoute& route,
                                          const AddNotificationResponse& response) noexcept;
// A reply of only a non-zero result is accepted; the handle is then 0.
std::optional<AddNotificationResponse> decodeAddNotificationResponse(Bytes data) noexcept;

// Delete: the request carries the handle; the reply only the result (encodeResultOnlyReply with
// cmd::DeleteDeviceNotification, decodeWriteResponse).
std::size_t encodeDeleteNotificationRequest(Buffer out, const AmsRoute& route,
                                            std::uint32_t handle) noexcept;
std::optional<std::uint32_t> decodeDeleteNotificationRequest(Bytes data) noexcept;

// The notification stream, the ADS data of command 8:
//   u32 length (the bytes after this field), u32 number of stamps,
//   per stamp: u64 time stamp (FILETIME: 100 ns units since 1601-01-01 UTC), u32 samples,
//   per sample: u32 notification handle, u32 size n, n bytes of the value.
struct NotificationSample {
    std::uint32_t handle;
    Bytes data;
};

struct NotificationStamp {
    std::uint64_t filetime;
    std::span<const NotificationSample> samples;
};

inline constexpr std::size_t kNotificationStreamHeaderSize = 8;
inline constexpr std::size_t kNotificationStampHeaderSize = 12;
inline constexpr std::size_t kNotificationSampleHeaderSize = 8;

// The ADS data size of a stream of these stamps, or 0 when it would not fit a u32 length.
std::size_t notificationStreamSize(std::span<const NotificationStamp> stamps) noexcept;
// A whole notification frame (state flags 0x0004, never answered) carrying `stamps`.
std::size_t encodeNotificationFrame(Buffer out, const AmsRoute& route,
                                    std::span<const NotificationStamp> stamps) noexcept;

// What a checked stream holds.
struct NotificationStreamInfo {
    std::uint32_t stamps;
    std::uint32_t samples;  // over all stamps
};

// Checks a whole stream (the `data` of an AmsPacket of command 8): the length field equals the
// rest of the data, every stamp and sample lies inside it, and nothing is left over. Nothing is
// delivered from a stream that fails the check.
std::optional<NotificationStreamInfo> checkNotificationStream(Bytes data) noexcept;

// Walks a stream that checkNotificationStream() accepted, calling
// visit(std::uint64_t filetime, const NotificationSample&) for each sample in order. Returns
// false, visiting nothing, for a stream that fails the check.
template <typename Visit>
bool forEachNotificationSample(Bytes data, Visit&& visit) {
    const auto info = checkNotificationStream(data);
    if (!info) return false;
    const auto u32 = [&](std::size_t at) {
        return std::uint32_t{data[at]} | (std::uint32_t{data[at + 1]} << 8) |
               (std::uint32_t{data[at + 2]} << 16) | (std::uint32_t{data[at + 3]} << 24);
    };
    std::size_t at = kNotificationStreamHeaderSize;
    for (std::uint32_t s = 0; s < info->stamps; ++s) {
        const std::uint64_t filetime = u32(at) | (std::uint64_t{u32(at + 4)} << 32);
        const std::uint32_t samples = u32(at + 8);
        at += kNotificationStampHeaderSize;
        for (std::uint32_t i = 0; i < samples; ++i) {
            const std::uint32_t handle = u32(at);
            const std::uint32_t size = u32(at + 4);
            at += kNotificationSampleHeaderSize;
            visit(filetime, NotificationSample{handle, data.subspan(at, size)});
            at += size;
        }
    }
    return true;
}

}  // namespace tarsen::ads::frame
