// The texts of TcpRouterClient::lastError(): why a call failed, in words a host can show or log.
// Each function words one kind of failure; the client picks the kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ads/Ams.h"
#include "ads/detail/Socket.h"
#include "ads/detail/StreamReader.h"

namespace tarsen::ads::reason {

// Whom the client talks to.
struct Peer {
    const std::string& host;
    std::uint16_t port;
    std::chrono::milliseconds timeout;
    bool direct;  // the PLC's router, with no port connect; else a router
};

// A connect that failed.
std::string connectFailed(const Peer& peer, net::ConnectError error);

// The stream ended as the reader found it (anything but a frame). `anyFrame`: whether the peer
// had sent anything on the connection; `source`, `ourAddress`: our NetId and this host's
// address, which a PLC without a route for them refuses.
std::string streamEnded(const Peer& peer, StreamReader::Next next, bool anyFrame,
                        const AmsNetId& source, const std::optional<net::Ipv4Address>& ourAddress);

// A request that could not be handed to the OS within the time-out.
std::string notSent(const Peer& peer);
// A connection that failed while a request was being sent.
std::string sendFailed(const Peer& peer);
// A router that did not answer port connect or port close within the time-out.
std::string routerSilent(const Peer& peer);

// No connection held, for `why`: through a router "no port is open: ...", direct "not connected
// to the PLC: ...".
std::string notConnected(const Peer& peer, const std::string& why);

// A code that came in the reply to a request for `target`.
std::string refused(const Peer& peer, std::int32_t code, const AmsAddr& target);

}  // namespace tarsen::ads::reason
