/*
 * Keeps a small ring of requests whose replies may still come late, and works out what such a
 * reply has created at the target. remember() stores the request, take() matches a reply to it and
 * yields the handle to give back, and encodeUndo() builds the request that releases that handle.
 * Replies that failed or made no handle need no undo.
 */
#include "ads/detail/LateRequests.h"

#include <cstring>
#include <utility>

#include "wire/ByteOrder.h"

namespace tarsen::ads {

namespace {

bool sameAddress(const AmsAddr& a, const AmsAddr& b) noexcept {
    return std::memcmp(a.netId.b, b.netId.b, sizeof a.netId.b) == 0 && a.port == b.port;
}

// The handle that a successful reply of the kind `made` carries.
std::optional<std::uint32_t> handleMade(const frame::AmsPacket& reply, LateSuccess made) noexcept {
    const std::uint16_t command = reply.header.commandId;
    if (made == LateSuccess::Handle && command == frame::cmd::ReadWrite) {
        const auto response = frame::decodeReadWriteResponse(reply.data);
        // A handle is exactly four bytes; a successful reply of another length is not taken for
        // one.
        if (response && response->result == 0 && response->data.size() == 4) {
            return byteorder::get32(response->data, 0);
        }
    } else if (made == LateSuccess::Notification && command == frame::cmd::AddDeviceNotification) {
        const auto response = frame::decodeAddNotificationResponse(reply.data);
        if (response && response->result == 0 && response->handle != 0) return response->handle;
    }
    return std::nullopt;
}

}  // namespace

void LateRequests::remember(std::uint32_t invokeId, const AmsAddr& target,
                            LateSuccess made) noexcept {
    // Nothing also marks a free slot, so such a request would only use up a place in the ring.
    if (made == LateSuccess::Nothing) return;
    records_[next_] = {invokeId, target, made};
    // The index wraps, so a full ring overwrites its oldest record, whose late reply then finds no
    // match.
    next_ = (next_ + 1) % records_.size();
}

std::optional<LateUndo> LateRequests::take(const frame::AmsPacket& reply) noexcept {
    const frame::AmsHeader& header = reply.header;
    for (Record& late : records_) {
        // The invoke id alone is not enough: the reply must also come from the NetId and port that
        // the request went to.
        if (late.made == LateSuccess::Nothing || late.invokeId != header.invokeId ||
            !sameAddress(late.target, header.source)) {
            continue;
        }
        // The slot is freed before the reply is judged, so a record serves one reply, even one
        // that carries an error.
        const Record record = std::exchange(late, Record{});
        if (header.errorCode != 0) return std::nullopt;
        const auto handle = handleMade(reply, record.made);
        if (!handle) return std::nullopt;
        return LateUndo{record.target, record.made, *handle};
    }
    return std::nullopt;
}

std::size_t encodeUndo(frame::Buffer out, const frame::AmsRoute& route,
                       const LateUndo& undo) noexcept {
    if (undo.made == LateSuccess::Notification) {
        return frame::encodeDeleteNotificationRequest(out, route, undo.handle);
    }
    std::uint8_t handle[4];
    byteorder::put32(handle, 0, undo.handle);
    // The handle to release travels as the four data bytes, with index offset 0. The route is the
    // caller's; undo.target is not read here.
    return frame::encodeWriteRequest(out, route, {ADSIGRP_SYM_RELEASEHND, 0, frame::Bytes(handle)});
}

}  // namespace tarsen::ads
