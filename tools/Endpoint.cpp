/*
 * Checks, splits and formats HOST:PORT texts, and tells whether standard input is a terminal. The
 * check returns a message, empty when all is well, and the parser runs it first, so both accept
 * the same texts. An IPv6 host is bracketed in text but held without brackets once parsed.
 */
#include "tools/Endpoint.h"

#include <charconv>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tarsen::tools {

namespace {

// Both views point into the text that was split, so that text must outlive them.
struct Split {
    std::string_view host;
    std::string_view port;
};

// HOST and PORT of HOST:PORT or [HOST]:PORT; nothing without a colon after the host.
std::optional<Split> split(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        // For "[::1]:80" the bracket closes at 4, so the host is the 3 characters from 1 and the
        // port starts at 6.
        return Split{text.substr(1, close - 1), text.substr(close + 2)};
    }
    // The last colon, so "a:b:80" gives the host "a:b", which the caller can then refuse.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return Split{text.substr(0, colon), text.substr(colon + 1)};
}

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::string endpointProblem(std::string_view text, bool portZeroAllowed) {
    // Strings here are built by append: g++ 12 at -O3 takes "literal" + std::string for an
    // overlapping copy (a false -Wrestrict).
    std::string quoted(1, '\'');
    quoted.append(text).append(1, '\'');
    const auto parts = split(text);
    // A host that is not empty also means the text is not, which the use of front() below needs.
    if (!parts || parts->host.empty()) return "needs HOST:PORT, not " + quoted;
    // Unbracketed, the colons of an IPv6 address cannot be told from the one before the port.
    if (text.front() != '[' && parts->host.find(':') != std::string_view::npos)
        return "needs an IPv6 address in brackets, [ADDRESS]:PORT, not " + quoted;
    // from_chars stops at the first character that is no digit, so "80x" would otherwise pass as
    // 80.
    if (!allDigits(parts->port)) return "needs HOST:PORT with a numeric PORT, not " + quoted;
    unsigned long long port = 0;
    const auto [ptr, ec] =
        std::from_chars(parts->port.data(), parts->port.data() + parts->port.size(), port);
    // A number too large even for this type leaves port at 0 and sets ec, so this test comes
    // before the one for port 0.
    if (ec != std::errc() || port > 65535)
        return std::string("port ").append(parts->port).append(" is out of range (0 to 65535)");
    if (port == 0 && !portZeroAllowed) return "port 0 is not allowed here (1 to 65535)";
    return {};
}

std::optional<Endpoint> parseEndpoint(std::string_view text, bool portZeroAllowed) {
    if (!endpointProblem(text, portZeroAllowed).empty()) return std::nullopt;
    // Dereferenced without a test, since the check above has already split the same text and found
    // the port to fit 16 bits.
    const Split parts = *split(text);
    std::uint16_t port = 0;
    std::from_chars(parts.port.data(), parts.port.data() + parts.port.size(), port);
    return Endpoint{std::string(parts.host), port};
}

std::string withDefaultPort(std::string text, std::uint16_t port) {
    // "[::1]" contains colons, so it needs its own test. A bare "::1", an empty text and "[]" come
    // back unchanged.
    const bool bracketedAlone = text.size() > 2 && text.front() == '[' && text.back() == ']';
    const bool hostAlone = !text.empty() && text.find(':') == std::string::npos;
    if (bracketedAlone || hostAlone) text.append(1, ':').append(std::to_string(port));
    return text;
}

// Expects the host without brackets, as parseEndpoint gives it: "::1" and 80 become "[::1]:80".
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

}  // namespace tarsen::tools
