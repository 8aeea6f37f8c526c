/*
 * Sorts the outcome of each router request by the thread that made it and the time it was sent.
 * Requests pass through guarded(), which answers at once while halted or failing fast and
 * otherwise hands the status to judged(); there it becomes a sign of life, evidence, a fail-fast
 * code or a report to the sink. AdsPortOpen() starts a connection afresh by clearing the fail-fast
 * code. Plain flags are atomics, while the address and handles are read and written under lock_.
 */
#include "link/detail/SupervisedClient.h"

#include <cstring>
#include <string_view>

#include "link/detail/LifeNotingClient.h"
#include "link/detail/PlcVariables.h"

namespace tarsen::detail {

void SupervisedClient::beginEvidence() {
    evidenceThread_ = std::this_thread::get_id();
    lastFailure_ = ads::status::NoError;
    closedUnanswered_ = false;
    std::lock_guard guard(lock_);
    first_.reset();
}

std::int32_t SupervisedClient::judged(std::int32_t status, Clock::time_point sentAt,
                                      Answerer answerer) {
    // Stands before the success return, or a successful request would never count as a reply.
    if (answerer == Answerer::Plc && answered(status)) {
        life_.note();
        repliedHere_ = true;
        served_ = true;
    }
    if (status == ads::status::NoError) return status;
    if (std::this_thread::get_id() == evidenceThread_.load()) {
        lastFailure_ = status;
        // Rewritten by each failure of this thread: a SocketError after a reply on the same
        // connection gives false.
        closedUnanswered_ = status == ads::status::SocketError && !repliedHere_;
    }
    // The evidence above is kept even for such an old request; only down_ and the sink are spared.
    if (beforeOpen(sentAt)) return status;  // the link as it was before its current open
    // Set for failures on the supervisor's own threads too, and before the sink is called, so
    // requests made from then on already fail fast.
    if (ads::isLinkFailure(status)) down_ = status;
    if (!onOwnThread()) onFailure_(status);
    return status;
}

std::optional<ads::AmsAddr> SupervisedClient::address() const {
    std::lock_guard guard(lock_);
    return address_;
}

std::optional<SupervisedClient::HeldHandle> SupervisedClient::heldHandle() const {
    std::lock_guard guard(lock_);
    return held_;
}

std::optional<SupervisedClient::HeldHandle> SupervisedClient::firstHandle() const {
    std::lock_guard guard(lock_);
    return first_;
}

std::int32_t SupervisedClient::AdsPortOpen() {
    // Only halt(false) lifts this again; beginAttempt() clears overtaken_ but leaves halted_ as it
    // is.
    if (overtaken_ && onProber()) halted_ = true;  // until the prober's next round
    if (haltedHere()) return 0;
    down_ = ads::status::NoError;
    repliedHere_ = false;
    const std::int32_t port = ForwardingClient::AdsPortOpen();
    if (port == 0 && std::this_thread::get_id() == evidenceThread_.load())
        lastFailure_ = ads::status::PortNotOpen;
    return port;
}

std::int32_t SupervisedClient::AdsPortClose() {
    // down_ is not asked here, so a link that fails fast can still be closed.
    if (haltedHere()) return ads::status::ClientError;
    return ForwardingClient::AdsPortClose();
}

std::int32_t SupervisedClient::AdsGetLocalAddress(ads::AmsAddr* addr) {
    return guarded([&] { return inner_.AdsGetLocalAddress(addr); }, Answerer::ThisHost);
}

std::int32_t SupervisedClient::AdsSyncReadWriteReq(const ads::AmsAddr* addr, std::uint32_t group,
                                                   std::uint32_t offset, std::uint32_t readLength,
                                                   void* readData, std::uint32_t writeLength,
                                                   const void* writeData) {
    // The link's handle requests carry the address it reaches the PLC at: the one to probe.
    const bool handleRequest = addr != nullptr && group == ads::ADSIGRP_SYM_HNDBYNAME;
    if (handleRequest) {
        std::lock_guard guard(lock_);
        // Noted before the request goes out, so the address is known even when the request fails.
        address_ = *addr;
    }
    const std::int32_t status = ForwardingClient::AdsSyncReadWriteReq(
        addr, group, offset, readLength, readData, writeLength, writeData);
    // The length check makes sure that readData has the four bytes copied below.
    if (handleRequest && status == ads::status::NoError && readLength == 4 && writeData) {
        const std::string_view name(static_cast<const char*>(writeData), writeLength);
        for (const PlcVariable& variable : kPlcVariables) {
            if (variable.name != name) continue;
            std::uint32_t handle = 0;
            std::memcpy(&handle, readData, sizeof handle);
            std::lock_guard guard(lock_);
            held_ = HeldHandle{handle, variable.width()};
            if (!first_ && std::this_thread::get_id() == evidenceThread_.load()) first_ = held_;
        }
    }
    return status;
}

}  // namespace tarsen::detail
