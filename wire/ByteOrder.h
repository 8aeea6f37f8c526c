// Little-endian reads and writes at a byte offset, for the frame code and the virtual PLC.
// ADS puts every integer on the wire least significant byte first, whatever the host's order.
// Callers have checked that the span holds `at + sizeof value` bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarsen::ads::byteorder {

inline void put16(std::span<std::uint8_t> out, std::size_t at, std::uint16_t v) noexcept {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t v) noexcept {
    for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint16_t get16(std::span<const std::uint8_t> in, std::size_t at) noexcept {
    return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}

inline std::uint32_t get32(std::span<const std::uint8_t> in, std::size_t at) noexcept {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
    return v;
}

}  // namespace tarsen::ads::byteorder
