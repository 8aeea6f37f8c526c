#include "sim/Session.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "ads/Frame.h"
#include "ads/Status.h"

namespace tarsen::sim {

namespace fr = ads::frame;
namespace st = ads::status;

namespace {

constexpr std::uint32_t kRunState = 5;  // ADS state "run"
// The largest reply this server sends is the device info: 6 + 32 + 24 bytes.
constexpr std::size_t kMaxReplySize = 64;
constexpr char kDeviceName[16] = "Tarsen sim PLC";

bool sameNetId(const ads::AmsNetId& a, const ads::AmsNetId& b) noexcept {
    return std::memcmp(a.b, b.b, sizeof a.b) == 0;
}

std::uint32_t get32(Bytes in) noexcept {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

std::array<std::uint8_t, 4> put32(std::uint32_t v) noexcept {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

std::uint32_t asResult(std::int32_t code) noexcept {
    return static_cast<std::uint32_t>(code);
}

// Writes one reply frame through `encode` and appends it to `reply`.
template <class Encode>
void appendReply(std::vector<std::uint8_t>& reply, Encode encode) {
    std::array<std::uint8_t, kMaxReplySize> frame{};
    const std::size_t n = encode(fr::Buffer(frame));
    reply.insert(reply.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
}

// A name from the wire as a log shows it: at most 64 characters, anything unprintable as '?'.
std::string printableName(Bytes name) {
    std::string text;
    for (std::uint8_t c : name.first(std::min<std::size_t>(name.size(), 64)))
        text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return text;
}

const char* commandName(std::uint16_t id) noexcept {
    switch (id) {
        case fr::cmd::ReadDeviceInfo:
            return "ReadDeviceInfo";
        case fr::cmd::Read:
            return "Read";
        case fr::cmd::Write:
            return "Write";
        case fr::cmd::ReadState:
            return "ReadState";
        case fr::cmd::ReadWrite:
            return "ReadWrite";
        default:
            return "command";
    }
}

}  // namespace

// ---- AmsPortPool ----------------------------------------------------------------------------

std::optional<std::uint16_t> AmsPortPool::acquire() {
    std::lock_guard lock(mutex_);
    for (std::size_t tried = 0; tried < inUse_.size(); ++tried) {
        const std::size_t index = next_;
        next_ = (next_ + 1) % inUse_.size();
        if (!inUse_[index]) {
            inUse_[index] = true;
            ++given_;
            return static_cast<std::uint16_t>(kFirst + index);
        }
    }
    return std::nullopt;
}

void AmsPortPool::release(std::uint16_t port) {
    if (port < kFirst) return;
    std::lock_guard lock(mutex_);
    if (inUse_[port - kFirst]) --given_;
    inUse_[port - kFirst] = false;
}

std::size_t AmsPortPool::inUse() const {
    std::lock_guard lock(mutex_);
    return given_;
}

// ---- Session --------------------------------------------------------------------------------

// The ADS requests to the runtime, one member per service; each returns the ADS result.
struct Session::Dispatch {
    Session& s;

    std::optional<VarId> byHandle(std::uint32_t handle) const {
        auto found = s.handles_.find(handle);
        if (found == s.handles_.end()) return std::nullopt;
        return found->second;
    }

    std::int32_t handleByName(const fr::ReadWriteRequest& request, std::uint32_t& handle) {
        if (auto forced = s.context_.faults.forcedStatus(RequestKind::HandleByName, std::nullopt))
            return *forced;
        if (request.readLength < 4) return st::InvalidSize;
        const std::string_view name(reinterpret_cast<const char*>(request.writeData.data()),
                                    request.writeData.size());
        auto id = findSymbol(name);
        if (!id || s.context_.faults.hidden(*id)) return st::SymbolNotFound;
        if (auto forced = s.context_.faults.forcedStatus(RequestKind::HandleByName, id))
            return *forced;
        if (s.handles_.size() >= kMaxHandlesPerConnection) return st::NoMoreHandles;
        auto fresh = s.context_.runtime.newHandle();
        if (!fresh) return st::NoMoreHandles;
        s.handles_.emplace(*fresh, *id);
        s.handleCount_.store(s.handles_.size());
        handle = *fresh;
        return st::NoError;
    }

    std::int32_t readValue(const fr::ReadRequest& request, std::vector<std::uint8_t>& value) {
        auto id = byHandle(request.indexOffset);
        if (auto forced = s.context_.faults.forcedStatus(RequestKind::ReadValue, id))
            return *forced;
        if (!id) return st::SymbolNotFound;
        if (request.length != symbolOf(*id).width) return st::InvalidSize;
        value = s.context_.runtime.read(*id);
        return st::NoError;
    }

    std::int32_t writeValue(const fr::WriteRequest& request) {
        auto id = byHandle(request.indexOffset);
        if (auto forced = s.context_.faults.forcedStatus(RequestKind::WriteValue, id))
            return *forced;
        if (!id) return st::SymbolNotFound;
        if (request.data.size() != symbolOf(*id).width) return st::InvalidSize;
        s.context_.runtime.write(*id, request.data);
        return st::NoError;
    }

    std::int32_t releaseHandle(const fr::WriteRequest& request) {
        if (request.data.size() != 4) {
            if (auto forced = s.context_.faults.forcedStatus(RequestKind::ReleaseHandle, {}))
                return *forced;
            return st::InvalidSize;
        }
        const std::uint32_t handle = get32(request.data);
        auto id = byHandle(handle);
        if (auto forced = s.context_.faults.forcedStatus(RequestKind::ReleaseHandle, id))
            return *forced;
        if (!id) return st::SymbolNotFound;
        s.handles_.erase(handle);
        s.handleCount_.store(s.handles_.size());
        return st::NoError;
    }
};

Session::Session(const SessionContext& context) : context_(context) {}

Session::~Session() {
    end();
}

void Session::end() {
    handles_.clear();
    handleCount_.store(0);
    if (auto port = amsPort_.exchange(0)) context_.ports.release(port);
}

template <class... Args>
void Session::log(const char* format, Args... args) const {
    if (!context_.log) return;
    char line[256];
    const int prefix = std::snprintf(line, sizeof line, "[%u] ", unsigned{amsPort_.load()});
    char* rest = line + prefix;
    const std::size_t room = sizeof line - static_cast<std::size_t>(prefix);
    if constexpr (sizeof...(Args) == 0)
        std::snprintf(rest, room, "%s", format);
    else
        std::snprintf(rest, room, format, args...);
    context_.log(line);
}

Session::After Session::handleFrame(Bytes frame, std::vector<std::uint8_t>& reply) {
    if (auto limit = context_.faults.closeAfter(); limit && framesSeen_ >= *limit) {
        log("closing the connection after %zu frames", framesSeen_);
        return After::Close;
    }
    ++framesSeen_;
    auto header = fr::decodeTcpHeader(frame);
    if (!header) return After::Continue;
    if (header->command == fr::tcp::AmsPacket) return handleAmsPacket(frame, reply);
    return handleRouterCommand(header->command, frame, reply);
}

Session::After Session::handleRouterCommand(std::uint16_t command, Bytes frame,
                                            std::vector<std::uint8_t>& reply) {
    switch (command) {
        case fr::tcp::PortConnect: {
            if (!fr::decodePortConnectRequest(frame)) {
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
                        [&](fr::Buffer out) { return fr::encodePortConnectReply(out, assigned); });
            log("port connect");
            return After::Continue;
        }
        case fr::tcp::PortClose:
            appendReply(reply, [](fr::Buffer out) { return fr::encodePortCloseReply(out); });
            log("port close");
            return After::Close;
        case fr::tcp::GetLocalNetId:
            appendReply(reply, [&](fr::Buffer out) {
                return fr::encodeGetLocalNetIdReply(out, context_.netId);
            });
            log("get local NetId");
            return After::Continue;
        default:
            log("router command 0x%04x ignored", unsigned{command});
            return After::Continue;
    }
}

Session::After Session::handleAmsPacket(Bytes frame, std::vector<std::uint8_t>& reply) {
    Bytes payload = frame.subspan(fr::kTcpHeaderSize);
    auto header = fr::decodeAmsHeader(payload);
    if (!header) {
        log("AMS packet without a whole AMS header ignored");
        return After::Continue;
    }
    // Without port connect the sender is a client with no router of its own; like a PLC's
    // router, the server drops such a connection without a word unless the sender has a route.
    if (amsPort_.load() == 0 && !senderServed(header->source.netId)) return After::Close;
    if (header->stateFlags & fr::flags::Response) {
        log("AMS reply from a client ignored");
        return After::Continue;
    }
    const fr::AmsRoute route = fr::replyRoute(*header);
    const std::uint16_t commandId = header->commandId;
    auto refuse = [&](std::int32_t amsError, const char* why) {
        log("%s: %s -> AMS error %d", commandName(commandId), why, amsError);
        appendReply(reply, [&](fr::Buffer out) {
            return fr::encodeErrorReply(out, route, commandId, asResult(amsError));
        });
        return After::Continue;
    };
    if (header->dataLength != payload.size() - fr::kAmsHeaderSize)
        return refuse(st::InvalidAmsLength, "ADS data length does not match the frame");
    if (!sameNetId(header->target.netId, context_.netId) &&
        !sameNetId(header->target.netId, kLocalAliasNetId))
        return refuse(st::TargetMachineNotFound, "unknown target NetId");
    if (header->target.port != ads::kPlcRuntimePort)
        return refuse(st::TargetPortNotFound, "no runtime on the target port");
    if (context_.faults.runtimeStalled()) {
        log("%s left unanswered: the runtime stalls", commandName(commandId));
        return After::Continue;
    }

    Bytes data = payload.subspan(fr::kAmsHeaderSize);
    Dispatch dispatch{*this};
    Faults& faults = context_.faults;
    switch (commandId) {
        case fr::cmd::ReadDeviceInfo: {
            fr::DeviceInfoResponse info{};
            info.result =
                asResult(faults.forcedStatus(RequestKind::ReadDeviceInfo, {}).value_or(0));
            if (info.result == 0) {
                info.major = 1;
                info.minor = 0;
                info.build = 1;
                std::memcpy(info.name, kDeviceName, sizeof info.name);
            }
            log("ReadDeviceInfo -> %u", info.result);
            appendReply(reply, [&](fr::Buffer out) {
                return fr::encodeReadDeviceInfoResponse(out, route, info);
            });
            return After::Continue;
        }
        case fr::cmd::ReadState: {
            fr::ReadStateResponse state{};
            state.result = asResult(faults.forcedStatus(RequestKind::ReadState, {}).value_or(0));
            if (state.result == 0) state.adsState = kRunState;
            log("ReadState -> %u", state.result);
            appendReply(reply, [&](fr::Buffer out) {
                return fr::encodeReadStateResponse(out, route, state);
            });
            return After::Continue;
        }
        case fr::cmd::Read: {
            auto request = fr::decodeReadRequest(data);
            std::vector<std::uint8_t> value;
            std::int32_t result = st::InvalidSize;
            if (request && request->indexGroup == ads::ADSIGRP_SYM_VALBYHND)
                result = dispatch.readValue(*request, value);
            else if (request)
                result = st::InvalidIndexGroup;
            log("Read group 0x%x offset %u -> %d", request ? request->indexGroup : 0,
                request ? request->indexOffset : 0, result);
            appendReply(reply, [&](fr::Buffer out) {
                return fr::encodeReadResponse(out, route, asResult(result), value);
            });
            return After::Continue;
        }
        case fr::cmd::Write: {
            auto request = fr::decodeWriteRequest(data);
            std::int32_t result = st::InvalidSize;
            if (request && request->indexGroup == ads::ADSIGRP_SYM_VALBYHND)
                result = dispatch.writeValue(*request);
            else if (request && request->indexGroup == ads::ADSIGRP_SYM_RELEASEHND)
                result = dispatch.releaseHandle(*request);
            else if (request)
                result = st::InvalidIndexGroup;
            log("Write group 0x%x offset %u, %zu bytes -> %d", request ? request->indexGroup : 0,
                request ? request->indexOffset : 0, request ? request->data.size() : 0, result);
            appendReply(reply, [&](fr::Buffer out) {
                return fr::encodeWriteResponse(out, route, asResult(result));
            });
            return After::Continue;
        }
        case fr::cmd::ReadWrite: {
            auto request = fr::decodeReadWriteRequest(data);
            std::uint32_t handle = 0;
            std::int32_t result = st::InvalidSize;
            if (request && request->indexGroup == ads::ADSIGRP_SYM_HNDBYNAME)
                result = dispatch.handleByName(*request, handle);
            else if (request)
                result = st::InvalidIndexGroup;
            const auto handleBytes = put32(handle);
            const Bytes value = result == st::NoError ? Bytes(handleBytes) : Bytes();
            if (request && request->indexGroup == ads::ADSIGRP_SYM_HNDBYNAME) {
                const std::string name = printableName(request->writeData);
                log("handle by name '%s' -> %d, handle %u", name.c_str(), result, handle);
            } else {
                log("ReadWrite group 0x%x -> %d", request ? request->indexGroup : 0, result);
            }
            appendReply(reply, [&](fr::Buffer out) {
                return fr::encodeReadWriteResponse(out, route, asResult(result), value);
            });
            return After::Continue;
        }
        default:
            log("%s %u -> %d", commandName(commandId), unsigned{commandId},
                st::ServiceNotSupported);
            appendReply(reply, [&](fr::Buffer out) {
                return fr::encodeResultOnlyReply(out, route, commandId,
                                                 asResult(st::ServiceNotSupported));
            });
            return After::Continue;
    }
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

// ---- StreamProcessor ------------------------------------------------------------------------

StreamProcessor::StreamProcessor(const SessionContext& context, std::uint32_t maxPayloadLength)
    : session_(context), maxPayloadLength_(maxPayloadLength) {}

void StreamProcessor::append(Bytes received) {
    buffer_.insert(buffer_.end(), received.begin(), received.end());
}

StreamProcessor::Step StreamProcessor::next(std::vector<std::uint8_t>& reply) {
    const Bytes pending = Bytes(buffer_).subspan(consumed_);
    const fr::FrameSize size = fr::measureFrame(pending, maxPayloadLength_);
    if (size.status == fr::FrameStatus::TooLong) return Step::Broken;
    if (size.status == fr::FrameStatus::Incomplete) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
        return Step::NeedMore;
    }
    const Session::After after = session_.handleFrame(pending.first(size.frameSize), reply);
    consumed_ += size.frameSize;
    return after == Session::After::Close ? Step::Close : Step::Answered;
}

StreamProcessor::Step StreamProcessor::process(Bytes received, std::vector<std::uint8_t>& reply) {
    append(received);
    for (;;) {
        const Step step = next(reply);
        if (step != Step::Answered) return step;
    }
}

}  // namespace tarsen::sim
