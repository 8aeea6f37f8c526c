/*
 * Reads and writes routes as text and looks a sender up in a list of them, with the NetId and IPv4
 * text work left to the ads helpers.
 */
#include "sim/Routes.h"

#include <cstring>

#include "ads/NetIdText.h"
#include "wire/AmsText.h"

namespace tarsen::sim {

std::optional<Route> parseRoute(std::string_view text) {
    const auto at = text.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    const auto netId = ads::parseNetId(text.substr(0, at));
    if (!netId) return std::nullopt;
    Route route{*netId, std::nullopt};
    const std::string_view address = text.substr(at + 1);
    if (address == "*") return route;
    route.address = ads::parseIpv4(address);
    // An empty address in a Route means any address, so a mistyped one must fail here rather than
    // widen the route.
    if (!route.address) return std::nullopt;
    return route;
}

std::string formatNetId(const ads::AmsNetId& netId) {
    return ads::formatNetId(netId);
}

std::string formatIpv4(const Ipv4Address& address) {
    return ads::formatIpv4(address);
}

std::string formatRoute(const Route& route) {
    return ads::formatNetId(route.netId) + "@" +
           (route.address ? ads::formatIpv4(*route.address) : "*");
}

RouteCheck checkRoute(std::span<const Route> routes, const ads::AmsNetId& sender,
                      const std::optional<Ipv4Address>& from) noexcept {
    if (routes.empty()) return RouteCheck::Served;
    RouteCheck found = RouteCheck::NoRoute;
    for (const Route& route : routes) {
        if (std::memcmp(route.netId.b, sender.b, sizeof sender.b) != 0) continue;
        if (!route.address || (from && *route.address == *from)) return RouteCheck::Served;
        // The search goes on, as a later route for the same NetId may match; only the end of the
        // list settles WrongAddress.
        found = RouteCheck::WrongAddress;
    }
    return found;
}

}  // namespace tarsen::sim
