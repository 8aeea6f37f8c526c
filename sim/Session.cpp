/*
 * Runs the server side of one AMS/TCP connection on plain byte buffers: StreamProcessor cuts the
 * received bytes into frames and Session answers them. handleFrame() sends a router command to
 * handleRouterCommand() and an AMS packet through the sender and target checks; dispatch() then
 * picks the member that appends the reply. A client first asks for a handle by variable name;
 * value reads, writes and releases then name that handle. The session keeps its handles until they
 * are released or end() runs, and its AMS port until end(). Faults are asked along the way and can
 * replace a result, silence the runtime or close the connection.
 */
#include "sim/Session.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "ads/ByteOrder.h"
#include "ads/Status.h"

namespace tarsen::sim {

namespace fr = ads::frame;
namespace st = ads::status;
namespace bo = ads::byteorder;

namespace {

constexpr std::uint32_t kRunState = 5;  // ADS state "run"
// The largest reply this server sends is the device info: 6 + 32 + 24 bytes.
constexpr std::size_t kMaxReplySize = 64;
constexpr char kDeviceName[16] = "Tarsen sim PLC";

bool sameNetId(const ads::AmsNetId& a, const ads::AmsNetId& b) noexcept {
    return std::memcmp(a.b, b.b, sizeof a.b) == 0;
}

std::uint32_t asResult(std::int32_t code) noexcept {
    return static_cast<std::uint32_t>(code);
}

// A variable's value as the log shows it: TRUE or FALSE for a BOOL, the number for a REAL, the
// size for bytes of another width.
std::string valueText(VarId id, Bytes bytes) {
    const Symbol& symbol = symbolOf(id);
    // A write's bytes come here before writeValue() checks their size, so the width test has to
    // come first: bytes[0] and get32() below need that many bytes. What is not a BOOL is taken as
    // the four bytes of a float.
    if (bytes.size() != symbol.width) return std::to_string(bytes.size()) + " bytes";
    if (symbol.type == PlcType::Bool) return bytes[0] != 0 ? "TRUE" : "FALSE";
    char text[32];
    std::snprintf(text, sizeof text, "%g",
                  static_cast<double>(std::bit_cast<float>(bo::get32(bytes, 0))));
    return text;
}

// The symbol a handle names, as the log shows it.
std::string handleText(std::optional<VarId> id, std::uint32_t handle) {
    const std::string number = "handle " + std::to_string(handle);
    return id ? std::string(symbolOf(*id).name) + " (" + number + ")" : number + " (not held)";
}

// Writes one reply frame through `encode` and appends it to `reply`.
template <class Encode>
void appendReply(std::vector<std::uint8_t>& reply, Encode encode) {
    // The frame is built in a fixed buffer and only the n bytes that encode() reports are
    // appended, so replies already waiting in `reply` stay in front. A reply larger than
    // kMaxReplySize needs that constant raised.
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

// ---- Session --------------------------------------------------------------------------------

Session::Session(const SessionContext& context) : context_(context) {}

Session::~Session() {
    end();
}

// Runs again from the destructor after an explicit call. exchange(0) hands out the port once, so
// the second run releases nothing, and a port since given to another session is not freed.
void Session::end() {
    handles_.clear();
    handleCount_.store(0);
    if (auto port = amsPort_.exchange(0)) context_.ports.release(port);
}

template <class... Args>
void Session::log(const char* format, Args... args) const {
    if (!context_.log) return;
    char line[256];
    const std::uint16_t port = amsPort_.load() != 0 ? amsPort_.load() : requestPort_;
    const int prefix = std::snprintf(line, sizeof line, "[%u] ", unsigned{port});
    char* rest = line + prefix;
    // The longest prefix, "[65535] ", takes 8 of the 256 bytes and leaves 248, so a message is cut
    // after 247 characters and still ends in a zero.
    const std::size_t room = sizeof line - static_cast<std::size_t>(prefix);
    if constexpr (sizeof...(Args) == 0)
        std::snprintf(rest, room, "%s", format);
    else
        std::snprintf(rest, room, format, args...);
    context_.log(line);
}

Session::After Session::handleFrame(Bytes frame, ReplyBytes& reply) {
    // framesSeen_ counts the frames before this one. With a limit of 3 the first three are handled
    // and the fourth closes the connection without a reply; a limit of 0 closes at the first.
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

Session::After Session::handleRouterCommand(std::uint16_t command, Bytes frame, ReplyBytes& reply) {
    switch (command) {
        case fr::tcp::PortConnect:
            return answerPortConnect(frame, reply);
        case fr::tcp::PortClose:
            // Close only tells the caller what to do after sending the reply. The port and the
            // handles stay with the session until end() or the destructor.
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

Session::After Session::answerPortConnect(Bytes frame, ReplyBytes& reply) {
    if (!fr::decodePortConnectRequest(frame)) {
        log("port connect of a wrong size ignored");
        return After::Continue;
    }
    // Once routes are set, port connect is for local clients alone, since a session that holds a
    // port skips the route check in handleAmsPacket(). The log call can read *peer_ because
    // fromLoopback() is true for an unknown address.
    if (!context_.routes.empty() && !fromLoopback()) {
        log("port connect from %s, not a loopback address: connection closed",
            formatIpv4(*peer_).c_str());
        return After::Close;
    }
    // A repeated port connect gets the port already held, so a session holds one port at most.
    // With the pool drained the connection closes without a reply.
    if (amsPort_.load() == 0) {
        auto port = context_.ports.acquire();
        if (!port) {
            log("port connect: no AMS port left");
            return After::Close;
        }
        amsPort_.store(*port);
    }
    const ads::AmsAddr assigned{context_.netId, amsPort_.load()};
    appendReply(reply, [&](fr::Buffer out) { return fr::encodePortConnectReply(out, assigned); });
    log("port connect");
    return After::Continue;
}

Session::After Session::handleAmsPacket(Bytes frame, ReplyBytes& reply) {
    const Bytes payload = frame.subspan(fr::kTcpHeaderSize);
    const auto header = fr::decodeAmsHeader(payload);
    if (!header) {
        log("AMS packet without a whole AMS header ignored");
        return After::Continue;
    }
    // Without port connect the sender is a client with no router of its own; like a PLC's
    // router, the server drops such a connection without a word unless the sender has a route.
    requestPort_ = header->source.port;
    // requestPort_ is set first so that a refusal logged by senderServed() already shows the
    // sender's own port. After a port connect amsPort_ is not 0 and the routes are not asked.
    if (amsPort_.load() == 0 && !senderServed(header->source.netId)) return After::Close;
    if (header->stateFlags & fr::flags::Response) {
        log("AMS reply from a client ignored");
        return After::Continue;
    }
    const Bytes data = payload.subspan(fr::kAmsHeaderSize);
    if (reachesRuntime(*header, data.size(), reply)) dispatch(*header, data, reply);
    return After::Continue;
}

bool Session::reachesRuntime(const fr::AmsHeader& header, std::size_t dataSize, ReplyBytes& reply) {
    const std::uint16_t commandId = header.commandId;
    auto refuse = [&](std::int32_t amsError, const std::string& why) {
        log("%s: %s -> AMS error %d", commandName(commandId), why.c_str(), amsError);
        appendReply(reply, [&](fr::Buffer out) {
            return fr::encodeErrorReply(out, fr::replyRoute(header), commandId, asResult(amsError));
        });
        return false;
    };
    // The order of the checks decides which error a client sees: a header that says 12 data bytes
    // over a frame with 16 is refused for its length even if its target is wrong too.
    if (header.dataLength != dataSize)
        return refuse(st::InvalidAmsLength, "ADS data length does not match the frame");
    if (!sameNetId(header.target.netId, context_.netId) &&
        !sameNetId(header.target.netId, kLocalAliasNetId))
        return refuse(st::TargetMachineNotFound,
                      "unknown target NetId " + formatNetId(header.target.netId));
    if (header.target.port != ads::kPlcRuntimePort)
        return refuse(st::TargetPortNotFound,
                      "no runtime on the target port " + std::to_string(header.target.port));
    // Asked last, so a stalled runtime falls silent only for requests that would have reached it;
    // a wrong NetId or port still gets its error.
    if (context_.faults.runtimeStalled()) {
        log("%s left unanswered: the runtime stalls", commandName(commandId));
        return false;
    }
    return true;
}

void Session::dispatch(const fr::AmsHeader& header, Bytes data, ReplyBytes& reply) {
    // Each branch, the default too, appends one reply, so a request that got past reachesRuntime()
    // is answered even when its data cannot be decoded.
    const fr::AmsRoute route = fr::replyRoute(header);
    switch (header.commandId) {
        case fr::cmd::ReadDeviceInfo:
            return answerReadDeviceInfo(route, reply);
        case fr::cmd::ReadState:
            return answerReadState(route, reply);
        case fr::cmd::Read:
            return answerRead(route, data, reply);
        case fr::cmd::Write:
            return answerWrite(route, data, reply);
        case fr::cmd::ReadWrite:
            return answerReadWrite(route, data, reply);
        default:
            return answerUnsupported(route, header.commandId, reply);
    }
}

void Session::answerReadDeviceInfo(const fr::AmsRoute& route, ReplyBytes& reply) {
    fr::DeviceInfoResponse info{};
    info.result =
        asResult(context_.faults.forcedStatus(RequestKind::ReadDeviceInfo, {}).value_or(0));
    if (info.result == 0) {
        info.major = 1;
        info.minor = 0;
        info.build = 1;
        std::memcpy(info.name, kDeviceName, sizeof info.name);
    }
    log("ReadDeviceInfo -> %u", info.result);
    appendReply(reply,
                [&](fr::Buffer out) { return fr::encodeReadDeviceInfoResponse(out, route, info); });
}

void Session::answerReadState(const fr::AmsRoute& route, ReplyBytes& reply) {
    fr::ReadStateResponse state{};
    state.result = asResult(context_.faults.forcedStatus(RequestKind::ReadState, {}).value_or(0));
    if (state.result == 0) state.adsState = kRunState;
    log("ReadState -> %u", state.result);
    appendReply(reply,
                [&](fr::Buffer out) { return fr::encodeReadStateResponse(out, route, state); });
}

void Session::answerRead(const fr::AmsRoute& route, Bytes data, ReplyBytes& reply) {
    const auto request = fr::decodeReadRequest(data);
    std::vector<std::uint8_t> value;
    // Stands when the request cannot be decoded. `value` is filled only at the end of a successful
    // read, so an error reply carries no value bytes.
    std::int32_t result = st::InvalidSize;
    if (request && request->indexGroup == ads::ADSIGRP_SYM_VALBYHND)
        result = readValue(*request, value);
    else if (request)
        result = st::InvalidIndexGroup;
    // The handle's texts are made only for a log; log() itself returns at once without one.
    if (context_.log && request && request->indexGroup == ads::ADSIGRP_SYM_VALBYHND) {
        const auto id = byHandle(request->indexOffset);
        const std::string what = handleText(id, request->indexOffset);
        const std::string read = result == st::NoError ? ", value " + valueText(*id, value) : "";
        log("read %s -> %d%s", what.c_str(), result, read.c_str());
    } else {
        log("Read group 0x%x offset %u -> %d", request ? request->indexGroup : 0,
            request ? request->indexOffset : 0, result);
    }
    appendReply(reply, [&](fr::Buffer out) {
        return fr::encodeReadResponse(out, route, asResult(result), value);
    });
}

void Session::answerWrite(const fr::AmsRoute& route, Bytes data, ReplyBytes& reply) {
    const auto request = fr::decodeWriteRequest(data);
    // A request that cannot be decoded leaves the group at 0, which matches neither symbol group,
    // so both branches below can read *request.
    const std::uint32_t group = request ? request->indexGroup : 0;
    std::int32_t result = st::InvalidSize;
    const bool logging = static_cast<bool>(context_.log);  // the texts are for a log alone
    std::string logged;  // what the log says of a write or release, before the result
    if (group == ads::ADSIGRP_SYM_VALBYHND) {
        if (logging) {
            const auto id = byHandle(request->indexOffset);
            logged = "write " + handleText(id, request->indexOffset);
            if (id) logged += " = " + valueText(*id, request->data);
        }
        result = writeValue(*request);
    } else if (group == ads::ADSIGRP_SYM_RELEASEHND) {
        // The text is made before releaseHandle() runs, because the variable's name can no longer
        // be found once the handle is erased. The size is checked first, as get32() needs four
        // bytes.
        if (logging && request->data.size() == 4) {
            const std::uint32_t handle = bo::get32(request->data, 0);
            logged = "release " + handleText(byHandle(handle), handle);
        } else if (logging) {
            logged = "release with " + std::to_string(request->data.size()) + " bytes";
        }
        result = releaseHandle(*request);
    } else if (request) {
        result = st::InvalidIndexGroup;
    }
    if (!logged.empty())
        log("%s -> %d", logged.c_str(), result);
    else
        log("Write group 0x%x offset %u, %zu bytes -> %d", group,
            request ? request->indexOffset : 0, request ? request->data.size() : 0, result);
    appendReply(reply, [&](fr::Buffer out) {
        return fr::encodeWriteResponse(out, route, asResult(result));
    });
}

void Session::answerReadWrite(const fr::AmsRoute& route, Bytes data, ReplyBytes& reply) {
    const auto request = fr::decodeReadWriteRequest(data);
    const bool byName = request && request->indexGroup == ads::ADSIGRP_SYM_HNDBYNAME;
    std::uint32_t handle = 0;
    std::int32_t result = st::InvalidSize;
    if (byName)
        result = handleByName(*request, handle);
    else if (request)
        result = st::InvalidIndexGroup;
    std::array<std::uint8_t, 4> handleBytes{};
    bo::put32(handleBytes, 0, handle);
    // `value` is only a view of handleBytes, so the array must live until the reply is encoded. On
    // an error the view is empty and the reply carries no handle.
    const Bytes value = result == st::NoError ? Bytes(handleBytes) : Bytes();
    if (byName && context_.log) {
        const std::string name = printableName(request->writeData);
        log("handle by name '%s' -> %d, handle %u", name.c_str(), result, handle);
    } else {
        log("ReadWrite group 0x%x -> %d", request ? request->indexGroup : 0, result);
    }
    appendReply(reply, [&](fr::Buffer out) {
        return fr::encodeReadWriteResponse(out, route, asResult(result), value);
    });
}

void Session::answerUnsupported(const fr::AmsRoute& route, std::uint16_t commandId,
                                ReplyBytes& reply) {
    log("%s %u -> %d", commandName(commandId), unsigned{commandId}, st::ServiceNotSupported);
    appendReply(reply, [&](fr::Buffer out) {
        return fr::encodeResultOnlyReply(out, route, commandId, asResult(st::ServiceNotSupported));
    });
}

std::optional<VarId> Session::byHandle(std::uint32_t handle) const {
    auto found = handles_.find(handle);
    if (found == handles_.end()) return std::nullopt;
    return found->second;
}

std::int32_t Session::handleByName(const fr::ReadWriteRequest& request, std::uint32_t& handle) {
    Faults& faults = context_.faults;
    // Faults are asked twice: first without a variable, before the request is checked at all, then
    // below with the variable once its name is found and not hidden.
    if (auto forced = faults.forcedStatus(RequestKind::HandleByName, std::nullopt)) return *forced;
    if (request.readLength < 4) return st::InvalidSize;
    const std::string_view name(reinterpret_cast<const char*>(request.writeData.data()),
                                request.writeData.size());
    auto id = findSymbol(name);
    // A hidden variable gets the same answer as one that does not exist.
    if (!id || faults.hidden(*id)) return st::SymbolNotFound;
    if (auto forced = faults.forcedStatus(RequestKind::HandleByName, id)) return *forced;
    // Checked before newHandle(), so a request refused here uses up no handle of the runtime. A
    // name asked for twice is given a second handle, and both count towards the limit: with 2048
    // held the next request fails.
    if (handles_.size() >= kMaxHandlesPerConnection) return st::NoMoreHandles;
    auto fresh = context_.runtime.newHandle();
    if (!fresh) return st::NoMoreHandles;
    handles_.emplace(*fresh, *id);
    // Other threads read this count and must not touch the map, so it is stored anew after each
    // change of handles_.
    handleCount_.store(handles_.size());
    handle = *fresh;
    return st::NoError;
}

std::int32_t Session::readValue(const fr::ReadRequest& request, std::vector<std::uint8_t>& value) {
    auto id = byHandle(request.indexOffset);
    // The fault comes before the handle check, so it can answer even for a handle this session
    // does not hold; id is then empty.
    if (auto forced = context_.faults.forcedStatus(RequestKind::ReadValue, id)) return *forced;
    if (!id) return st::SymbolNotFound;
    // The length must match exactly: for a variable of width 4, a request for 2 or 8 bytes fails
    // and nothing is read.
    if (request.length != symbolOf(*id).width) return st::InvalidSize;
    value = context_.runtime.read(*id);
    return st::NoError;
}

std::int32_t Session::writeValue(const fr::WriteRequest& request) {
    auto id = byHandle(request.indexOffset);
    if (auto forced = context_.faults.forcedStatus(RequestKind::WriteValue, id)) return *forced;
    if (!id) return st::SymbolNotFound;
    if (request.data.size() != symbolOf(*id).width) return st::InvalidSize;
    context_.runtime.write(*id, request.data);
    return st::NoError;
}

std::int32_t Session::releaseHandle(const fr::WriteRequest& request) {
    if (request.data.size() != 4) {
        if (auto forced = context_.faults.forcedStatus(RequestKind::ReleaseHandle, {}))
            return *forced;
        return st::InvalidSize;
    }
    const std::uint32_t handle = bo::get32(request.data, 0);
    auto id = byHandle(handle);
    // A forced status returns before the erase: the handle stays held, still counts towards the
    // limit and can be released later. A second release of a freed handle ends in SymbolNotFound
    // unless a status is forced.
    if (auto forced = context_.faults.forcedStatus(RequestKind::ReleaseHandle, id)) return *forced;
    if (!id) return st::SymbolNotFound;
    handles_.erase(handle);
    handleCount_.store(handles_.size());
    return st::NoError;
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
    // Handled bytes are dropped only here, so a batch of frames costs one move. With 100 bytes
    // holding two frames of 40, consumed_ goes to 40 and 80; then the 20 bytes left move to the
    // front and consumed_ returns to 0.
    if (size.status == fr::FrameStatus::Incomplete) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
        return Step::NeedMore;
    }
    // `pending` points into buffer_, so the buffer must not change while the frame is handled.
    // consumed_ moves on even when the answer is Close, so the frame is not handled twice.
    const Session::After after = session_.handleFrame(pending.first(size.frameSize), reply);
    consumed_ += size.frameSize;
    return after == Session::After::Close ? Step::Close : Step::Answered;
}

StreamProcessor::Step StreamProcessor::process(Bytes received, std::vector<std::uint8_t>& reply) {
    append(received);
    // Replies to the whole frames received so far gather in `reply` in order. The loop stops at
    // Close or Broken, and frames behind that point stay buffered and unanswered.
    for (;;) {
        const Step step = next(reply);
        if (step != Step::Answered) return step;
    }
}

}  // namespace tarsen::sim
