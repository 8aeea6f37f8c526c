#include "sim/Routes.h"

#include <charconv>
#include <cstring>

namespace tarsen::sim {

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
        const auto [next, error] = std::from_chars(at, end, parts[i]);
        if (error != std::errc()) return std::nullopt;
        at = next;
    }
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

std::optional<Route> parseRoute(std::string_view text) {
    const auto at = text.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    const auto netId = parseDotted<6>(text.substr(0, at));
    if (!netId) return std::nullopt;
    Route route{};
    std::memcpy(route.netId.b, netId->data(), netId->size());
    const std::string_view address = text.substr(at + 1);
    if (address == "*") return route;
    route.address = parseDotted<4>(address);
    if (!route.address) return std::nullopt;
    return route;
}

std::string formatNetId(const ads::AmsNetId& netId) {
    return formatDotted(netId.b);
}

std::string formatIpv4(const Ipv4Address& address) {
    return formatDotted(address);
}

std::string formatRoute(const Route& route) {
    return formatNetId(route.netId) + "@" + (route.address ? formatIpv4(*route.address) : "*");
}

RouteCheck checkRoute(std::span<const Route> routes, const ads::AmsNetId& sender,
                      const std::optional<Ipv4Address>& from) noexcept {
    if (routes.empty()) return RouteCheck::Served;
    RouteCheck found = RouteCheck::NoRoute;
    for (const Route& route : routes) {
        if (std::memcmp(route.netId.b, sender.b, sizeof sender.b) != 0) continue;
        if (!route.address || (from && *route.address == *from)) return RouteCheck::Served;
        found = RouteCheck::WrongAddress;
    }
    return found;
}

}  // namespace tarsen::sim
