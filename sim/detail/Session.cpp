/*
 * Takes each frame through a row of gates and then to whoever answers it. The fault settings come
 * first and may close the connection or swallow the frame; what passes is split by its TCP header
 * into router commands and AMS packets. Router commands are answered here, while AMS packets go on
 * to the runtime or the system service once sender, length and target have passed. The shared
 * state is the AMS port: while it is 0 the routes decide who is served, and once port connect has
 * set it those checks are skipped.
 */
#include "sim/detail/Session.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ads/Status.h"
#include "sim/detail/LogText.h"

namespace tarsen::sim {

namespace frames = ads::frame;
namespace status = ads::status;

namespace {

bool sameNetId(const ads::AmsNetId& a, const ads::AmsNetId& b) noexcept {
    return std::memcmp(a.b, b.b, sizeof a.b) == 0;
}

}  // namespace

// The count is taken at the start so that only a later switch closes this session. One opened
// while the PLC is already in config mode stays open, and its runtime requests get an AMS error
// from deliver().
Session::Session(const SessionContext& context)
    : context_(context), configModesAtStart_(context.faults.configModeCount()) {}

Session::~Session() {
    end();
}

void Session::end() {
    runtime_.end();
    // The exchange leaves 0 behind, so the port goes back to the pool once even when end() is
    // called and the destructor then calls it again.
    if (auto port = amsPort_.exchange(0)) context_.ports.release(port);
}

Session::After Session::handleFrame(Bytes frame, ReplyBytes& reply) {
    // The router closes every connection at a switch to config mode; one that sends before the
    // server got to close it is closed unanswered, never told that the runtime is gone.
    if (context_.faults.configModeCount() != configModesAtStart_) {
        log_("a frame after the switch to config mode: connection closed");
        return After::Close;
    }
    // With a limit of 3, frames one to three are handled and the fourth closes the connection
    // unanswered; a limit of 0 closes it at the first frame.
    if (auto limit = context_.faults.closeAfter(); limit && framesSeen_ >= *limit) {
        log_("closing the connection after %zu frames", framesSeen_);
        return After::Close;
    }
    // Counted before the silence check, so frames dropped on a silent line also use up the limit
    // above.
    ++framesSeen_;
    if (context_.faults.lineSilent()) {
        log_("frame of %zu bytes dropped: the line is silent", frame.size());
        return After::Continue;
    }
    auto header = frames::decodeTcpHeader(frame);
    // A frame whose TCP header does not decode is skipped without a log line, and the connection
    // stays open.
    if (!header) return After::Continue;
    if (header->command == frames::tcp::AmsPacket) return handleAmsPacket(frame, reply);
    return handleRouterCommand(header->command, frame, reply);
}

Session::After Session::handleRouterCommand(std::uint16_t command, Bytes frame, ReplyBytes& reply) {
    switch (command) {
        case frames::tcp::PortConnect:
            return answerPortConnect(frame, reply);
        // The port is not released here: the reply has to go out first, and end() gives the port
        // back when the connection closes.
        case frames::tcp::PortClose:
            if (!routerServed("port close")) return After::Close;
            appendReply(reply,
                        [](frames::Buffer out) { return frames::encodePortCloseReply(out); });
            log_("port close");
            return After::Close;
        case frames::tcp::GetLocalNetId:
            if (!routerServed("get local NetId")) return After::Close;
            appendReply(reply, [&](frames::Buffer out) {
                return frames::encodeGetLocalNetIdReply(out, context_.netId);
            });
            log_("get local NetId");
            return After::Continue;
        default:
            log_("router command 0x%04x ignored", unsigned{command});
            return After::Continue;
    }
}

Session::After Session::answerPortConnect(Bytes frame, ReplyBytes& reply) {
    if (!frames::decodePortConnectRequest(frame)) {
        log_("port connect of a wrong size ignored");
        return After::Continue;
    }
    // Once there are routes, port connect is for loopback only, and a route for the peer's address
    // does not help. Reading peer_ below is sound because fromLoopback() is true when no address
    // is known.
    if (!context_.routes.empty() && !fromLoopback()) {
        log_("port connect from %s, not a loopback address: connection closed",
             formatIpv4(*peer_).c_str());
        return After::Close;
    }
    // A repeated port connect keeps the port already held and is answered with it again, so one
    // session never takes two from the pool.
    if (amsPort_.load() == 0) {
        auto port = context_.ports.acquire();
        if (!port) {
            log_("port connect: no AMS port left");
            return After::Close;
        }
        amsPort_.store(*port);
        log_.setAmsPort(*port);
    }
    const ads::AmsAddr assigned{context_.netId, amsPort_.load()};
    appendReply(reply,
                [&](frames::Buffer out) { return frames::encodePortConnectReply(out, assigned); });
    log_("port connect");
    return After::Continue;
}

Session::After Session::handleAmsPacket(Bytes frame, ReplyBytes& reply) {
    const Bytes payload = frame.subspan(frames::kTcpHeaderSize);
    const auto header = frames::decodeAmsHeader(payload);
    if (!header) {
        log_("AMS packet without a whole AMS header ignored");
        return After::Continue;
    }
    // Without port connect the sender is a client with no router of its own; like a PLC's
    // router, the server drops such a connection without a word unless the sender has a route.
    log_.setRequestPort(header->source.port);
    // Nothing remembers a passed check, so without port connect the route is looked up anew for
    // each frame. The request port is set before it so that the log line of a refusal names the
    // sender's port.
    if (amsPort_.load() == 0 && !senderServed(header->source.netId)) return After::Close;
    // Replies are dropped unanswered, as answering one would send a reply to a reply.
    if (header->stateFlags & frames::flags::Response) {
        log_("AMS reply from a client ignored");
        return After::Continue;
    }
    const Bytes data = payload.subspan(frames::kAmsHeaderSize);
    deliver(*header, data, reply);
    return After::Continue;
}

// The checks run from the frame outward: length, NetId, port, then the state of the runtime. The
// first that fails decides the error, so a wrong length sent to an unknown port reports the
// length.
void Session::deliver(const frames::AmsHeader& header, Bytes data, ReplyBytes& reply) {
    if (header.dataLength != data.size())
        return refuse(header, status::InvalidAmsLength, "ADS data length does not match the frame",
                      reply);
    if (!sameNetId(header.target.netId, context_.netId) &&
        !sameNetId(header.target.netId, kLocalAliasNetId))
        return refuse(header, status::TargetMachineNotFound,
                      "unknown target NetId " + formatNetId(header.target.netId), reply);
    // Placed before the config mode and stall checks, so the system service still answers while
    // the runtime does not.
    if (header.target.port == ads::kSystemServicePort) return system_.handle(header, reply);
    if (header.target.port != ads::kPlcRuntimePort)
        return refuse(header, status::TargetPortNotFound,
                      "no runtime on the target port " + std::to_string(header.target.port), reply);
    if (context_.faults.inConfigMode())
        return refuse(header, status::TargetPortNotFound,
                      "the runtime does not run, the PLC is in config mode", reply);
    if (context_.faults.runtimeStalled()) {
        log_("%s left unanswered: the runtime stalls", logtext::command(header.commandId));
        return;
    }
    runtime_.handle(header, data, reply);
}

// The error reply carries the request's command id and goes back along the route that replyRoute()
// makes from its header, so the client can match it to what it asked.
void Session::refuse(const frames::AmsHeader& header, std::int32_t amsError, const std::string& why,
                     ReplyBytes& reply) {
    log_("%s: %s -> AMS error %d", logtext::command(header.commandId), why.c_str(), amsError);
    appendReply(reply, [&](frames::Buffer out) {
        return frames::encodeErrorReply(out, frames::replyRoute(header), header.commandId,
                                        static_cast<std::uint32_t>(amsError));
    });
}

// Only the address is compared here, not a NetId, and a route without an address lets in any peer.
// The tests run from the cheapest on, and past the first line peer_ is known to hold an address,
// which the comparison and the log line rely on.
bool Session::routerServed(const char* what) const {
    if (amsPort_.load() != 0 || context_.routes.empty() || fromLoopback()) return true;
    const bool routed =
        std::any_of(context_.routes.begin(), context_.routes.end(),
                    [&](const Route& route) { return !route.address || route.address == peer_; });
    if (routed) return true;
    log_("%s from %s, not a loopback address and no route for it: connection closed", what,
         formatIpv4(*peer_).c_str());
    return false;
}

bool Session::fromLoopback() const noexcept {
    return !peer_ || (*peer_)[0] == 127;
}

// Unlike routerServed(), this needs the NetId and the address to fit a route together, and
// loopback gets no exception of its own here.
bool Session::senderServed(const ads::AmsNetId& sender) const {
    const RouteCheck check = checkRoute(context_.routes, sender, peer_);
    if (check == RouteCheck::Served) return true;
    const std::string from = peer_ ? formatIpv4(*peer_) : std::string("an unknown address");
    log_("AMS frame without port connect from NetId %s at %s: %s; connection closed",
         formatNetId(sender).c_str(), from.c_str(),
         check == RouteCheck::NoRoute ? "no route for that NetId"
                                      : "its route is for another address");
    return false;
}

}  // namespace tarsen::sim
