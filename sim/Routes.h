// The routes of the virtual PLC: which senders it serves when they send AMS frames straight
// away, with no port connect, as a client with no router of its own does.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ads/Ams.h"

namespace tarsen::sim {

// An IPv4 address as its four bytes, a.b.c.d in order.
using Ipv4Address = std::array<std::uint8_t, 4>;

// A sender's NetId and the address it must connect from (nothing: any address).
struct Route {
    ads::AmsNetId netId;
    std::optional<Ipv4Address> address;
};

// NETID@ADDRESS: NETID as A.B.C.D.E.F, ADDRESS a numeric IPv4 address or * for any. Each number
// 0 to 255, in decimal; nothing else around them.
std::optional<Route> parseRoute(std::string_view text);
// As parseRoute() reads it.
std::string formatRoute(const Route& route);
std::string formatNetId(const ads::AmsNetId& netId);
std::string formatIpv4(const Ipv4Address& address);

// Whether a sender may send AMS frames without port connect.
enum class RouteCheck {
    Served,        // no routes are set (any sender), or a route for its NetId and address
    NoRoute,       // no route for its NetId
    WrongAddress,  // a route for its NetId, but for other addresses (or its address is unknown)
};

RouteCheck checkRoute(std::span<const Route> routes, const ads::AmsNetId& sender,
                      const std::optional<Ipv4Address>& from) noexcept;

}  // namespace tarsen::sim
