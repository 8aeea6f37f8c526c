/*
 * Answers the ADS requests one connection makes to the PLC runtime and gathers its notification
 * frames. handle() picks an answer method by command; that method decodes the data it needs,
 * carries the request out, logs the outcome and appends a reply, also when the request is refused.
 * Bytes to be returned pass through read_, which is cleared at each Read and ReadWrite and sent
 * only on success. variables_ knows the connection's handles and notifications_ its notifications;
 * end() clears both. Before a notification is added, deleted or collected, those on variables of
 * an earlier runtime generation are dropped.
 */
#include "sim/detail/RuntimeService.h"

#include <cstdio>
#include <cstring>

#include "ads/Ams.h"
#include "ads/Status.h"
#include "sim/detail/LogText.h"
#include "sim/detail/SymbolTable.h"
#include "wire/ByteOrder.h"

namespace tarsen::sim {

namespace frames = ads::frame;
namespace status = ads::status;
namespace byteorder = ads::byteorder;

namespace {

// Fourteen characters and two zeros: the array is copied as a block of fixed size, not as a
// string.
constexpr char kDeviceName[16] = "Tarsen sim PLC";

// Status codes are signed in this code and unsigned in a reply; the cast keeps the bits of a
// negative code.
std::uint32_t asResult(std::int32_t code) noexcept {
    return static_cast<std::uint32_t>(code);
}

// In these two groups the index offset leads to a variable, as its handle or as its place in the
// data area, so the log can name it.
bool byVariable(std::uint32_t group) noexcept {
    return group == ads::ADSIGRP_SYM_VALBYHND || group == kDataAreaGroup;
}

// The name of a service of the symbol description, for the log.
const char* symbolServiceName(std::uint32_t group) noexcept {
    switch (group) {
        case ads::ADSIGRP_SYM_VERSION:
            return "symbol version";
        case ads::ADSIGRP_SYM_UPLOAD:
            return "symbol upload";
        case ads::ADSIGRP_SYM_UPLOADINFO2:
        case kSymbolUploadInfoGroup:
            return "symbol upload information";
        default:
            // Null makes logRead() fall back to the bare group and offset.
            return nullptr;
    }
}

}  // namespace

RuntimeService::RuntimeService(const SessionContext& context, const SessionLog& log)
    : context_(context), log_(log), variables_(context) {}

// Logs only when there was something to drop, so a connection without notifications ends without a
// line.
void RuntimeService::end() {
    if (const std::size_t dropped = notifications_.clear())
        log_("%zu notifications dropped with the connection", dropped);
    variables_.clear();
}

void RuntimeService::handle(const frames::AmsHeader& header, Bytes data, ReplyBytes& reply) {
    // The reply route serves the answers. Adding a notification needs the whole header instead,
    // since its samples go out later on a route of their own.
    const Route route = frames::replyRoute(header);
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

void RuntimeService::answerReadDeviceInfo(const Route& route, ReplyBytes& reply) {
    frames::DeviceInfoResponse info{};
    // A forced status stands in for the result. When it is not 0, the version and name stay zeros
    // from the initialisation of `info`.
    info.result =
        asResult(context_.faults.forcedStatus(RequestKind::ReadDeviceInfo, {}).value_or(0));
    if (info.result == 0) {
        info.major = 1;
        info.minor = 0;
        info.build = 1;
        std::memcpy(info.name, kDeviceName, sizeof info.name);
    }
    log_("ReadDeviceInfo -> %u", info.result);
    appendReply(reply, [&](frames::Buffer out) {
        return frames::encodeReadDeviceInfoResponse(out, route, info);
    });
}

void RuntimeService::answerReadState(const Route& route, ReplyBytes& reply) {
    frames::ReadStateResponse state{};
    // Works like ReadDeviceInfo: with a forced error the state stays 0, and Stop or Run is filled
    // in only for a result of 0.
    state.result = asResult(context_.faults.forcedStatus(RequestKind::ReadState, {}).value_or(0));
    if (state.result == 0)
        state.adsState =
            context_.faults.runtimeStopped() ? ads::adsstate::Stop : ads::adsstate::Run;
    log_("ReadState -> %u, state %u", state.result, unsigned{state.adsState});
    appendReply(reply, [&](frames::Buffer out) {
        return frames::encodeReadStateResponse(out, route, state);
    });
}

void RuntimeService::answerRead(const Route& route, Bytes data, ReplyBytes& reply) {
    const auto request = frames::decodeReadRequest(data);
    // Without this, a refused read would leave the bytes of an earlier request to be counted in
    // the log.
    read_.clear();
    const std::int32_t result = request ? carryOutRead(*request) : status::InvalidSize;
    if (!request)
        log_("Read of a wrong size -> %d", result);
    else if (log_.on())
        logRead(*request, result);
    // An error is answered with no data, whatever read_ holds.
    const Bytes value = result == status::NoError ? Bytes(read_) : Bytes();
    appendReply(
        reply,
        [&](frames::Buffer out) {
            return frames::encodeReadResponse(out, route, asResult(result), value);
        },
        frames::frameSizeForAmsData(frames::kReadResponseDataSize + value.size()));
}

// Leaves the bytes in read_ and returns the status; the caller sends them. Each service checks its
// own offset and length, so an unknown group is the only thing refused here.
std::int32_t RuntimeService::carryOutRead(const frames::ReadRequest& request) {
    switch (request.indexGroup) {
        case ads::ADSIGRP_SYM_VALBYHND:
        case kDataAreaGroup: {
            ProcessImage::Value value;
            const std::int32_t result = variables_.read(request, value);
            if (result == status::NoError) read_.assign(value.view().begin(), value.view().end());
            return result;
        }
        case ads::ADSIGRP_SYM_VERSION:
            return readSymbolVersion(request);
        case ads::ADSIGRP_SYM_UPLOADINFO2:
            return readUploadInfo(request, ads::symbols::kUploadInfoSize);
        case kSymbolUploadInfoGroup:
            return readUploadInfo(request, ads::symbols::kShortUploadInfoSize);
        case ads::ADSIGRP_SYM_UPLOAD:
            return readUpload(request);
        default:
            return status::InvalidIndexGroup;
    }
}

void RuntimeService::logRead(const frames::ReadRequest& request, std::int32_t result) const {
    if (byVariable(request.indexGroup)) {
        const std::string what = nameOf(request.indexGroup, request.indexOffset);
        std::string read;
        if (result == status::NoError) {
            VariableServices::Target target{};
            // The request carries no type, so the variable is resolved again to learn how to print
            // the bytes in read_.
            variables_.resolve(request.indexGroup, request.indexOffset, std::nullopt, target);
            read = ", value " + logtext::value(target.type, read_);
        }
        log_("read %s -> %d%s", what.c_str(), result, read.c_str());
    } else if (const char* service = symbolServiceName(request.indexGroup)) {
        log_("read %s -> %d, %zu bytes", service, result, read_.size());
    } else {
        log_("Read group 0x%x offset %u -> %d", request.indexGroup, request.indexOffset, result);
    }
}

std::int32_t RuntimeService::readSymbolVersion(const frames::ReadRequest& request) {
    // A forced status goes before the checks of the request, so it is returned even for a wrong
    // offset or length.
    if (auto forced = context_.faults.forcedStatus(RequestKind::SymbolVersion, {})) return *forced;
    if (request.indexOffset != 0) return status::InvalidIndexOffset;
    // A longer buffer is accepted and still gets one byte; a notification on the same group must
    // ask for exactly one.
    if (request.length < 1) return status::InvalidSize;
    read_.assign(1, context_.faults.symbolVersion());
    return status::NoError;
}

std::int32_t RuntimeService::readUploadInfo(const frames::ReadRequest& request, std::size_t size) {
    if (auto forced = context_.faults.forcedStatus(RequestKind::SymbolUpload, {})) return *forced;
    if (request.indexOffset != 0) return status::InvalidIndexOffset;
    if (request.length < size) return status::InvalidSize;
    // Built from the current program at each request, so the description follows a newly loaded
    // program.
    const SymbolTable table(context_.faults.program());
    // The encoder is given room for the long form. Cutting it to `size` afterwards makes the short
    // form the first bytes of the long one.
    read_.resize(ads::symbols::kUploadInfoSize);
    ads::symbols::encodeUploadInfo(read_, table.uploadInfo());
    read_.resize(size);
    return status::NoError;
}

std::int32_t RuntimeService::readUpload(const frames::ReadRequest& request) {
    if (auto forced = context_.faults.forcedStatus(RequestKind::SymbolUpload, {})) return *forced;
    if (request.indexOffset != 0) return status::InvalidIndexOffset;
    // The requested length goes to the table, which decides whether the upload fits and fills
    // read_.
    return SymbolTable(context_.faults.program()).upload(request.length, read_);
}

void RuntimeService::answerWrite(const Route& route, Bytes data, ReplyBytes& reply) {
    const auto request = frames::decodeWriteRequest(data);
    // Described before it is carried out: a release takes the handle away, and its name could no
    // longer be found for the log. The text is built only when the log is on.
    const std::string what = log_.on() ? describeWrite(request) : std::string();
    const std::int32_t result = request ? carryOutWrite(*request) : status::InvalidSize;
    log_("%s -> %d", what.c_str(), result);
    appendReply(reply, [&](frames::Buffer out) {
        return frames::encodeWriteResponse(out, route, asResult(result));
    });
}

// Returns a status only, as a write has no data to send back. Releasing a handle is a write too,
// with the handle as its data.
std::int32_t RuntimeService::carryOutWrite(const frames::WriteRequest& request) {
    switch (request.indexGroup) {
        case ads::ADSIGRP_SYM_VALBYHND:
        case kDataAreaGroup:
            return variables_.write(request);
        case ads::ADSIGRP_SYM_RELEASEHND:
            return variables_.release(request);
        default:
            return status::InvalidIndexGroup;
    }
}

std::string RuntimeService::describeWrite(
    const std::optional<frames::WriteRequest>& request) const {
    if (!request) return "Write whose length field disagrees with its data";
    if (byVariable(request->indexGroup)) {
        std::string text = "write " + nameOf(request->indexGroup, request->indexOffset);
        VariableServices::Target target{};
        // The value is shown as the client sent it, even if the write is then refused. Data of a
        // wrong size appears as its size, such as "3 bytes".
        if (variables_.resolve(request->indexGroup, request->indexOffset, std::nullopt, target) ==
            status::NoError)
            text += " = " + logtext::value(target.type, request->data);
        return text;
    }
    if (request->indexGroup == ads::ADSIGRP_SYM_RELEASEHND) {
        // Must come before get32(), which reads four bytes.
        if (request->data.size() != 4)
            return "release with " + std::to_string(request->data.size()) + " bytes";
        const std::uint32_t handle = byteorder::get32(request->data, 0);
        return "release " + logtext::handle(variables_.nameOfHandle(handle), handle);
    }
    // The longest text has 68 characters: 8 hex digits for the group, 10 digits for the offset and
    // 20 for a 64-bit size, with 30 of fixed text.
    char text[96];
    std::snprintf(text, sizeof text, "Write group 0x%x offset %u, %zu bytes",
                  unsigned{request->indexGroup}, unsigned{request->indexOffset},
                  request->data.size());
    return text;
}

void RuntimeService::answerReadWrite(const Route& route, Bytes data, ReplyBytes& reply) {
    const auto request = frames::decodeReadWriteRequest(data);
    read_.clear();
    const std::int32_t result = request ? carryOutReadWrite(*request) : status::InvalidSize;
    // A request that could not be decoded counts as group 0 and so takes the plain log line, which
    // does not touch request->writeData.
    const std::uint32_t group = request ? request->indexGroup : 0;
    if (log_.on() &&
        (group == ads::ADSIGRP_SYM_HNDBYNAME || group == ads::ADSIGRP_SYM_INFOBYNAMEEX)) {
        const std::string name = logtext::printableName(request->writeData);
        if (group == ads::ADSIGRP_SYM_HNDBYNAME)
            log_("handle by name '%s' -> %d, handle %u", name.c_str(), result,
                 result == status::NoError ? unsigned{byteorder::get32(read_, 0)} : 0U);
        else
            log_("symbol information of '%s' -> %d, %zu bytes", name.c_str(), result, read_.size());
    } else {
        log_("ReadWrite group 0x%x -> %d", group, result);
    }
    const Bytes value = result == status::NoError ? Bytes(read_) : Bytes();
    appendReply(
        reply,
        [&](frames::Buffer out) {
            return frames::encodeReadWriteResponse(out, route, asResult(result), value);
        },
        frames::frameSizeForAmsData(frames::kReadResponseDataSize + value.size()));
}

// Knows two services, symbol information by name and handle by name; both take the name from the
// written data and leave their answer in read_.
std::int32_t RuntimeService::carryOutReadWrite(const frames::ReadWriteRequest& request) {
    if (request.indexGroup == ads::ADSIGRP_SYM_INFOBYNAMEEX) return describeSymbol(request);
    if (request.indexGroup != ads::ADSIGRP_SYM_HNDBYNAME) return status::InvalidIndexGroup;
    // Stays 0 when no handle is given. The four bytes are put in read_ either way, but
    // answerReadWrite() sends them only on success.
    std::uint32_t handle = 0;
    const std::int32_t result = variables_.handleByName(request, handle);
    read_.resize(4);
    byteorder::put32(read_, 0, handle);
    return result;
}

std::int32_t RuntimeService::describeSymbol(const frames::ReadWriteRequest& request) {
    const Faults& faults = context_.faults;
    // Asked twice: here for the service without a symbol, before the offset is checked, and below
    // for the symbol the request names.
    if (auto forced = faults.forcedStatus(RequestKind::SymbolInfo, {})) return *forced;
    if (request.indexOffset != 0) return status::InvalidIndexOffset;
    // A view of the request's own bytes with their length, so the name needs no closing zero and
    // is not copied.
    const std::string_view name(reinterpret_cast<const char*>(request.writeData.data()),
                                request.writeData.size());
    if (auto forced = faults.forcedStatus(RequestKind::SymbolInfo, faults.findByName(name)))
        return *forced;
    return SymbolTable(faults.program()).describe(request.writeData, request.readLength, read_);
}

void RuntimeService::answerAddNotification(const frames::AmsHeader& header, Bytes data,
                                           ReplyBytes& reply) {
    const auto request = frames::decodeAddNotificationRequest(data);
    frames::AddNotificationResponse response{};
    const std::int32_t result =
        request ? addNotification(*request, header, response.handle) : status::InvalidSize;
    response.result = asResult(result);
    if (log_.on() && request) {
        const std::string what = describeNotification(*request);
        // 100000 units of 100 ns are logged as 10.0 ms. This is the time the client asked for:
        // 5000 reads 0.5 ms, though the table takes it as 1 ms.
        log_("add notification on %s, %s, cycle %.1f ms -> %d, notification %u", what.c_str(),
             logtext::mode(request->mode).c_str(), request->cycleTime / 10'000.0, result,
             unsigned{response.handle});
    } else if (!request) {
        log_("AddDeviceNotification of a wrong size -> %d", result);
    }
    appendReply(reply, [&](frames::Buffer out) {
        return frames::encodeAddNotificationResponse(out, frames::replyRoute(header), response);
    });
}

std::int32_t RuntimeService::addNotification(const frames::AddNotificationRequest& request,
                                             const frames::AmsHeader& header,
                                             std::uint32_t& handle) {
    // Must come before the add. If the old generation were still noted, the next check would drop
    // the new notification together with the old ones. It also frees their places under the
    // table's limit.
    forgetNotificationsOfAnOldRuntime();
    NotificationSource source;
    if (request.indexGroup == ads::ADSIGRP_SYM_VERSION) {
        if (auto forced = context_.faults.forcedStatus(RequestKind::SymbolVersion, {}))
            return *forced;
        if (request.indexOffset != 0) return status::InvalidIndexOffset;
        // Samples of the symbol version are one byte, so another length is refused.
        if (request.length != 1) return status::InvalidSize;
        source = NotificationSource::symbolVersion();
    } else {
        VariableServices::Target target{};
        const std::int32_t resolved =
            variables_.resolve(request.indexGroup, request.indexOffset, std::nullopt, target);
        if (resolved != status::NoError) return resolved;
        // The length must match the variable's type exactly: 4 bytes for a four-byte type, neither
        // 2 nor 8.
        if (request.length != sizeOf(target.type)) return status::InvalidSize;
        source = {target.id, target.type};
    }
    // Source and target change places, because samples travel from the PLC to the client. The
    // invoke id 0 is a placeholder; each frame gets its own number when it is built.
    const Route toClient{header.source, header.target, 0};
    // The mode and the number of notifications held are checked in the table, so a wrong variable
    // or length is reported before a wrong mode. Due now, the first sample goes out at the next
    // collection.
    return notifications_.add(source, request.mode, request.cycleTime, toClient, Clock::now(),
                              handle);
}

std::string RuntimeService::describeNotification(
    const frames::AddNotificationRequest& request) const {
    if (byVariable(request.indexGroup)) return nameOf(request.indexGroup, request.indexOffset);
    if (request.indexGroup == ads::ADSIGRP_SYM_VERSION) return "the symbol version";
    char text[48];
    std::snprintf(text, sizeof text, "group 0x%x offset %u", unsigned{request.indexGroup},
                  unsigned{request.indexOffset});
    return text;
}

void RuntimeService::answerDeleteNotification(const Route& route, Bytes data, ReplyBytes& reply) {
    // Done before the removal, so a notification that a restart has already ended is answered as
    // an invalid handle and not as deleted.
    forgetNotificationsOfAnOldRuntime();
    const auto handle = frames::decodeDeleteNotificationRequest(data);
    // Stays the answer when no handle could be decoded.
    std::int32_t result = status::InvalidSize;
    if (handle)
        result =
            notifications_.remove(*handle) ? status::NoError : status::NotificationHandleInvalid;
    if (handle)
        log_("delete notification %u -> %d", unsigned{*handle}, result);
    else
        log_("delete notification of a wrong size -> %d", result);
    appendReply(reply, [&](frames::Buffer out) {
        return frames::encodeResultOnlyReply(out, route, frames::cmd::DeleteDeviceNotification,
                                             asResult(result));
    });
}

// Gives every other command id a reply with only a result, under the id that was sent, so the
// client is not left waiting. An unknown id is logged as "command" and its number.
void RuntimeService::answerUnsupported(const Route& route, std::uint16_t commandId,
                                       ReplyBytes& reply) {
    log_("%s %u -> %d", logtext::command(commandId), unsigned{commandId},
         status::ServiceNotSupported);
    appendReply(reply, [&](frames::Buffer out) {
        return frames::encodeResultOnlyReply(out, route, commandId,
                                             asResult(status::ServiceNotSupported));
    });
}

std::string RuntimeService::nameOf(std::uint32_t group, std::uint32_t offset) const {
    // The same number is read in two ways: as a handle in this group, as a place in the data area
    // in the other.
    if (group == ads::ADSIGRP_SYM_VALBYHND)
        return logtext::handle(variables_.nameOfHandle(offset), offset);
    const auto id = variableAt(context_.faults.symbolTypes(), offset);
    char place[48];
    std::snprintf(place, sizeof place, "at 0x%x:%u", unsigned{group}, unsigned{offset});
    // Where no variable is found at the offset, the place alone is the name.
    return id ? context_.faults.symbolName(*id) + " " + place : std::string(place);
}

void RuntimeService::forgetNotificationsOfAnOldRuntime() {
    const std::uint64_t generation = context_.faults.runtimeGeneration();
    // A restart or a new program shows as another generation. Later calls in the same generation
    // end here, so the drop happens once.
    if (generation == notificationGeneration_) return;
    // Noted even if there was nothing to drop, so notifications added from now on belong to this
    // generation. Those on the symbol version outlive the change.
    notificationGeneration_ = generation;
    if (const std::size_t dropped = notifications_.clearVariables())
        log_("%zu notifications dropped: the runtime restarted or has a new program", dropped);
}

// Drops nothing itself: a time may still come from a notification of an old runtime, which
// collectNotifications() then removes before it samples.
std::optional<RuntimeService::Clock::time_point> RuntimeService::nextNotificationDue() const {
    return notifications_.nextDue(context_.runtime.changes().revision());
}

void RuntimeService::collectNotifications(Clock::time_point now, std::uint64_t filetime,
                                          ReplyBytes& out) {
    forgetNotificationsOfAnOldRuntime();
    // Saves copying the whole process image when there is nothing to sample.
    if (notifications_.empty()) return;
    // The revision first: a change after it is looked at again. Every sample of one moment,
    // under one lock of the runtime.
    const std::uint64_t revision = context_.runtime.changes().revision();
    // Also read after the revision, so a program loaded in between is noticed at the next look.
    const std::uint8_t symbolVersion = context_.faults.symbolVersion();
    // The snapshot is a copy, so the runtime's lock is free again while the frames are encoded and
    // other connections can go on writing.
    notifications_.collect(now, filetime, context_.runtime.snapshot(), symbolVersion, revision,
                           context_.faults.realSampleWidth(), out);
}

}  // namespace tarsen::sim
