#include "panel/Gate.h"

#include <array>
#include <charconv>
#include <random>

namespace tarsen::panel {

namespace {

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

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

}  // namespace

Gate::Gate(std::string token, std::string listenHost, std::uint16_t port)
    : token_(std::move(token)), listenHost_(std::move(listenHost)), port_(port) {}

std::string Gate::cookieName() const {
    return "tarsen_panel_" + std::to_string(port_);
}

std::string Gate::cookieHeader() const {
    return cookieName() + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict";
}

bool Gate::hostIsOurs(std::string_view host) const {
    const std::size_t colon = host.rfind(':');
    if (colon == std::string_view::npos || host.substr(colon + 1) != std::to_string(port_))
        return false;
    const std::string_view name = host.substr(0, colon);
    if (equalsIgnoringCase(name, "localhost") || isIpv4(name) || isBracketedIpv6(name)) return true;
    return !listenHost_.empty() && equalsIgnoringCase(name, listenHost_);
}

bool Gate::originIsOurs(std::string_view origin, std::string_view host) const {
    constexpr std::string_view kScheme = "http://";
    return origin.size() > kScheme.size() &&
           equalsIgnoringCase(origin.substr(0, kScheme.size()), kScheme) &&
           equalsIgnoringCase(origin.substr(kScheme.size()), host);
}

bool Gate::tokenMatches(std::string_view candidate) const {
    return !candidate.empty() && sameSecret(candidate, token_);
}

std::string_view Gate::cookieToken(std::string_view cookie) const {
    const std::string name = cookieName();
    while (!cookie.empty()) {
        const std::size_t end = cookie.find(';');
        std::string_view pair = cookie.substr(0, end);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
            pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
        if (end == std::string_view::npos) break;
        cookie.remove_prefix(end + 1);
    }
    return {};
}

Verdict Gate::check(const RequestView& request) const {
    if (!hostIsOurs(request.host)) return {403, "forbidden: the Host is not this panel"};
    if (!request.origin.empty() && !originIsOurs(request.origin, request.host))
        return {403, "forbidden: a request from another origin"};
    const bool byQuery = tokenMatches(request.queryToken);
    if (!byQuery && !tokenMatches(cookieToken(request.cookie)))
        return {403, "forbidden: no valid token"};
    const bool command = request.path == kCommandPath;
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (command && request.method != "POST") return {405, "commands are POST only"};
    if (!command && !get) return {405, "only GET here"};
    return {0, {}, byQuery};
}

std::string makeToken() {
    std::random_device source;
    std::array<std::uint32_t, 4> words{};
    for (auto& word : words) word = source();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (std::uint32_t word : words)
        for (int shift = 28; shift >= 0; shift -= 4) token += kHex[(word >> shift) & 0xF];
    return token;
}

}  // namespace tarsen::panel
