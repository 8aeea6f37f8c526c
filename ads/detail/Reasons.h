// The texts of TcpRouterClient::lastError(): why a call failed, in words a host can show or log.
// Each function words one kind of failure; the client picks the kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ads/Ams.h"
#include "ads/detail/StreamReader.h"
#include "wire/Socket.h"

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

// What the client knows of the connection when its stream ends.
struct Stream {
    bool anyFrame;        // whether the peer has sent anything on this connection
    bool answeredBefore;  // whether it ever sent anything to this client, on any connection
    // Our NetId and this host's address, which a PLC without a route for them refuses.
    AmsNetId source;
    std::optional<net::Ipv4Address> ourAddress;
};

// The stream ended as the reader found it (anything but a frame). A peer that closes before any
// reply is told by what it did before: one that answered this client is restarting (or its
// system switches to config mode); one that never did refuses us: direct, by a missing route;
// through a router, perhaps as a PLC's own router that serves only the direct link.
std::string streamEnded(const Peer& peer, StreamReader::Next next, const Stream& stream);

// A request that could not be handed to the OS within the time-out.
std::string notSent(const Peer& peer);
// A request that waited the whole time-out for another call on the same connection to end (one
// that waits for its own reply on a silent line), and so was not sent.
std::string waitedBehindAnotherCall(const Peer& peer);
// A request that its caller's limit (a deadline or a cancel of its own) ended before its reply
// came, or before it was sent.
std::string endedByCaller(bool cancelled, bool sent);
// A connection that failed while a request was being sent.
std::string sendFailed(const Peer& peer);
// A router that did not answer port connect or port close within the time-out; one that never
// answered this client may be a PLC's own router, which answers no port connect.
std::string routerSilent(const Peer& peer, bool answeredBefore);

// No connection held, for `why`: through a router "no port is open: ...", direct "not connected
// to the PLC: ...".
std::string notConnected(const Peer& peer, const std::string& why);

// A code that came in the reply to a request for `target`.
std::string refused(const Peer& peer, std::int32_t code, const AmsAddr& target);

}  // namespace tarsen::ads::reason
