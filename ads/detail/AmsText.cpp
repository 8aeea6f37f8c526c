/*
 * Converts NetIds and IPv4 addresses to and from dotted decimal text. Both parsers share one
 * template whose count of numbers is the size of the target in bytes, and both formatters share
 * one loop. A parser gives a complete value or none.
 */
#include "ads/detail/AmsText.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>

namespace tarsen::ads {

namespace {

// N decimal numbers of 0 to 255 separated by dots, and nothing else.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parseDotted(std::string_view text) {
    std::array<std::uint8_t, N> parts{};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0 && (at == end || *at++ != '.')) return std::nullopt;
        if (at == end || *at < '0' || *at > '9') return std::nullopt;
        // The byte-sized target sets the upper limit: "256" does not fit and ends as an error,
        // while "007" is read as 7.
        const auto [next, error] = std::from_chars(at, end, parts[i]);
        if (error != std::errc()) return std::nullopt;
        at = next;
    }
    // Text left over means a number too many or a stray character, such as the ".5" of "1.2.3.4.5"
    // when N is 4.
    if (at != end) return std::nullopt;
    return parts;
}

std::string formatDotted(std::span<const std::uint8_t> parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += '.';
        text += std::to_string(parts[i]);
    }
    return text;
}

}  // namespace

std::optional<AmsNetId> parseNetId(std::string_view text) {
    const auto parts = parseDotted<sizeof(AmsNetId::b)>(text);
    if (!parts) return std::nullopt;
    AmsNetId netId{};
    std::memcpy(netId.b, parts->data(), parts->size());
    return netId;
}

std::optional<net::Ipv4Address> parseIpv4(std::string_view text) {
    return parseDotted<4>(text);
}

std::string formatNetId(const AmsNetId& netId) {
    return formatDotted(netId.b);
}

std::string formatIpv4(const net::Ipv4Address& address) {
    return formatDotted(address);
}

}  // namespace tarsen::ads
