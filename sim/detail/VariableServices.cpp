/*
 * A request names its variable by handle or by place, and resolve() turns either into one Target,
 * whose type read() and write() hold the request's size against. Handles come from handleByName(),
 * made under the runtime generation of that moment; byHandle() looks them up under the present
 * one, so older handles stop resolving. Forced statuses are asked for along the way and replace
 * the result a request would have had.
 */
#include "sim/detail/VariableServices.h"

#include <string_view>

#include "ads/Ams.h"
#include "ads/Status.h"
#include "sim/detail/SymbolTable.h"
#include "wire/ByteOrder.h"

namespace tarsen::sim {

namespace frames = ads::frame;
namespace status = ads::status;

std::optional<VarId> VariableServices::byHandle(std::uint32_t handle) const {
    return handles_.find(handle, context_.faults.runtimeGeneration());
}

std::optional<std::string> VariableServices::nameOfHandle(std::uint32_t handle) const {
    const auto id = byHandle(handle);
    if (!id) return std::nullopt;
    return context_.faults.symbolName(*id);
}

std::int32_t VariableServices::handleByName(const frames::ReadWriteRequest& request,
                                            std::uint32_t& handle) {
    Faults& faults = context_.faults;
    // Asked first without a variable, so that a code forced for the whole kind comes before the
    // length and name checks. The second call below knows the variable; when either gives a code,
    // no handle is made.
    if (auto forced = faults.forcedStatus(RequestKind::HandleByName, std::nullopt)) return *forced;
    if (request.readLength < 4) return status::InvalidSize;
    const std::string_view name(reinterpret_cast<const char*>(request.writeData.data()),
                                request.writeData.size());
    const auto id = faults.findByName(name);
    if (!id || faults.hidden(*id)) return status::SymbolNotFound;
    if (auto forced = faults.forcedStatus(RequestKind::HandleByName, id)) return *forced;
    return handles_.make(*id, faults.runtimeGeneration(), context_.runtime, handle);
}

std::int32_t VariableServices::resolve(std::uint32_t group, std::uint32_t offset,
                                       std::optional<RequestKind> kind, Target& target) const {
    const Faults& faults = context_.faults;
    std::optional<VarId> id;
    // For this group the index offset carries the handle, not a place.
    if (group == ads::ADSIGRP_SYM_VALBYHND)
        id = byHandle(offset);
    else if (group == kDataAreaGroup)
        id = variableAt(faults.symbolTypes(), offset);
    else
        return status::InvalidIndexGroup;
    // This comes before the test for a missing variable, so a forced code also answers a bad
    // handle or offset. An unknown group has already returned by then.
    if (kind)
        if (auto forced = faults.forcedStatus(*kind, id)) return *forced;
    if (!id) return group == kDataAreaGroup ? status::InvalidIndexOffset : handles_.missing(offset);
    target = {*id, faults.symbolType(*id)};
    return status::NoError;
}

std::int32_t VariableServices::read(const frames::ReadRequest& request,
                                    ProcessImage::Value& value) {
    Target target{};
    const std::int32_t resolved =
        resolve(request.indexGroup, request.indexOffset, RequestKind::ReadValue, target);
    if (resolved != status::NoError) return resolved;
    // The length must match exactly: 8 bytes asked of a 4-byte type are refused, not padded.
    if (request.length != sizeOf(target.type)) return status::InvalidSize;
    value = context_.runtime.read(target.id, target.type);
    return status::NoError;
}

std::int32_t VariableServices::write(const frames::WriteRequest& request) {
    Target target{};
    const std::int32_t resolved =
        resolve(request.indexGroup, request.indexOffset, RequestKind::WriteValue, target);
    if (resolved != status::NoError) return resolved;
    if (request.data.size() != sizeOf(target.type)) return status::InvalidSize;
    // Checked last, so a stopped runtime still reports a bad target or size first. read() has no
    // such check and goes on working in STOP.
    if (context_.faults.runtimeStopped()) return status::InvalidState;
    context_.runtime.write(target.id, target.type, request.data);
    return status::NoError;
}

std::int32_t VariableServices::release(const frames::WriteRequest& request) {
    // Without exactly 4 bytes there is no handle to look up, so the forced status is asked for
    // with no variable.
    if (request.data.size() != 4) {
        if (auto forced = context_.faults.forcedStatus(RequestKind::ReleaseHandle, {}))
            return *forced;
        return status::InvalidSize;
    }
    const std::uint32_t handle = ads::byteorder::get32(request.data, 0);
    auto id = byHandle(handle);
    // A forced code returns before the release, so the handle stays held.
    if (auto forced = context_.faults.forcedStatus(RequestKind::ReleaseHandle, id)) return *forced;
    // A handle of an old runtime goes too, but its release says that it was stale.
    const std::int32_t result = id ? status::NoError : handles_.missing(handle);
    // Must follow the line above, because missing() can tell a stale handle from an unknown one
    // only while the table still holds it.
    handles_.release(handle);
    return result;
}

}  // namespace tarsen::sim
