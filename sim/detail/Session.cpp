#include "sim/detail/Session.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "ads/Status.h"
#include "ads/detail/ByteOrder.h"
#include "sim/detail/LogText.h"

namespace tarsen::sim {

namespace frames = ads::frame;
namespace status = ads::status;
namespace byteorder = ads::byteorder;

namespace {

// The largest reply this server sends is the device info: 6 + 32 + 24 bytes.
constexpr std::size_t kMaxReplySize = 64;
constexpr char kDeviceName[16] = "Tarsen sim PLC";

bool sameNetId(const ads::AmsNetId& a, const ads::AmsNetId& b) noexcept {
    return std::memcmp(a.b, b.b, sizeof a.b) == 0;
}

std::uint32_t asResult(std::int32_t code) noexcept {
    return static_cast<std::uint32_t>(code);
}

// Writes one reply frame through `encode` and appends it to `reply`.
template <class Encode>
void appendReply(std::vector<std::uint8_t>& reply, Encode encode) {
    std::array<std::uint8_t, kMaxReplySize> frame{};
    const std::size_t n = encode(frames::Buffer(frame));
    reply.insert(reply.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

// ---- Session --------------------------------------------------------------------------------

Session::Session(const SessionContext& context) : context_(context) {}

Session::~Session() {
    end();
}

void Session::end() {
    if (const std::size_t dropped = notifications_.clear())
        log("%zu notifications dropped with the connection", dropped);
    handles_.clear();
    if (auto port = amsPort_.exchange(0)) context_.ports.release(port);
}

template <class... Args>
void Session::log(const char* format, Args... args) const {
    if (!context_.log) return;
    char line[256];
    const std::uint16_t port = amsPort_.load() != 0 ? amsPort_.load() : requestPort_;
    const int prefix = std::snprintf(line, sizeof line, "[%u] ", unsigned{port});
    char* rest = line + prefix;
    const std::size_t room = sizeof line - static_cast<std::size_t>(prefix);
    if constexpr (sizeof...(Args) == 0)
        std::snprintf(rest, room, "%s", format);
    else
        std::snprintf(rest, room, format, args...);
    context_.log(line);
}

Session::After Session::handleFrame(Bytes frame, ReplyBytes& reply) {
    if (auto limit = context_.faults.closeAfter(); limit && framesSeen_ >= *limit) {
        log("closing the connection after %zu frames", framesSeen_);
        return After::Close;
    }
    ++framesSeen_;
    if (context_.faults.lineSilent()) {
        log("frame of %zu bytes dropped: the line is silent", frame.size());
        return After::Continue;
    }
    auto header = frames::decodeTcpHeader(frame);
    if (!header) return After::Continue;
    if (header->command == frames::tcp::AmsPacket) return handleAmsPacket(frame, reply);
    return handleRouterCommand(header->command, frame, reply);
}

Session::After Session::handleRouterCommand(std::uint16_t command, Bytes frame, ReplyBytes& reply) {
    switch (command) {
        case frames::tcp::PortConnect:
            return answerPortConnect(frame, reply);
        case frames::tcp::PortClose:
            if (!routerServed("port close")) return After::Close;
            appendReply(reply,
                        [](frames::Buffer out) { return frames::encodePortCloseReply(out); });
            log("port close");
            return After::Close;
        case frames::tcp::GetLocalNetId:
            if (!routerServed("get local NetId")) return After::Close;
            appendReply(reply, [&](frames::Buffer out) {
                return frames::encodeGetLocalNetIdReply(out, context_.netId);
            });
            log("get local NetId");
            return After::Continue;
        default:
            log("router command 0x%04x ignored", unsigned{command});
            return After::Continue;
    }
}

Session::After Session::answerPortConnect(Bytes frame, ReplyBytes& reply) {
    if (!frames::decodePortConnectRequest(frame)) {
        log("port connect of a wrong size ignored");
        return After::Continue;
    }
    if (!context_.routes.empty() && !fromLoopback()) {
        log("port connect from %s, not a loopback address: connection closed",
            formatIpv4(*peer_).c_str());
        return After::Close;
    }
    if (amsPort_.load() == 0) {
        auto port = context_.ports.acquire();
        if (!port) {
            log("port connect: no AMS port left");
            return After::Close;
        }
        amsPort_.store(*port);
    }
    const ads::AmsAddr assigned{context_.netId, amsPort_.load()};
    appendReply(reply,
                [&](frames::Buffer out) { return frames::encodePortConnectReply(out, assigned); });
    log("port connect");
    return After::Continue;
}

Session::After Session::handleAmsPacket(Bytes frame, ReplyBytes& reply) {
    const Bytes payload = frame.subspan(frames::kTcpHeaderSize);
    const auto header = frames::decodeAmsHeader(payload);
    if (!header) {
        log("AMS packet without a whole AMS header ignored");
        return After::Continue;
    }
    // Without port connect the sender is a client with no router of its own; like a PLC's
    // router, the server drops such a connection without a word unless the sender has a route.
    requestPort_ = header->source.port;
    if (amsPort_.load() == 0 && !senderServed(header->source.netId)) return After::Close;
    if (header->stateFlags & frames::flags::Response) {
        log("AMS reply from a client ignored");
        return After::Continue;
    }
    const Bytes data = payload.subspan(frames::kAmsHeaderSize);
    if (reachesRuntime(*header, data.size(), reply)) dispatch(*header, data, reply);
    return After::Continue;
}

bool Session::reachesRuntime(const frames::AmsHeader& header, std::size_t dataSize,
                             ReplyBytes& reply) {
    const std::uint16_t commandId = header.commandId;
    auto refuse = [&](std::int32_t amsError, const std::string& why) {
        log("%s: %s -> AMS error %d", logtext::command(commandId), why.c_str(), amsError);
        appendReply(reply, [&](frames::Buffer out) {
            return frames::encodeErrorReply(out, frames::replyRoute(header), commandId,
                                            asResult(amsError));
        });
        return false;
    };
    if (header.dataLength != dataSize)
        return refuse(status::InvalidAmsLength, "ADS data length does not match the frame");
    if (!sameNetId(header.target.netId, context_.netId) &&
        !sameNetId(header.target.netId, kLocalAliasNetId))
        return refuse(status::TargetMachineNotFound,
                      "unknown target NetId " + formatNetId(header.target.netId));
    if (header.target.port != ads::kPlcRuntimePort)
        return refuse(status::TargetPortNotFound,
                      "no runtime on the target port " + std::to_string(header.target.port));
    if (context_.faults.runtimeStalled()) {
        log("%s left unanswered: the runtime stalls", logtext::command(commandId));
        return false;
    }
    return true;
}

void Session::dispatch(const frames::AmsHeader& header, Bytes data, ReplyBytes& reply) {
    const frames::AmsRoute route = frames::replyRoute(header);
    switch (header.commandId) {
        case frames::cmd::ReadDeviceInfo:
            return answerReadDeviceInfo(route, reply);
        case frames::cmd::ReadState:
            return answerReadState(route, reply);
        case frames::cmd::Read:
            return answerRead(route, data, reply);
        case frames::cmd::Write:
            return answerWrite(route, data, reply);
        case frames::cmd::ReadWrite:
            return answerReadWrite(route, data, reply);
        case frames::cmd::AddDeviceNotification:
            return answerAddNotification(header, data, reply);
        case frames::cmd::DeleteDeviceNotification:
            return answerDeleteNotification(route, data, reply);
        default:
            return answerUnsupported(route, header.commandId, reply);
    }
}

void Session::answerReadDeviceInfo(const frames::AmsRoute& route, ReplyBytes& reply) {
    frames::DeviceInfoResponse info{};
    info.result =
        asResult(context_.faults.forcedStatus(RequestKind::ReadDeviceInfo, {}).value_or(0));
    if (info.result == 0) {
        info.major = 1;
        info.minor = 0;
        info.build = 1;
        std::memcpy(info.name, kDeviceName, sizeof info.name);
    }
    log("ReadDeviceInfo -> %u", info.result);
    appendReply(reply, [&](frames::Buffer out) {
        return frames::encodeReadDeviceInfoResponse(out, route, info);
    });
}

void Session::answerReadState(const frames::AmsRoute& route, ReplyBytes& reply) {
    frames::ReadStateResponse state{};
    state.result = asResult(context_.faults.forcedStatus(RequestKind::ReadState, {}).value_or(0));
    if (state.result == 0)
        state.adsState =
            context_.faults.runtimeStopped() ? ads::adsstate::Stop : ads::adsstate::Run;
    log("ReadState -> %u, state %u", state.result, unsigned{state.adsState});
    appendReply(reply, [&](frames::Buffer out) {
        return frames::encodeReadStateResponse(out, route, state);
    });
}

void Session::answerRead(const frames::AmsRoute& route, Bytes data, ReplyBytes& reply) {
    const auto request = frames::decodeReadRequest(data);
    std::vector<std::uint8_t> value;
    std::int32_t result = status::InvalidSize;
    if (request && request->indexGroup == ads::ADSIGRP_SYM_VALBYHND)
        result = readValue(*request, value);
    else if (request)
        result = status::InvalidIndexGroup;
    // The handle's texts are made only for a log; log() itself returns at once without one.
    if (context_.log && request && request->indexGroup == ads::ADSIGRP_SYM_VALBYHND) {
        const auto id = byHandle(request->indexOffset);
        const std::string what = logtext::handle(id, request->indexOffset);
        const std::string read =
            result == status::NoError ? ", value " + logtext::value(*id, value) : "";
        log("read %s -> %d%s", what.c_str(), result, read.c_str());
    } else {
        log("Read group 0x%x offset %u -> %d", request ? request->indexGroup : 0,
            request ? request->indexOffset : 0, result);
    }
    appendReply(reply, [&](frames::Buffer out) {
        return frames::encodeReadResponse(out, route, asResult(result), value);
    });
}

void Session::answerWrite(const frames::AmsRoute& route, Bytes data, ReplyBytes& reply) {
    const auto request = frames::decodeWriteRequest(data);
    const std::string what = context_.log ? describeWrite(request) : std::string();
    const std::int32_t result = request ? carryOutWrite(*request) : status::InvalidSize;
    log("%s -> %d", what.c_str(), result);
    appendReply(reply, [&](frames::Buffer out) {
        return frames::encodeWriteResponse(out, route, asResult(result));
    });
}

std::int32_t Session::carryOutWrite(const frames::WriteRequest& request) {
    switch (request.indexGroup) {
        case ads::ADSIGRP_SYM_VALBYHND:
            return writeValue(request);
        case ads::ADSIGRP_SYM_RELEASEHND:
            return releaseHandle(request);
        default:
            return status::InvalidIndexGroup;
    }
}

std::string Session::describeWrite(const std::optional<frames::WriteRequest>& request) const {
    if (!request) return "Write whose length field disagrees with its data";
    if (request->indexGroup == ads::ADSIGRP_SYM_VALBYHND) {
        const auto id = byHandle(request->indexOffset);
        std::string text = "write " + logtext::handle(id, request->indexOffset);
        if (id) text += " = " + logtext::value(*id, request->data);
        return text;
    }
    if (request->indexGroup == ads::ADSIGRP_SYM_RELEASEHND) {
        if (request->data.size() != 4)
            return "release with " + std::to_string(request->data.size()) + " bytes";
        const std::uint32_t handle = byteorder::get32(request->data, 0);
        return "release " + logtext::handle(byHandle(handle), handle);
    }
    char text[96];
    std::snprintf(text, sizeof text, "Write group 0x%x offset %u, %zu bytes",
                  unsigned{request->indexGroup}, unsigned{request->indexOffset},
                  request->data.size());
    return text;
}

void Session::answerReadWrite(const frames::AmsRoute& route, Bytes data, ReplyBytes& reply) {
    const auto request = frames::decodeReadWriteRequest(data);
    const bool byName = request && request->indexGroup == ads::ADSIGRP_SYM_HNDBYNAME;
    std::uint32_t handle = 0;
    std::int32_t result = status::InvalidSize;
    if (byName)
        result = handleByName(*request, handle);
    else if (request)
        result = status::InvalidIndexGroup;
    std::array<std::uint8_t, 4> handleBytes{};
    byteorder::put32(handleBytes, 0, handle);
    const Bytes value = result == status::NoError ? Bytes(handleBytes) : Bytes();
    if (byName && context_.log) {
        const std::string name = logtext::printableName(request->writeData);
        log("handle by name '%s' -> %d, handle %u", name.c_str(), result, handle);
    } else {
        log("ReadWrite group 0x%x -> %d", request ? request->indexGroup : 0, result);
    }
    appendReply(reply, [&](frames::Buffer out) {
        return frames::encodeReadWriteResponse(out, route, asResult(result), value);
    });
}

void Session::answerAddNotification(const frames::AmsHeader& header, Bytes data,
                                    ReplyBytes& reply) {
    const auto request = frames::decodeAddNotificationRequest(data);
    frames::AddNotificationResponse response{};
    const std::int32_t result =
        request ? addNotification(*request, header, response.handle) : status::InvalidSize;
    response.result = asResult(result);
    if (context_.log && request && request->indexGroup == ads::ADSIGRP_SYM_VALBYHND) {
        const std::string what =
            logtext::handle(byHandle(request->indexOffset), request->indexOffset);
        const std::string mode = logtext::mode(request->mode);
        log("add notification on %s, %s, cycle %.1f ms -> %d, notification %u", what.c_str(),
            mode.c_str(), request->cycleTime / 10'000.0, result, unsigned{response.handle});
    } else {
        log("AddDeviceNotification group 0x%x -> %d", request ? unsigned{request->indexGroup} : 0U,
            result);
    }
    appendReply(reply, [&](frames::Buffer out) {
        return frames::encodeAddNotificationResponse(out, frames::replyRoute(header), response);
    });
}

void Session::answerDeleteNotification(const frames::AmsRoute& route, Bytes data,
                                       ReplyBytes& reply) {
    forgetNotificationsOfAnOldRuntime();
    const auto handle = frames::decodeDeleteNotificationRequest(data);
    std::int32_t result = status::InvalidSize;
    if (handle)
        result =
            notifications_.remove(*handle) ? status::NoError : status::NotificationHandleInvalid;
    if (handle)
        log("delete notification %u -> %d", unsigned{*handle}, result);
    else
        log("delete notification of a wrong size -> %d", result);
    appendReply(reply, [&](frames::Buffer out) {
        return frames::encodeResultOnlyReply(out, route, frames::cmd::DeleteDeviceNotification,
                                             asResult(result));
    });
}

void Session::answerUnsupported(const frames::AmsRoute& route, std::uint16_t commandId,
                                ReplyBytes& reply) {
    log("%s %u -> %d", logtext::command(commandId), unsigned{commandId},
        status::ServiceNotSupported);
    appendReply(reply, [&](frames::Buffer out) {
        return frames::encodeResultOnlyReply(out, route, commandId,
                                             asResult(status::ServiceNotSupported));
    });
}

std::optional<VarId> Session::byHandle(std::uint32_t handle) const {
    return handles_.find(handle, context_.faults.runtimeGeneration());
}

std::int32_t Session::handleByName(const frames::ReadWriteRequest& request, std::uint32_t& handle) {
    Faults& faults = context_.faults;
    if (auto forced = faults.forcedStatus(RequestKind::HandleByName, std::nullopt)) return *forced;
    if (request.readLength < 4) return status::InvalidSize;
    const std::string_view name(reinterpret_cast<const char*>(request.writeData.data()),
                                request.writeData.size());
    auto id = findSymbol(name);
    if (!id || faults.hidden(*id)) return status::SymbolNotFound;
    if (auto forced = faults.forcedStatus(RequestKind::HandleByName, id)) return *forced;
    return handles_.make(*id, faults.runtimeGeneration(), context_.runtime, handle);
}

std::int32_t Session::readValue(const frames::ReadRequest& request,
                                std::vector<std::uint8_t>& value) {
    auto id = byHandle(request.indexOffset);
    if (auto forced = context_.faults.forcedStatus(RequestKind::ReadValue, id)) return *forced;
    if (!id) return handles_.missing(request.indexOffset);
    if (request.length != symbolOf(*id).width) return status::InvalidSize;
    value = context_.runtime.read(*id);
    return status::NoError;
}

std::int32_t Session::writeValue(const frames::WriteRequest& request) {
    auto id = byHandle(request.indexOffset);
    if (auto forced = context_.faults.forcedStatus(RequestKind::WriteValue, id)) return *forced;
    if (!id) return handles_.missing(request.indexOffset);
    if (request.data.size() != symbolOf(*id).width) return status::InvalidSize;
    if (context_.faults.runtimeStopped()) return status::InvalidState;
    context_.runtime.write(*id, request.data);
    return status::NoError;
}

std::int32_t Session::releaseHandle(const frames::WriteRequest& request) {
    if (request.data.size() != 4) {
        if (auto forced = context_.faults.forcedStatus(RequestKind::ReleaseHandle, {}))
            return *forced;
        return status::InvalidSize;
    }
    const std::uint32_t handle = byteorder::get32(request.data, 0);
    auto id = byHandle(handle);
    if (auto forced = context_.faults.forcedStatus(RequestKind::ReleaseHandle, id)) return *forced;
    // A handle of an old runtime goes too, but its release says that it was stale.
    const std::int32_t result = id ? status::NoError : handles_.missing(handle);
    handles_.release(handle);
    return result;
}

std::int32_t Session::addNotification(const frames::AddNotificationRequest& request,
                                      const frames::AmsHeader& header, std::uint32_t& handle) {
    forgetNotificationsOfAnOldRuntime();
    if (request.indexGroup != ads::ADSIGRP_SYM_VALBYHND) return status::InvalidIndexGroup;
    const auto id = byHandle(request.indexOffset);
    if (!id) return handles_.missing(request.indexOffset);
    if (request.length != symbolOf(*id).width) return status::InvalidSize;
    const frames::AmsRoute toClient{header.source, header.target, 0};
    return notifications_.add(*id, request.mode, request.cycleTime, toClient, Clock::now(), handle);
}

void Session::forgetNotificationsOfAnOldRuntime() {
    const std::uint64_t generation = context_.faults.runtimeGeneration();
    if (generation == notificationGeneration_) return;
    notificationGeneration_ = generation;
    if (const std::size_t dropped = notifications_.clear())
        log("%zu notifications dropped: the runtime restarted", dropped);
}

std::optional<Session::Clock::time_point> Session::nextNotificationDue() const {
    return notifications_.nextDue();
}

void Session::collectNotifications(Clock::time_point now, std::uint64_t filetime, ReplyBytes& out) {
    forgetNotificationsOfAnOldRuntime();
    if (notifications_.empty()) return;
    // Every sample of one moment, under one lock of the runtime.
    notifications_.collect(now, filetime, context_.runtime.snapshot(), out);
}

bool Session::routerServed(const char* what) const {
    if (amsPort_.load() != 0 || context_.routes.empty() || fromLoopback()) return true;
    const bool routed =
        std::any_of(context_.routes.begin(), context_.routes.end(),
                    [&](const Route& route) { return !route.address || route.address == peer_; });
    if (routed) return true;
    log("%s from %s, not a loopback address and no route for it: connection closed", what,
        formatIpv4(*peer_).c_str());
    return false;
}

bool Session::fromLoopback() const noexcept {
    return !peer_ || (*peer_)[0] == 127;
}

bool Session::senderServed(const ads::AmsNetId& sender) const {
    const RouteCheck check = checkRoute(context_.routes, sender, peer_);
    if (check == RouteCheck::Served) return true;
    const std::string from = peer_ ? formatIpv4(*peer_) : std::string("an unknown address");
    log("AMS frame without port connect from NetId %s at %s: %s; connection closed",
        formatNetId(sender).c_str(), from.c_str(),
        check == RouteCheck::NoRoute ? "no route for that NetId"
                                     : "its route is for another address");
    return false;
}

}  // namespace tarsen::sim
