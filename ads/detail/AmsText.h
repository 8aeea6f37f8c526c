// NetIds and IPv4 addresses as dotted decimal text, for the library's messages and for the
// tools and the virtual PLC that read them from a command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ads/Ams.h"
#include "ads/detail/Socket.h"

namespace tarsen::ads {

// A.B.C.D.E.F and a.b.c.d: each number 0 to 255, in decimal; nothing else around them.
std::optional<AmsNetId> parseNetId(std::string_view text);
std::optional<net::Ipv4Address> parseIpv4(std::string_view text);
std::string formatNetId(const AmsNetId& netId);
std::string formatIpv4(const net::Ipv4Address& address);

}  // namespace tarsen::ads
