// Parsing of the tools' addresses and terminal detection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsen::tools {

struct Endpoint {
    std::string host;
    std::uint16_t port;
};

// The TCP port of an ADS router.
inline constexpr std::uint16_t kRouterPort = 48898;

// HOST:PORT, with [HOST] for an IPv6 address. Port 0 only when `portZeroAllowed`.
std::optional<Endpoint> parseEndpoint(std::string_view text, bool portZeroAllowed);
// Why `text` is not taken by parseEndpoint, as a phrase (`port 99999 is out of range (0 to
// 65535)`); empty when it is.
std::string endpointProblem(std::string_view text, bool portZeroAllowed);
// `text` with `:port` added when it names a host alone (HOST, or [IPv6] in brackets); otherwise
// as it is.
std::string withDefaultPort(std::string text, std::uint16_t port);
std::string formatEndpoint(const std::string& host, std::uint16_t port);

bool stdinIsTerminal() noexcept;

}  // namespace tarsen::tools
