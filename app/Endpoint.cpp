/*
 * Turns HOST:PORT text into an endpoint and back, with square brackets around an IPv6 host, and
 * tells whether standard input is a terminal.
 */
#include "app/Endpoint.h"

#include <charconv>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tarsen::app {

namespace {

template <class Int>
bool parseInt(std::string_view text, Int& value) {
    if (text.empty()) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A partly read text such as 80x fails, and so does a value too large for Int, such as 65536
    // for a 16-bit port.
    return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

std::optional<Endpoint> parseEndpoint(std::string_view text, bool portZeroAllowed) {
    // The last colon parts host and port, so [::1]:80 gives the host ::1 without its brackets and
    // port 80.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::uint16_t port = 0;
    if (host.empty() || !parseInt(text.substr(colon + 1), port)) return std::nullopt;
    if (port == 0 && !portZeroAllowed) return std::nullopt;
    return Endpoint{std::string(host), port};
}

std::string formatEndpoint(const std::string& host, std::uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool stdinIsTerminal() noexcept {
#if defined(_WIN32)
    return _isatty(0) != 0;
#else
    return ::isatty(0) != 0;
#endif
}

}  // namespace tarsen::app
