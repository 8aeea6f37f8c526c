// Parsing of the tools' addresses and terminal detection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsen::app {

struct Endpoint {
    std::string host;
    std::uint16_t port;
};

// HOST:PORT, with [HOST] for an IPv6 address. Port 0 only when `portZeroAllowed`.
std::optional<Endpoint> parseEndpoint(std::string_view text, bool portZeroAllowed);
std::string formatEndpoint(const std::string& host, std::uint16_t port);

bool stdinIsTerminal() noexcept;

}  // namespace tarsen::app
