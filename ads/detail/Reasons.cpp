#include "ads/detail/Reasons.h"

#include <string_view>

#include "ads/NetIdText.h"
#include "ads/Status.h"
#include "wire/AmsText.h"

namespace tarsen::ads::reason {

namespace {

using Next = StreamReader::Next;

std::string endpoint(const Peer& peer) {
    return peer.host + ":" + std::to_string(peer.port);
}

std::string timeoutText(const Peer& peer) {
    return std::to_string(peer.timeout.count()) + " ms";
}

std::string peerName(const Peer& peer) {
    return peer.direct ? "the PLC" : "the router";
}

std::string codeText(std::int32_t code) {
    std::string text = std::to_string(code);
    const std::string_view name = describeStatus(code);
    if (!name.empty()) text += " (" + std::string(name) + ")";
    return text;
}

// Through a router, what to try when the router may be a PLC's own one on another machine.
constexpr const char* kDirectLinkHint =
    "; if it is a PLC's own router on another machine, connect to the PLC directly (the direct "
    "link, TcpRouterClient::Direct)";

std::string closedBeforeAnyReply(const Peer& peer, const Stream& stream) {
    const std::string closed = peerName(peer) + " closed the connection before any reply";
    if (stream.answeredBefore) {
        return closed + ", though it answered this client before: the " +
               (peer.direct ? "PLC" : "router's system") +
               " is restarting or switching to config mode";
    }
    if (!peer.direct) {
        return closed +
               ": it may be full (it takes no more connections), or not accept ADS over TCP from "
               "this host" +
               kDirectLinkHint;
    }
    return closed + ": no route on the PLC for NetId " + formatNetId(stream.source) +
           " at this host's address " +
           (stream.ourAddress ? formatIpv4(*stream.ourAddress) : std::string("(unknown)")) +
           "? Or the PLC is full (it takes no more connections)";
}

}  // namespace

std::string connectFailed(const Peer& peer, net::ConnectError error) {
    switch (error) {
        case net::ConnectError::NotResolved:
            return "the name '" + peer.host + "' was not resolved to an address";
        case net::ConnectError::Refused:
            return endpoint(peer) + " refused the connection: nothing listens on that port";
        case net::ConnectError::TimedOut:
            return "the connection to " + endpoint(peer) + " timed out after " + timeoutText(peer) +
                   ": the host is off or unreachable, or a firewall drops the connection";
        case net::ConnectError::Unreachable:
            return endpoint(peer) + " is unreachable: no route to that host or network";
        case net::ConnectError::ProcessFiles: {
            const auto limit = net::openFilesLimit();
            return "no connection to " + endpoint(peer) +
                   " could be made: this process has too many open files (EMFILE" +
                   (limit ? ", its limit is " + std::to_string(*limit) : std::string()) +
                   "): close some, or raise the limit";
        }
        case net::ConnectError::SystemFiles:
            return "no connection to " + endpoint(peer) +
                   " could be made: the system has too many open files (ENFILE)";
        case net::ConnectError::None:
        case net::ConnectError::Other:
            break;
    }
    return "the connection to " + endpoint(peer) + " failed";
}

std::string streamEnded(const Peer& peer, Next next, const Stream& stream) {
    switch (next) {
        case Next::Timeout:
            return "no reply within " + timeoutText(peer);
        case Next::Stalled:
            return "a frame had begun and was not complete after " + timeoutText(peer) + " (or " +
                   peerName(peer) + "'s bytes kept coming): the stream was dropped";
        case Next::Closed:
            return stream.anyFrame ? peerName(peer) + " closed the connection"
                                   : closedBeforeAnyReply(peer, stream);
        case Next::TooLong:
            return "a length field above any reply this client can ask for (1 MiB of data): "
                   "the stream was dropped";
        case Next::Lost:
        case Next::Frame:
        case Next::Oversized:
            break;
    }
    return "the connection to " + endpoint(peer) + " failed";
}

std::string notSent(const Peer& peer) {
    return "the request could not be handed to the OS within " + timeoutText(peer);
}

std::string waitedBehindAnotherCall(const Peer& peer) {
    return "no reply within " + timeoutText(peer) +
           ": another request on the connection was still waiting for its reply, so this one "
           "was not sent";
}

std::string endedByCaller(bool cancelled, bool sent) {
    std::string text =
        cancelled ? "the request was cancelled" : "the request's own deadline passed";
    return text + (sent ? " before its reply came" : " before it was sent");
}

std::string sendFailed(const Peer& peer) {
    return "the connection to " + endpoint(peer) + " failed while sending";
}

std::string routerSilent(const Peer& peer, bool answeredBefore) {
    const std::string silent = "the router did not answer within " + timeoutText(peer);
    return answeredBefore ? silent : silent + kDirectLinkHint;
}

std::string notConnected(const Peer& peer, const std::string& why) {
    return (peer.direct ? "not connected to the PLC: " : "no port is open: ") + why;
}

std::string refused(const Peer& peer, std::int32_t code, const AmsAddr& target) {
    if (originOf(code) == StatusOrigin::Device) {
        return "the PLC refused the request: ADS error " + codeText(code);
    }
    std::string text = "AMS error " + codeText(code) + " for " + formatNetId(target.netId) + ":" +
                       std::to_string(target.port);
    if (code == status::TargetMachineNotFound) {
        text += peer.direct ? ": the PLC's NetId may be wrong"
                            : ": the router knows no system with that NetId";
    }
    return text;
}

}  // namespace tarsen::ads::reason
