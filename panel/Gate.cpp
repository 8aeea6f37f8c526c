#include "panel/Gate.h"

#include <array>
#include <charconv>

#include "ads/AsciiCase.h"

namespace tarsen::panel {

namespace {

using ads::equalIgnoringAsciiCase;
using ads::lowerAscii;

bool isIpv4(std::string_view host) {
    int parts = 0;
    while (!host.empty()) {
        const std::size_t dot = host.find('.');
        const std::string_view part = host.substr(0, dot);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || part.size() > 3 || ec != std::errc() ||
            end != part.data() + part.size() || value > 255)
            return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
        if (host.empty()) return false;
    }
    return parts == 4;
}

// "[...]" holding only what an IPv6 address is written with.
bool isBracketedIpv6(std::string_view host) {
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
        const bool hex = (c >= '0' && c <= '9') || (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f');
        if (!hex && c != ':' && c != '.') return false;
    }
    return true;
}

// Compares in a time that does not depend on where the two differ.
bool sameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// A Host header, or the part of an Origin after its scheme, as a name and a port; the port is
// `defaultPort` when it is left out. False when the port is not a number.
bool splitHost(std::string_view host, unsigned defaultPort, std::string_view& name,
               unsigned& port) {
    const std::size_t colon = host.rfind(':');
    const bool hasPort =
        colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos;
    name = hasPort ? host.substr(0, colon) : host;
    port = defaultPort;
    if (!hasPort) return true;
    const std::string_view digits = host.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
           port <= 65535;
}

}  // namespace

Gate::Gate(PanelTokens tokens, std::string listenHost, std::uint16_t port, bool tls)
    : tokens_(std::move(tokens)), listenHost_(std::move(listenHost)), port_(port), tls_(tls) {}

bool Gate::hostIsOurs(std::string_view host) const {
    std::string_view name;
    unsigned port = 0;
    if (!splitHost(host, defaultPort(), name, port) || port != port_ || name.empty()) return false;
    if (equalIgnoringAsciiCase(name, "localhost") || isIpv4(name) || isBracketedIpv6(name))
        return true;
    return !listenHost_.empty() && equalIgnoringAsciiCase(name, listenHost_);
}

bool Gate::originIsOurs(std::string_view origin, std::string_view host) const {
    const std::string_view scheme = tls_ ? "https://" : "http://";
    if (origin.size() <= scheme.size() ||
        !equalIgnoringAsciiCase(origin.substr(0, scheme.size()), scheme))
        return false;
    std::string_view originName;
    std::string_view hostName;
    unsigned originPort = 0;
    unsigned hostPort = 0;
    return splitHost(origin.substr(scheme.size()), defaultPort(), originName, originPort) &&
           splitHost(host, defaultPort(), hostName, hostPort) && originPort == hostPort &&
           equalIgnoringAsciiCase(originName, hostName);
}

std::optional<Role> Gate::roleOf(std::string_view candidate) const {
    // Both compared whatever the first gave, so that the time tells nothing of which matched.
    const bool operatorToken = sameSecret(candidate, tokens_.operatorToken);
    const bool viewerToken = sameSecret(candidate, tokens_.viewerToken);
    if (candidate.empty()) return std::nullopt;
    if (operatorToken) return Role::Operator;
    if (viewerToken) return Role::Viewer;
    return std::nullopt;
}

Verdict Gate::check(const RequestView& request) const {
    if (!hostIsOurs(request.host)) return {403, "the Host is not this panel"};
    if (!request.origin.empty() && !originIsOurs(request.origin, request.host))
        return {403, "a request from another origin"};
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (request.asset || request.path == kSocketPath) {
        if (!get) return {405, "only GET here"};
        // The page may be loaded without the token (a reload, once the address bar was cleaned),
        // but an address with a wrong one is told so at once.
        if (!request.queryToken.empty() && !tokenMatches(request.queryToken))
            return {403, "no valid token"};
        return {};
    }
    if (!tokenMatches(request.queryToken)) return {403, "no valid token"};
    if (!get) return {405, "only GET here"};
    return {};
}

}  // namespace tarsen::panel
