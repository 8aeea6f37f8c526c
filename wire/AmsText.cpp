/*
 * Converts between dotted decimal text and bytes, for any number of parts. parseDotted cuts the
 * text at its dots and hands each piece to parsePart; the span's length says how many parts are
 * wanted, so parseIpv4 gets its count from the address type. A failure travels up as false, with
 * the reason written to `whyNot` when the caller gave one.
 */
#include "wire/AmsText.h"

#include <charconv>
#include <cstring>
#include <system_error>

namespace tarsen::ads {

namespace {

bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Says why, when asked, and fails.
bool refuse(std::string* whyNot, std::string why) {
    if (whyNot != nullptr) *whyNot = std::move(why);
    return false;
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.append(1, '\'').append(text).append(1, '\'');
    return out;
}

// The number of part `index` (counted from 1), of up to three digits, between `at` and `end`.
bool parsePart(std::string_view part, std::size_t index, std::uint8_t& value, std::string* whyNot) {
    const std::string which = "part " + std::to_string(index);
    if (part.empty()) return refuse(whyNot, which + " is empty");
    for (const char c : part) {
        if (!isDigit(c)) {
            return refuse(whyNot, which + ", " + quoted(part) + ", has " + quoted({&c, 1}) +
                                      ", which is not a digit");
        }
    }
    // Only digits are left here, so from_chars can fail through overflow alone, and one message
    // covers 256 as well as a number too long for unsigned. Leading zeros are taken: 007 reads as
    // 7.
    unsigned number = 256;
    const auto [next, error] = std::from_chars(part.data(), part.data() + part.size(), number);
    if (error != std::errc() || next != part.data() + part.size() || number > 255) {
        return refuse(whyNot, which + " is " + std::string(part) + ", above 255");
    }
    value = static_cast<std::uint8_t>(number);
    return true;
}

}  // namespace

bool parseDotted(std::string_view text, std::span<std::uint8_t> parts, std::string* whyNot) {
    const std::string wanted = std::to_string(parts.size()) + " numbers separated by dots";
    if (text.empty()) return refuse(whyNot, "an empty text, not " + wanted);
    std::size_t index = 0;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t dot = text.find('.', begin);
        const std::string_view part = text.substr(
            begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
        // Tested before parts[index] is used, which keeps the index inside the span. With two
        // parts wanted, `1.2.` stops here at its empty third piece, while `1.2` passes.
        if (index == parts.size()) {
            return refuse(whyNot, "too many parts in " + quoted(text) + ": " + wanted);
        }
        // Parts are stored as they are read, so after a failure `parts` may already hold the first
        // few numbers.
        if (!parsePart(part, index + 1, parts[index], whyNot)) return false;
        ++index;
        if (dot == std::string_view::npos) break;
        begin = dot + 1;
    }
    if (index < parts.size()) {
        return refuse(whyNot, "too few parts in " + quoted(text) + ": " + std::to_string(index) +
                                  " of " + wanted);
    }
    return true;
}

std::string formatDotted(std::span<const std::uint8_t> parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += '.';
        text += std::to_string(parts[i]);
    }
    return text;
}

std::optional<net::Ipv4Address> parseIpv4(std::string_view text) {
    net::Ipv4Address address{};
    // A half-filled address stays in this function, since only a complete parse returns it.
    if (!parseDotted(text, address, nullptr)) return std::nullopt;
    return address;
}

std::string formatIpv4(const net::Ipv4Address& address) {
    return formatDotted(address);
}

}  // namespace tarsen::ads
