// Byte helpers for the tests' expected frames and values. They are written here once, apart from
// the production code's byte order helpers, so that a fault there cannot hide in an expectation.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarsen::test {

using ByteVector = std::vector<std::uint8_t>;

inline ByteVector concat(ByteVector a, const ByteVector& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline ByteVector bytesOf(std::string_view text) {
    return ByteVector(text.begin(), text.end());
}

inline ByteVector le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// The little-endian value of the first four bytes (or fewer, when `b` is shorter).
inline std::uint32_t fromLe32(const ByteVector& b) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4 && i < b.size(); ++i) v |= std::uint32_t{b[i]} << (8 * i);
    return v;
}

// The bytes of a REAL value as the PLC sends them.
inline ByteVector floatBytes(float value) {
    return le32(std::bit_cast<std::uint32_t>(value));
}
inline ByteVector realBytes(float value) {
    return floatBytes(value);
}

inline float floatOf(const ByteVector& b) {
    return std::bit_cast<float>(fromLe32(b));
}

}  // namespace tarsen::test
