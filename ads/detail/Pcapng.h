// The blocks of a capture file (pcapng) and the IPv4 and TCP headers of its packets: pure
// encoders into a caller's buffer. Blocks are little-endian (the section header's byte-order
// magic says so); the IPv4 and TCP headers are in network order, with their checksums.
// Each encoder returns the bytes written, or 0 when `out` is too small (nothing is written then).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarsen::ads::pcapng {

using Ipv4Address = std::array<std::uint8_t, 4>;

// The link type of raw IPv4 packets (LINKTYPE_RAW): no link-layer header before the IP header.
inline constexpr std::uint16_t kLinkTypeRaw = 101;
// Timestamps in nanoseconds (if_tsresol 9: 10^-9 s).
inline constexpr std::uint8_t kTimeResolutionExponent = 9;

inline constexpr std::size_t kIpv4HeaderSize = 20;
inline constexpr std::size_t kTcpHeaderSize = 20;
// An Enhanced Packet Block without its packet: the block's head and its trailing length.
inline constexpr std::size_t kPacketBlockOverhead = 32;

namespace tcpflag {
inline constexpr std::uint8_t Fin = 0x01;
inline constexpr std::uint8_t Syn = 0x02;
inline constexpr std::uint8_t Push = 0x08;
inline constexpr std::uint8_t Ack = 0x10;
}  // namespace tcpflag

// What the IPv4 and TCP headers of one segment from `source` to `target` say; its payload goes
// beside it. Trivially copyable, so that a capture can keep it in a byte buffer.
struct SegmentHeader {
    Ipv4Address sourceAddress;
    Ipv4Address targetAddress;
    std::uint16_t sourcePort;
    std::uint16_t targetPort;
    std::uint32_t seq;
    std::uint32_t ack;
    std::uint8_t flags;
    std::uint16_t ipId;
};

// The Section Header Block, naming the writing application; then the Interface Description Block
// of the one raw-IPv4 interface with nanosecond timestamps.
std::size_t encodeSectionHeader(std::span<std::uint8_t> out) noexcept;
std::size_t encodeInterface(std::span<std::uint8_t> out) noexcept;

// The size of the Enhanced Packet Block of a segment with `payloadSize` bytes.
constexpr std::size_t packetBlockSize(std::size_t payloadSize) noexcept {
    const std::size_t packet = kIpv4HeaderSize + kTcpHeaderSize + payloadSize;
    return kPacketBlockOverhead + (packet + 3) / 4 * 4;
}

// The Enhanced Packet Block of the segment of `header` and `payload` on interface 0, at `timeNs`
// since the epoch. A payload that does not fit an IPv4 packet (65535 bytes in all) is refused (0).
std::size_t encodePacket(std::span<std::uint8_t> out, std::uint64_t timeNs,
                         const SegmentHeader& header,
                         std::span<const std::uint8_t> payload) noexcept;

}  // namespace tarsen::ads::pcapng
