#include "wire/Frame.h"

#include <cstring>
#include <limits>

#include "wire/ByteOrder.h"

namespace tarsen::ads::frame {

namespace {

using byteorder::get16;
using byteorder::get32;
using byteorder::put16;
using byteorder::put32;

void putNetId(Buffer out, std::size_t at, const AmsNetId& id) noexcept {
    std::memcpy(out.data() + at, id.b, sizeof id.b);
}

AmsNetId getNetId(Bytes in, std::size_t at) noexcept {
    AmsNetId id{};
    std::memcpy(id.b, in.data() + at, sizeof id.b);
    return id;
}

void putAddr(Buffer out, std::size_t at, const AmsAddr& addr) noexcept {
    putNetId(out, at, addr.netId);
    put16(out, at + 6, addr.port);
}

AmsAddr getAddr(Bytes in, std::size_t at) noexcept {
    return AmsAddr{getNetId(in, at), get16(in, at + 6)};
}

void putBytes(Buffer out, std::size_t at, Bytes data) noexcept {
    if (!data.empty()) std::memcpy(out.data() + at, data.data(), data.size());
}

// The payload of a whole frame with the given command, or nullopt when the frame is not one.
std::optional<Bytes> routerPayload(Bytes frame, std::uint16_t command) noexcept {
    auto header = decodeTcpHeader(frame);
    if (!header || header->command != command) return std::nullopt;
    if (header->length != frame.size() - kTcpHeaderSize) return std::nullopt;
    return frame.subspan(kTcpHeaderSize);
}

// Writes a router command frame with a payload of `payloadSize` bytes; the caller fills the
// payload. Returns the frame size or 0.
std::size_t routerFrame(Buffer out, std::uint16_t command, std::size_t payloadSize) noexcept {
    const std::size_t size = kTcpHeaderSize + payloadSize;
    if (out.size() < size) return 0;
    encodeTcpHeader(out, TcpHeader{command, static_cast<std::uint32_t>(payloadSize)});
    return size;
}

// Writes the AMS/TCP and AMS headers of a packet with `dataLength` bytes of ADS data; the
// caller writes the data at kTcpHeaderSize + kAmsHeaderSize. Returns the frame size or 0.
std::size_t amsFrame(Buffer out, const AmsRoute& route, std::uint16_t commandId,
                     std::uint16_t stateFlags, std::uint32_t errorCode,
                     std::size_t dataLength) noexcept {
    constexpr std::size_t kMaxData = std::numeric_limits<std::uint32_t>::max() - kAmsHeaderSize;
    if (dataLength > kMaxData) return 0;
    const std::size_t size = frameSizeForAmsData(dataLength);
    if (out.size() < size) return 0;
    const auto data32 = static_cast<std::uint32_t>(dataLength);
    encodeTcpHeader(out,
                    TcpHeader{tcp::AmsPacket, static_cast<std::uint32_t>(kAmsHeaderSize) + data32});
    encodeAmsHeader(out.subspan(kTcpHeaderSize),
                    AmsHeader{route.target, route.source, commandId, stateFlags, data32, errorCode,
                              route.invokeId});
    return size;
}

constexpr std::size_t kAdsDataOffset = kTcpHeaderSize + kAmsHeaderSize;  // where ADS data starts

// A reply that carries only a non-zero result, accepted in place of the full layout.
bool isResultOnly(Bytes data) noexcept {
    return data.size() == 4 && get32(data, 0) != 0;
}

}  // namespace

// ---- AMS/TCP header and stream framing ------------------------------------------------------

std::size_t encodeTcpHeader(Buffer out, TcpHeader header) noexcept {
    if (out.size() < kTcpHeaderSize) return 0;
    put16(out, 0, header.command);
    put32(out, 2, header.length);
    return kTcpHeaderSize;
}

std::optional<TcpHeader> decodeTcpHeader(Bytes in) noexcept {
    if (in.size() < kTcpHeaderSize) return std::nullopt;
    return TcpHeader{get16(in, 0), get32(in, 2)};
}

FrameSize measureFrame(Bytes prefix, std::uint32_t maxPayloadLength) noexcept {
    auto header = decodeTcpHeader(prefix);
    if (!header) return {FrameStatus::Incomplete, kTcpHeaderSize};
    if (header->length > maxPayloadLength) return {FrameStatus::TooLong, 0};
    const std::size_t size = kTcpHeaderSize + std::size_t{header->length};
    return {prefix.size() >= size ? FrameStatus::Complete : FrameStatus::Incomplete, size};
}

// ---- Router commands ------------------------------------------------------------------------

std::size_t encodePortConnectRequest(Buffer out, std::uint16_t wantedPort) noexcept {
    const std::size_t n = routerFrame(out, tcp::PortConnect, 2);
    if (n) put16(out, kTcpHeaderSize, wantedPort);
    return n;
}

std::optional<std::uint16_t> decodePortConnectRequest(Bytes frame) noexcept {
    auto payload = routerPayload(frame, tcp::PortConnect);
    if (!payload || payload->size() != 2) return std::nullopt;
    return get16(*payload, 0);
}

std::size_t encodePortConnectReply(Buffer out, const AmsAddr& assigned) noexcept {
    const std::size_t n = routerFrame(out, tcp::PortConnect, 8);
    if (n) putAddr(out, kTcpHeaderSize, assigned);
    return n;
}

std::optional<AmsAddr> decodePortConnectReply(Bytes frame) noexcept {
    auto payload = routerPayload(frame, tcp::PortConnect);
    if (!payload || payload->size() != 8) return std::nullopt;
    return getAddr(*payload, 0);
}

std::size_t encodePortCloseRequest(Buffer out, std::uint16_t port) noexcept {
    const std::size_t n = routerFrame(out, tcp::PortClose, 2);
    if (n) put16(out, kTcpHeaderSize, port);
    return n;
}

std::optional<std::uint16_t> decodePortCloseRequest(Bytes frame) noexcept {
    auto payload = routerPayload(frame, tcp::PortClose);
    if (!payload || payload->size() != 2) return std::nullopt;
    return get16(*payload, 0);
}

std::size_t encodePortCloseReply(Buffer out) noexcept {
    const std::size_t n = routerFrame(out, tcp::PortClose, 4);
    if (n) put32(out, kTcpHeaderSize, 0);
    return n;
}

bool decodePortCloseReply(Bytes frame) noexcept {
    return routerPayload(frame, tcp::PortClose).has_value();
}

std::size_t encodeRouterNote(Buffer out, std::uint32_t routerState) noexcept {
    const std::size_t n = routerFrame(out, tcp::RouterNote, 4);
    if (n) put32(out, kTcpHeaderSize, routerState);
    return n;
}

std::optional<std::uint32_t> decodeRouterNote(Bytes frame) noexcept {
    auto payload = routerPayload(frame, tcp::RouterNote);
    if (!payload || payload->size() != 4) return std::nullopt;
    return get32(*payload, 0);
}

std::size_t encodeGetLocalNetIdRequest(Buffer out) noexcept {
    const std::size_t n = routerFrame(out, tcp::GetLocalNetId, 4);
    if (n) put32(out, kTcpHeaderSize, 0);
    return n;
}

bool decodeGetLocalNetIdRequest(Bytes frame) noexcept {
    auto payload = routerPayload(frame, tcp::GetLocalNetId);
    return payload && payload->size() == 4;
}

std::size_t encodeGetLocalNetIdReply(Buffer out, const AmsNetId& netId) noexcept {
    const std::size_t n = routerFrame(out, tcp::GetLocalNetId, 6);
    if (n) putNetId(out, kTcpHeaderSize, netId);
    return n;
}

std::optional<AmsNetId> decodeGetLocalNetIdReply(Bytes frame) noexcept {
    auto payload = routerPayload(frame, tcp::GetLocalNetId);
    if (!payload || payload->size() != 6) return std::nullopt;
    return getNetId(*payload, 0);
}

// ---- AMS header and packets -----------------------------------------------------------------

std::size_t encodeAmsHeader(Buffer out, const AmsHeader& h) noexcept {
    if (out.size() < kAmsHeaderSize) return 0;
    putAddr(out, 0, h.target);
    putAddr(out, 8, h.source);
    put16(out, 16, h.commandId);
    put16(out, 18, h.stateFlags);
    put32(out, 20, h.dataLength);
    put32(out, 24, h.errorCode);
    put32(out, 28, h.invokeId);
    return kAmsHeaderSize;
}

std::optional<AmsHeader> decodeAmsHeader(Bytes in) noexcept {
    if (in.size() < kAmsHeaderSize) return std::nullopt;
    return AmsHeader{getAddr(in, 0), getAddr(in, 8), get16(in, 16), get16(in, 18),
                     get32(in, 20),  get32(in, 24),  get32(in, 28)};
}

std::optional<AmsPacket> decodeAmsPacket(Bytes frame) noexcept {
    auto payload = routerPayload(frame, tcp::AmsPacket);
    if (!payload) return std::nullopt;
    auto header = decodeAmsHeader(*payload);
    if (!header) return std::nullopt;
    Bytes data = payload->subspan(kAmsHeaderSize);
    if (header->dataLength != data.size()) return std::nullopt;
    return AmsPacket{*header, data};
}

AmsRoute replyRoute(const AmsHeader& request) noexcept {
    return AmsRoute{request.source, request.target, request.invokeId};
}

// ---- ADS requests ---------------------------------------------------------------------------

std::size_t encodeReadRequest(Buffer out, const AmsRoute& route,
                              const ReadRequest& request) noexcept {
    const std::size_t n = amsFrame(out, route, cmd::Read, flags::Request, 0, kReadRequestDataSize);
    if (n) {
        put32(out, kAdsDataOffset, request.indexGroup);
        put32(out, kAdsDataOffset + 4, request.indexOffset);
        put32(out, kAdsDataOffset + 8, request.length);
    }
    return n;
}

std::size_t encodeWriteRequest(Buffer out, const AmsRoute& route,
                               const WriteRequest& request) noexcept {
    if (request.data.size() > std::numeric_limits<std::uint32_t>::max()) return 0;
    const std::size_t n = amsFrame(out, route, cmd::Write, flags::Request, 0,
                                   kWriteRequestDataSize + request.data.size());
    if (n) {
        put32(out, kAdsDataOffset, request.indexGroup);
        put32(out, kAdsDataOffset + 4, request.indexOffset);
        put32(out, kAdsDataOffset + 8, static_cast<std::uint32_t>(request.data.size()));
        putBytes(out, kAdsDataOffset + 12, request.data);
    }
    return n;
}

std::size_t encodeReadWriteRequest(Buffer out, const AmsRoute& route,
                                   const ReadWriteRequest& request) noexcept {
    if (request.writeData.size() > std::numeric_limits<std::uint32_t>::max()) return 0;
    const std::size_t n = amsFrame(out, route, cmd::ReadWrite, flags::Request, 0,
                                   kReadWriteRequestDataSize + request.writeData.size());
    if (n) {
        put32(out, kAdsDataOffset, request.indexGroup);
        put32(out, kAdsDataOffset + 4, request.indexOffset);
        put32(out, kAdsDataOffset + 8, request.readLength);
        put32(out, kAdsDataOffset + 12, static_cast<std::uint32_t>(request.writeData.size()));
        putBytes(out, kAdsDataOffset + 16, request.writeData);
    }
    return n;
}

std::size_t encodeReadStateRequest(Buffer out, const AmsRoute& route) noexcept {
    return amsFrame(out, route, cmd::ReadState, flags::Request, 0, 0);
}

std::size_t encodeReadDeviceInfoRequest(Buffer out, const AmsRoute& route) noexcept {
    return amsFrame(out, route, cmd::ReadDeviceInfo, flags::Request, 0, 0);
}

std::optional<ReadRequest> decodeReadRequest(Bytes data) noexcept {
    if (data.size() != kReadRequestDataSize) return std::nullopt;
    return ReadRequest{get32(data, 0), get32(data, 4), get32(data, 8)};
}

std::optional<WriteRequest> decodeWriteRequest(Bytes data) noexcept {
    if (data.size() < kWriteRequestDataSize) return std::nullopt;
    const std::uint32_t length = get32(data, 8);
    if (length != data.size() - kWriteRequestDataSize) return std::nullopt;
    return WriteRequest{get32(data, 0), get32(data, 4), data.subspan(kWriteRequestDataSize)};
}

std::optional<ReadWriteRequest> decodeReadWriteRequest(Bytes data) noexcept {
    if (data.size() < kReadWriteRequestDataSize) return std::nullopt;
    const std::uint32_t writeLength = get32(data, 12);
    if (writeLength != data.size() - kReadWriteRequestDataSize) return std::nullopt;
    return ReadWriteRequest{get32(data, 0), get32(data, 4), get32(data, 8),
                            data.subspan(kReadWriteRequestDataSize)};
}

// ---- ADS responses --------------------------------------------------------------------------

namespace {

std::size_t encodeDataResponse(Buffer out, const AmsRoute& route, std::uint16_t commandId,
                               std::uint32_t result, Bytes data) noexcept {
    if (data.size() > std::numeric_limits<std::uint32_t>::max()) return 0;
    const std::size_t n =
        amsFrame(out, route, commandId, flags::Reply, 0, kReadResponseDataSize + data.size());
    if (n) {
        put32(out, kAdsDataOffset, result);
        put32(out, kAdsDataOffset + 4, static_cast<std::uint32_t>(data.size()));
        putBytes(out, kAdsDataOffset + 8, data);
    }
    return n;
}

std::optional<ReadResponse> decodeDataResponse(Bytes data) noexcept {
    if (isResultOnly(data)) return ReadResponse{get32(data, 0), {}};
    if (data.size() < kReadResponseDataSize) return std::nullopt;
    const std::uint32_t length = get32(data, 4);
    if (length != data.size() - kReadResponseDataSize) return std::nullopt;
    return ReadResponse{get32(data, 0), data.subspan(kReadResponseDataSize)};
}

}  // namespace

std::size_t encodeReadResponse(Buffer out, const AmsRoute& route, std::uint32_t result,
                               Bytes data) noexcept {
    return encodeDataResponse(out, route, cmd::Read, result, data);
}

std::size_t encodeWriteResponse(Buffer out, const AmsRoute& route, std::uint32_t result) noexcept {
    return encodeResultOnlyReply(out, route, cmd::Write, result);
}

std::size_t encodeReadWriteResponse(Buffer out, const AmsRoute& route, std::uint32_t result,
                                    Bytes data) noexcept {
    return encodeDataResponse(out, route, cmd::ReadWrite, result, data);
}

std::size_t encodeReadStateResponse(Buffer out, const AmsRoute& route,
                                    const ReadStateResponse& response) noexcept {
    const std::size_t n =
        amsFrame(out, route, cmd::ReadState, flags::Reply, 0, kReadStateResponseDataSize);
    if (n) {
        put32(out, kAdsDataOffset, response.result);
        put16(out, kAdsDataOffset + 4, response.adsState);
        put16(out, kAdsDataOffset + 6, response.deviceState);
    }
    return n;
}

std::size_t encodeReadDeviceInfoResponse(Buffer out, const AmsRoute& route,
                                         const DeviceInfoResponse& response) noexcept {
    const std::size_t n =
        amsFrame(out, route, cmd::ReadDeviceInfo, flags::Reply, 0, kDeviceInfoResponseDataSize);
    if (n) {
        put32(out, kAdsDataOffset, response.result);
        out[kAdsDataOffset + 4] = response.major;
        out[kAdsDataOffset + 5] = response.minor;
        put16(out, kAdsDataOffset + 6, response.build);
        std::memcpy(out.data() + kAdsDataOffset + 8, response.name, sizeof response.name);
    }
    return n;
}

std::size_t encodeResultOnlyReply(Buffer out, const AmsRoute& route, std::uint16_t commandId,
                                  std::uint32_t result) noexcept {
    const std::size_t n = amsFrame(out, route, commandId, flags::Reply, 0, kWriteResponseDataSize);
    if (n) put32(out, kAdsDataOffset, result);
    return n;
}

std::size_t encodeErrorReply(Buffer out, const AmsRoute& route, std::uint16_t commandId,
                             std::uint32_t amsErrorCode) noexcept {
    return amsFrame(out, route, commandId, flags::Reply, amsErrorCode, 0);
}

std::optional<ReadResponse> decodeReadResponse(Bytes data) noexcept {
    return decodeDataResponse(data);
}

std::optional<std::uint32_t> decodeWriteResponse(Bytes data) noexcept {
    if (data.size() != kWriteResponseDataSize) return std::nullopt;
    return get32(data, 0);
}

std::optional<ReadResponse> decodeReadWriteResponse(Bytes data) noexcept {
    return decodeDataResponse(data);
}

std::optional<ReadStateResponse> decodeReadStateResponse(Bytes data) noexcept {
    if (isResultOnly(data)) return ReadStateResponse{get32(data, 0), 0, 0};
    if (data.size() != kReadStateResponseDataSize) return std::nullopt;
    return ReadStateResponse{get32(data, 0), get16(data, 4), get16(data, 6)};
}

std::optional<DeviceInfoResponse> decodeReadDeviceInfoResponse(Bytes data) noexcept {
    DeviceInfoResponse response{};
    if (isResultOnly(data)) {
        response.result = get32(data, 0);
        return response;
    }
    if (data.size() != kDeviceInfoResponseDataSize) return std::nullopt;
    response.result = get32(data, 0);
    response.major = data[4];
    response.minor = data[5];
    response.build = get16(data, 6);
    std::memcpy(response.name, data.data() + 8, sizeof response.name);
    return response;
}

// ---- Device notifications -------------------------------------------------------------------

std::size_t encodeAddNotificationRequest(Buffer out, const AmsRoute& route,
                                         const AddNotificationRequest& request) noexcept {
    const std::size_t n = amsFrame(out, route, cmd::AddDeviceNotification, flags::Request, 0,
                                   kAddNotificationRequestDataSize);
    if (n) {
        put32(out, kAdsDataOffset, request.indexGroup);
        put32(out, kAdsDataOffset + 4, request.indexOffset);
        put32(out, kAdsDataOffset + 8, request.length);
        put32(out, kAdsDataOffset + 12, request.mode);
        put32(out, kAdsDataOffset + 16, request.maxDelay);
        put32(out, kAdsDataOffset + 20, request.cycleTime);
        std::memset(out.data() + kAdsDataOffset + 24, 0, kAddNotificationRequestDataSize - 24);
    }
    return n;
}

std::optional<AddNotificationRequest> decodeAddNotificationRequest(Bytes data) noexcept {
    if (data.size() != kAddNotificationRequestDataSize) return std::nullopt;
    return AddNotificationRequest{get32(data, 0),  get32(data, 4),  get32(data, 8),
                                  get32(data, 12), get32(data, 16), get32(data, 20)};
}

std::size_t encodeAddNotificationResponse(Buffer out, const AmsRoute& route,
                                          const AddNotificationResponse& response) noexcept {
    const std::size_t n = amsFrame(out, route, cmd::AddDeviceNotification, flags::Reply, 0,
                                   kAddNotificationResponseDataSize);
    if (n) {
        put32(out, kAdsDataOffset, response.result);
        put32(out, kAdsDataOffset + 4, response.handle);
    }
    return n;
}

std::optional<AddNotificationResponse> decodeAddNotificationResponse(Bytes data) noexcept {
    if (isResultOnly(data)) return AddNotificationResponse{get32(data, 0), 0};
    if (data.size() != kAddNotificationResponseDataSize) return std::nullopt;
    return AddNotificationResponse{get32(data, 0), get32(data, 4)};
}

std::size_t encodeDeleteNotificationRequest(Buffer out, const AmsRoute& route,
                                            std::uint32_t handle) noexcept {
    const std::size_t n = amsFrame(out, route, cmd::DeleteDeviceNotification, flags::Request, 0,
                                   kDeleteNotificationRequestDataSize);
    if (n) put32(out, kAdsDataOffset, handle);
    return n;
}

std::optional<std::uint32_t> decodeDeleteNotificationRequest(Bytes data) noexcept {
    if (data.size() != kDeleteNotificationRequestDataSize) return std::nullopt;
    return get32(data, 0);
}

std::size_t notificationStreamSize(std::span<const NotificationStamp> stamps) noexcept {
    constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max() - kAmsHeaderSize;
    std::size_t size = kNotificationStreamHeaderSize;
    for (const NotificationStamp& stamp : stamps) {
        size += kNotificationStampHeaderSize;
        for (const NotificationSample& sample : stamp.samples) {
            if (sample.data.size() > kLimit) return 0;
            size += kNotificationSampleHeaderSize + sample.data.size();
            if (size > kLimit) return 0;
        }
        if (size > kLimit) return 0;
    }
    return size;
}

std::size_t encodeNotificationFrame(Buffer out, const AmsRoute& route,
                                    std::span<const NotificationStamp> stamps) noexcept {
    const std::size_t streamSize = notificationStreamSize(stamps);
    if (streamSize == 0 || stamps.size() > std::numeric_limits<std::uint32_t>::max()) return 0;
    const std::size_t n =
        amsFrame(out, route, cmd::DeviceNotification, flags::Request, 0, streamSize);
    if (n == 0) return 0;
    put32(out, kAdsDataOffset, static_cast<std::uint32_t>(streamSize - 4));
    put32(out, kAdsDataOffset + 4, static_cast<std::uint32_t>(stamps.size()));
    std::size_t at = kAdsDataOffset + kNotificationStreamHeaderSize;
    for (const NotificationStamp& stamp : stamps) {
        put32(out, at, static_cast<std::uint32_t>(stamp.filetime));
        put32(out, at + 4, static_cast<std::uint32_t>(stamp.filetime >> 32));
        put32(out, at + 8, static_cast<std::uint32_t>(stamp.samples.size()));
        at += kNotificationStampHeaderSize;
        for (const NotificationSample& sample : stamp.samples) {
            put32(out, at, sample.handle);
            put32(out, at + 4, static_cast<std::uint32_t>(sample.data.size()));
            putBytes(out, at + kNotificationSampleHeaderSize, sample.data);
            at += kNotificationSampleHeaderSize + sample.data.size();
        }
    }
    return n;
}

std::optional<NotificationStreamInfo> checkNotificationStream(Bytes data) noexcept {
    if (data.size() < kNotificationStreamHeaderSize) return std::nullopt;
    if (get32(data, 0) != data.size() - 4) return std::nullopt;
    const std::uint32_t stamps = get32(data, 4);
    std::size_t at = kNotificationStreamHeaderSize;
    std::uint32_t samples = 0;
    // Every count is checked against the bytes left before it is trusted, so that a count or a
    // size from the wire can never walk past the end.
    for (std::uint32_t s = 0; s < stamps; ++s) {
        if (data.size() - at < kNotificationStampHeaderSize) return std::nullopt;
        const std::uint32_t count = get32(data, at + 8);
        at += kNotificationStampHeaderSize;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (data.size() - at < kNotificationSampleHeaderSize) return std::nullopt;
            const std::uint32_t size = get32(data, at + 4);
            at += kNotificationSampleHeaderSize;
            if (data.size() - at < size) return std::nullopt;
            at += size;
            ++samples;
        }
    }
    if (at != data.size()) return std::nullopt;
    return NotificationStreamInfo{stamps, samples};
}

}  // namespace tarsen::ads::frame
