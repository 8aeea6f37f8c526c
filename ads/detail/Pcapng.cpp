#include "ads/detail/Pcapng.h"

#include <algorithm>
#include <string_view>

#include "wire/ByteOrder.h"

namespace tarsen::ads::pcapng {

namespace {

using byteorder::put16;
using byteorder::put32;

constexpr std::uint32_t kSectionHeaderType = 0x0A0D0D0A;
constexpr std::uint32_t kInterfaceType = 0x00000001;
constexpr std::uint32_t kEnhancedPacketType = 0x00000006;
constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;

constexpr std::uint16_t kOptionEnd = 0;
constexpr std::uint16_t kOptionUserApplication = 4;  // shb_userappl
constexpr std::uint16_t kOptionTimeResolution = 9;   // if_tsresol

constexpr std::string_view kApplication = "Tarsen";

constexpr std::size_t padded(std::size_t size) noexcept {
    return (size + 3) / 4 * 4;
}

// The section: byte-order magic, version 1.0, length not given (-1), the application's name.
constexpr std::size_t kSectionHeaderSize = 28 + 4 + padded(kApplication.size()) + 4;
// The interface: link type, reserved, no snapshot limit (0), if_tsresol.
constexpr std::size_t kInterfaceSize = 20 + 4 + 4 + 4;

constexpr std::size_t kMaxIpv4PacketSize = 0xFFFF;

void putBig16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t v) noexcept {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v);
}

void putBig32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t v) noexcept {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The sum of `bytes` as big-endian 16-bit words (a last odd byte padded with 0), added to `sum`;
// folded into the one's-complement checksum by finish(). 64 bits cannot overflow on a packet.
std::uint64_t addWords(std::uint64_t sum, std::span<const std::uint8_t> bytes) noexcept {
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2)
        sum += static_cast<std::uint64_t>(bytes[i] << 8 | bytes[i + 1]);
    if (i < bytes.size()) sum += static_cast<std::uint64_t>(bytes[i] << 8);
    return sum;
}

std::uint16_t finish(std::uint64_t sum) noexcept {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void encodeIpv4Header(std::span<std::uint8_t> out, const SegmentHeader& s, std::size_t packetSize) {
    out[0] = 0x45;  // version 4, 5 words of header
    out[1] = 0;
    putBig16(out, 2, static_cast<std::uint16_t>(packetSize));
    putBig16(out, 4, s.ipId);
    putBig16(out, 6, 0x4000);  // don't fragment
    out[8] = 64;               // time to live
    out[9] = 6;                // TCP
    putBig16(out, 10, 0);
    std::copy(s.sourceAddress.begin(), s.sourceAddress.end(), out.begin() + 12);
    std::copy(s.targetAddress.begin(), s.targetAddress.end(), out.begin() + 16);
    putBig16(out, 10, finish(addWords(0, out.first(kIpv4HeaderSize))));
}

void encodeTcpHeader(std::span<std::uint8_t> out, const SegmentHeader& s,
                     std::span<const std::uint8_t> payload) {
    putBig16(out, 0, s.sourcePort);
    putBig16(out, 2, s.targetPort);
    putBig32(out, 4, s.seq);
    putBig32(out, 8, (s.flags & tcpflag::Ack) != 0 ? s.ack : 0);
    out[12] = 5 << 4;  // 5 words of header, no options
    out[13] = s.flags;
    putBig16(out, 14, 0xFFFF);  // window
    putBig16(out, 16, 0);
    putBig16(out, 18, 0);  // urgent pointer
    std::copy(payload.begin(), payload.end(), out.begin() + kTcpHeaderSize);
    // The checksum covers a pseudo header (the addresses, the protocol, the TCP length) too.
    const std::size_t tcpLength = kTcpHeaderSize + payload.size();
    std::uint64_t sum = addWords(0, s.sourceAddress);
    sum = addWords(sum, s.targetAddress);
    sum += 6 + tcpLength;
    sum = addWords(sum, out.first(tcpLength));
    putBig16(out, 16, finish(sum));
}

// Writes an option (code, length, value padded to 4 bytes) at `at`; returns the offset after it.
std::size_t putOption(std::span<std::uint8_t> out, std::size_t at, std::uint16_t code,
                      std::span<const std::uint8_t> value) noexcept {
    put16(out, at, code);
    put16(out, at + 2, static_cast<std::uint16_t>(value.size()));
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(at + 4),
              out.begin() + static_cast<std::ptrdiff_t>(at + 4 + padded(value.size())), 0);
    std::copy(value.begin(), value.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 4));
    return at + 4 + padded(value.size());
}

// Closes a block of `size` bytes of type `type`: its head and its trailing length.
void frameBlock(std::span<std::uint8_t> out, std::uint32_t type, std::size_t size) noexcept {
    put32(out, 0, type);
    put32(out, 4, static_cast<std::uint32_t>(size));
    put32(out, size - 4, static_cast<std::uint32_t>(size));
}

}  // namespace

std::size_t encodeSectionHeader(std::span<std::uint8_t> out) noexcept {
    if (out.size() < kSectionHeaderSize) return 0;
    put32(out, 8, kByteOrderMagic);
    put16(out, 12, 1);  // major version
    put16(out, 14, 0);  // minor version
    put32(out, 16, 0xFFFFFFFF);
    put32(out, 20, 0xFFFFFFFF);  // section length: not given
    const auto* name = reinterpret_cast<const std::uint8_t*>(kApplication.data());
    std::size_t at = putOption(out, 24, kOptionUserApplication, {name, kApplication.size()});
    at = putOption(out, at, kOptionEnd, {});
    frameBlock(out, kSectionHeaderType, at + 4);
    return at + 4;
}

std::size_t encodeInterface(std::span<std::uint8_t> out) noexcept {
    if (out.size() < kInterfaceSize) return 0;
    put16(out, 8, kLinkTypeRaw);
    put16(out, 10, 0);
    put32(out, 12, 0);  // no snapshot limit
    const std::uint8_t resolution[] = {kTimeResolutionExponent};
    std::size_t at = putOption(out, 16, kOptionTimeResolution, resolution);
    at = putOption(out, at, kOptionEnd, {});
    frameBlock(out, kInterfaceType, at + 4);
    return at + 4;
}

std::size_t encodePacket(std::span<std::uint8_t> out, std::uint64_t timeNs,
                         const SegmentHeader& header,
                         std::span<const std::uint8_t> payload) noexcept {
    const std::size_t packetSize = kIpv4HeaderSize + kTcpHeaderSize + payload.size();
    const std::size_t blockSize = packetBlockSize(payload.size());
    if (packetSize > kMaxIpv4PacketSize || out.size() < blockSize) return 0;
    put32(out, 8, 0);  // interface 0
    put32(out, 12, static_cast<std::uint32_t>(timeNs >> 32));
    put32(out, 16, static_cast<std::uint32_t>(timeNs));
    put32(out, 20, static_cast<std::uint32_t>(packetSize));  // captured
    put32(out, 24, static_cast<std::uint32_t>(packetSize));  // on the wire
    const auto packet = out.subspan(28, packetSize);
    encodeIpv4Header(packet, header, packetSize);
    encodeTcpHeader(packet.subspan(kIpv4HeaderSize), header, payload);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(28 + packetSize),
              out.begin() + static_cast<std::ptrdiff_t>(blockSize - 4), 0);
    frameBlock(out, kEnhancedPacketType, blockSize);
    return blockSize;
}

}  // namespace tarsen::ads::pcapng
