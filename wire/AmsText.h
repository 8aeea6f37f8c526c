// Dotted decimal texts of addresses: IPv4 addresses for the library's messages and for the
// virtual PLC's routes, and the parser of dotted numbers behind them and behind the NetId text of
// ads/NetIdText.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wire/Socket.h"

namespace tarsen::ads {

// a.b.c.d: each number 0 to 255, in decimal; nothing else around them.
std::optional<net::Ipv4Address> parseIpv4(std::string_view text);
std::string formatIpv4(const net::Ipv4Address& address);

// Reads `parts.size()` decimal numbers of 0 to 255 separated by dots, and nothing else, into
// `parts`. False on a bad text; `whyNot`, when given, then says which part is wrong.
bool parseDotted(std::string_view text, std::span<std::uint8_t> parts, std::string* whyNot);
std::string formatDotted(std::span<const std::uint8_t> parts);

}  // namespace tarsen::ads
