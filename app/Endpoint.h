// Parsing of the tools' addresses and terminal detection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ads/Ams.h"

namespace tarsen::app {

struct Endpoint {
    std::string host;
    std::uint16_t port;
};

// HOST:PORT, with [HOST] for an IPv6 address. Port 0 only when `portZeroAllowed`.
std::optional<Endpoint> parseEndpoint(std::string_view text, bool portZeroAllowed);
std::string formatEndpoint(const std::string& host, std::uint16_t port);

// A.B.C.D.E.F, each 0 to 255.
std::optional<ads::AmsNetId> parseNetId(std::string_view text);
std::string formatNetId(const ads::AmsNetId& netId);

bool stdinIsTerminal() noexcept;

}  // namespace tarsen::app
