#include "link/StageWatch.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "ads/Status.h"
#include "link/detail/PlcVariables.h"

namespace tarsen {

namespace {

namespace row = detail::row;

// The variables of the watch's slots, as rows of the PLC's table: the position, the four move
// flags, the target.
constexpr std::array<std::size_t, 7> kSlotRows = {
    row::PositionX,     row::PositionY,    row::MoveYForward, row::MoveYBackward,
    row::MoveXBackward, row::MoveXForward, row::Target};
constexpr std::size_t kX = 0, kY = 1, kFirstFlag = 2, kLastFlag = 5, kTarget = 6;

constexpr const detail::PlcVariable& variableOf(std::size_t slot) {
    return detail::kPlcVariables[kSlotRows[slot]];
}

// A failure on our side of the link (ads::isLinkFailure: a time-out, a lost connection, none at
// all): the requests after it would fail the same way. A reply that did not fit, or a refusal,
// leaves the line working.
//
// The connection is gone (or was never there): whatever it held in the PLC went with it. A
// time-out is not among these: the connection may still stand, and the handles with it.
bool connectionGone(std::int32_t status) {
    return ads::isLinkFailure(status) && status != ads::status::Timeout;
}
// A code of our own client, not the PLC's answer: it says nothing of whether the PLC takes
// notifications.
bool notThePlcsAnswer(std::int32_t status) {
    return ads::originOf(status) == ads::StatusOrigin::Client;
}

float realOf(const std::uint8_t (&bytes)[4]) {
    float value = 0.0F;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

std::int32_t firstFailure(std::int32_t a, std::int32_t b) {
    return a != ads::status::NoError ? a : b;
}

bool misfits(std::int32_t status) {
    return status == ads::status::InvalidResponse || status == ads::status::InvalidSize;
}

}  // namespace

bool StageSample::sameContent(const StageSample& other) const noexcept {
    StageSample aged = other;
    aged.plcTime = plcTime;
    aged.receivedAt = receivedAt;
    return aged == *this;
}

StageWatch::StageWatch(ads::RouterClient& router, PortUse use, Options options)
    : router_(router), use_(use), options_(options) {
    for (std::size_t i = 0; i < kCount; ++i) contexts_[i] = {this, i};
    contexts_[kHeartbeat] = {this, kX};
}

StageWatch::~StageWatch() {
    try {
        stop();
    } catch (...) {  // a router client does not throw; a destructor makes sure
    }
}

void StageWatch::start() {
    std::lock_guard control(controlLock_);
    if (thread_.joinable()) return;
    {
        std::lock_guard guard(lock_);
        stopping_ = false;
        job_ = Job::None;
        last_.reset();  // a reading from before a stop is not the live view
    }
    if (use_ == PortUse::Own && !listening_) {
        listening_ = router_.AdsAddConnectionListener({&onConnectionLost, this}) == 0;
    }
    thread_ = std::thread([this] { loop(); });
}

void StageWatch::stop() {
    std::lock_guard control(controlLock_);
    if (!thread_.joinable()) return;
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (listening_) router_.AdsRemoveConnectionListener({&onConnectionLost, this});
    listening_ = false;
}

void StageWatch::requestStop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
}

void StageWatch::restart() {
    {
        std::lock_guard guard(lock_);
        job_ = Job::Restart;
    }
    wake_.notify_all();
}

void StageWatch::setGeneration(std::uint64_t generation) {
    {
        std::lock_guard guard(lock_);
        generation_ = generation;
        refresh_ = true;
        last_.reset();
    }
    wake_.notify_all();
}

std::optional<StageSample> StageWatch::last() const {
    std::lock_guard guard(lock_);
    return last_;
}

std::uint64_t StageWatch::attempts() const {
    std::lock_guard guard(lock_);
    return attempts_;
}

bool StageWatch::running() const {
    std::lock_guard control(controlLock_);
    return thread_.joinable();
}

// ---- the watch's thread ---------------------------------------------------------------------

void StageWatch::loop() {
    std::unique_lock lock(lock_);
    while (!stopping_) {
        const Job job = std::exchange(job_, Job::None);
        const bool refresh = std::exchange(refresh_, false);
        const std::uint64_t generation = generation_;
        lock.unlock();
        // A lost connection of our own client shows here too when no listener told of it.
        bool up = true;
        if (job == Job::None && use_ == PortUse::Own && connected_ &&
            router_.AdsGetConnectionState(&up) == ads::status::NoError && !up)
            disconnect(false);
        if (job != Job::None) disconnect(job == Job::Restart);
        const bool wasConnected = connected_;
        if (!connected_) connected_ = connect();
        if (connected_ && (polled_ || (refresh && wasConnected))) poll();
        tellMismatches();
        publish(generation);
        lock.lock();
        const auto wait = !connected_ ? options_.firstRetry
                          : polled_   ? options_.pollInterval
                                      : options_.heartbeat;
        auto until = std::chrono::steady_clock::now() + wait;
        const bool watchSilence = onNotifications_ && !silenceTold_;
        if (watchSilence) until = std::min(until, silenceDue());
        wake_.wait_until(lock, until, [&] { return stopping_ || job_ != Job::None || changed_; });
        if (std::exchange(changed_, false)) {
            for (std::size_t i = 0; i < kCount; ++i) {
                if (!std::exchange(arrived_[i], false)) continue;
                std::memcpy(slots_[i].bytes, delivered_[i].data(), variableOf(i).width());
                slots_[i].status = ads::status::NoError;
                newestStamp_ = std::max(newestStamp_, deliveredStamp_[i]);
            }
        }
        if (!stopping_ && job_ == Job::None && onNotifications_ && !silenceTold_ &&
            std::chrono::steady_clock::now() >= silenceDue()) {
            silenceTold_ = true;
            lock.unlock();
            checkSilence();
            lock.lock();
        }
    }
    lock.unlock();
    // Over a line that just failed on our side the releases would only wait out their time-outs.
    bool lineFailed = false;
    for (const Slot& slot : slots_) lineFailed = lineFailed || ads::isLinkFailure(slot.status);
    disconnect(!lineFailed);
}

std::int32_t StageWatch::noted(std::int32_t status) {
    if (status != ads::status::NoError && statusSink_) statusSink_(status);
    return status;
}

bool StageWatch::connect() {
    // A connection that is gone took what it held; over one that timed out, what was made so
    // far is given back before the next try.
    const auto failAll = [&](std::int32_t status) {
        disconnect(status == ads::status::Timeout);
        for (Slot& slot : slots_) slot.status = status;
        return false;
    };
    {
        std::lock_guard guard(lock_);
        if (std::exchange(connectedOnce_, true)) ++attempts_;
    }
    if (use_ == PortUse::Own && !portOpen_) {
        if (router_.AdsPortOpen() == 0) return failAll(noted(ads::status::PortNotOpen));
        portOpen_ = true;
    }
    ads::AmsAddr addr{};
    if (const std::int32_t status = noted(router_.AdsGetLocalAddress(&addr)); status != 0)
        return failAll(status);
    addr.port = static_cast<std::uint16_t>(options_.adsPort);
    addr_ = addr;
    if (const std::int32_t status = makeHandles(); ads::isLinkFailure(status))
        return failAll(status);
    if (const std::int32_t status = addNotifications(); notThePlcsAnswer(status))
        return failAll(status);
    // The first values: an "on change" notification need not bring the value it starts from.
    if (!polled_) readAll();
    std::lock_guard guard(lock_);
    onNotifications_ = !polled_ && hasHeartbeat_;
    silenceTold_ = false;
    lastSampleAt_ = std::chrono::steady_clock::now();
    return true;
}

std::chrono::steady_clock::time_point StageWatch::silenceDue() const {
    return lastSampleAt_ + options_.silenceLimit;
}

// Nothing came for the silence limit: the host hears of it at once (the check read may wait a
// whole time-out on a silent line), then one read by X's handle tells a restarted program (1809)
// or lost notifications (an answer) from a line that does not answer.
void StageWatch::checkSilence() {
    if (silenceSink_) silenceSink_();
    Slot& x = slots_[kX];
    if (x.handle == 0) return;
    x.status = noted(router_.AdsSyncReadReq(&*addr_, ads::ADSIGRP_SYM_VALBYHND, x.handle,
                                            variableOf(kX).width(), x.bytes));
    std::lock_guard guard(lock_);
    if (x.status == ads::status::NoError || x.status == ads::status::SymbolVersionInvalid) {
        job_ = Job::Restart;
    } else if (connectionGone(x.status)) {
        job_ = Job::Forget;
    } else if (silenceTold_) {  // and no sample came while the read waited
        // Unanswered: the handles are kept, and the check comes again after another limit, in
        // case the line comes back without the notifications.
        silenceTold_ = false;
        lastSampleAt_ = std::chrono::steady_clock::now();
    }
}

std::int32_t StageWatch::makeHandles() {
    for (std::size_t i = 0; i < kCount; ++i) {
        Slot& slot = slots_[i];
        const std::string_view name = variableOf(i).name;
        slot.handle = 0;
        slot.status = noted(router_.AdsSyncReadWriteReq(
            &*addr_, ads::ADSIGRP_SYM_HNDBYNAME, 0, sizeof slot.handle, &slot.handle,
            static_cast<std::uint32_t>(name.size()), name.data()));
        if (slot.status != ads::status::NoError) slot.handle = 0;
        if (ads::isLinkFailure(slot.status))
            return slot.status;  // the rest would fail the same way
    }
    return ads::status::NoError;
}

std::int32_t StageWatch::addNotification(std::size_t context, std::uint32_t handle,
                                         const ads::NotificationSettings& settings,
                                         std::uint32_t* id) {
    return noted(router_.AdsSyncAddDeviceNotificationReq(
        &*addr_, ads::ADSIGRP_SYM_VALBYHND, handle, settings,
        {&onNotification, &contexts_[context]}, id));
}

void StageWatch::deleteNotifications() {
    for (Slot& made : slots_) {
        if (!made.hasNotification) continue;
        router_.AdsSyncDelDeviceNotificationReq(&*addr_, made.notification);
        made.hasNotification = false;
    }
    if (hasHeartbeat_) router_.AdsSyncDelDeviceNotificationReq(&*addr_, heartbeat_);
    hasHeartbeat_ = false;
}

std::int32_t StageWatch::addNotifications() {
    polled_ = false;
    refusal_ = ads::status::NoError;
    // Refused by the PLC (1793, 1811, or any other code of its own): every value is read by
    // polling instead, so that no variable goes unseen; the notifications made so far go. A code
    // of our client is no refusal: the connection is made again.
    const auto refused = [&](std::int32_t status) {
        if (notThePlcsAnswer(status)) return status;
        deleteNotifications();
        polled_ = true;
        refusal_ = status;
        return ads::status::NoError;
    };
    for (std::size_t i = 0; i < kCount; ++i) {
        Slot& slot = slots_[i];
        if (slot.handle == 0) continue;
        ads::NotificationSettings settings;
        settings.length = variableOf(i).width();
        settings.mode = ads::TransmissionMode::ServerOnChange;
        settings.cycleTime = options_.cycle;
        const std::int32_t status = addNotification(i, slot.handle, settings, &slot.notification);
        if (status != ads::status::NoError) return refused(status);
        slot.hasNotification = true;
    }
    if (slots_[kX].handle == 0) return ads::status::NoError;  // nothing to beat on
    ads::NotificationSettings beat;
    beat.length = variableOf(kX).width();
    beat.mode = ads::TransmissionMode::ServerCycle;
    beat.cycleTime = options_.heartbeat;
    const std::int32_t status = addNotification(kHeartbeat, slots_[kX].handle, beat, &heartbeat_);
    if (status != ads::status::NoError) return refused(status);
    hasHeartbeat_ = true;
    return ads::status::NoError;
}

void StageWatch::readAll() {
    for (std::size_t i = 0; i < kCount; ++i) {
        Slot& slot = slots_[i];
        if (slot.handle == 0) continue;
        if (slot.misfit) continue;
        slot.status = noted(router_.AdsSyncReadReq(&*addr_, ads::ADSIGRP_SYM_VALBYHND, slot.handle,
                                                   variableOf(i).width(), slot.bytes));
        if (misfits(slot.status)) slot.misfit = true;
        if (slot.status == ads::status::SymbolVersionInvalid) {
            std::lock_guard guard(lock_);
            job_ = Job::Restart;  // the program changed: the handles are stale
        }
        if (!ads::isLinkFailure(slot.status)) continue;
        // The rest would wait or fail the same way: they get this code without a request.
        for (std::size_t rest = i + 1; rest < kCount; ++rest) {
            if (slots_[rest].handle != 0) slots_[rest].status = slot.status;
        }
        // A time-out keeps the handles: the next poll asks with them again. A connection that
        // is gone took them with it.
        if (connectionGone(slot.status)) {
            std::lock_guard guard(lock_);
            job_ = Job::Forget;
        }
        return;
    }
}

void StageWatch::poll() {
    readAll();
}

// Releases what the PLC holds for us (`release`), or only forgets it when the connection that
// held it is gone. Our own port is closed when the connection went or the watch ends; a restart
// keeps it.
void StageWatch::disconnect(bool release) {
    bool gone = !release;
    if (addr_ && release) {
        std::int32_t status = ads::status::NoError;
        for (Slot& slot : slots_) {
            if (!slot.hasNotification || ads::isLinkFailure(status)) continue;
            status = router_.AdsSyncDelDeviceNotificationReq(&*addr_, slot.notification);
        }
        if (hasHeartbeat_ && !ads::isLinkFailure(status))
            status = router_.AdsSyncDelDeviceNotificationReq(&*addr_, heartbeat_);
        for (Slot& slot : slots_) {
            if (slot.handle == 0 || ads::isLinkFailure(status)) continue;
            status = router_.AdsSyncWriteReq(&*addr_, ads::ADSIGRP_SYM_RELEASEHND, 0,
                                             sizeof slot.handle, &slot.handle);
        }
        gone = connectionGone(status);
    }
    for (Slot& slot : slots_) {
        slot.handle = 0;
        slot.hasNotification = false;
        slot.misfit = slot.told = false;
    }
    hasHeartbeat_ = false;
    newestStamp_ = 0;
    addr_.reset();
    connected_ = false;
    polled_ = false;
    bool stopping = false;
    {
        std::lock_guard guard(lock_);
        stopping = stopping_;
        onNotifications_ = false;
        if (gone) last_.reset();  // its values went with the connection
    }
    if (use_ == PortUse::Own && portOpen_ && (gone || stopping)) {
        router_.AdsPortClose();
        portOpen_ = false;
    }
}

StageSample StageWatch::sample() const {
    StageSample out;
    out.positionStatus = firstFailure(slots_[kX].status, slots_[kY].status);
    out.x = realOf(slots_[kX].bytes);
    out.y = realOf(slots_[kY].bytes);
    for (std::size_t i = kFirstFlag; i <= kLastFlag; ++i) {
        out.flagsStatus = firstFailure(out.flagsStatus, slots_[i].status);
        if (slots_[i].bytes[0] != 0) out.moving = true;  // a BOOL is TRUE when its byte is not 0
    }
    if (out.flagsStatus != ads::status::NoError) out.moving = false;
    out.targetStatus = slots_[kTarget].status;
    out.target = realOf(slots_[kTarget].bytes);
    out.polled = polled_;
    out.refusal = refusal_;
    out.plcTime = polled_ ? 0 : newestStamp_;
    if (!out.positionKnown()) out.x = out.y = 0.0F;
    return out;
}

// Once per variable and connection: one request for the program check of that variable.
void StageWatch::tellMismatches() {
    for (std::size_t i = 0; i < kCount; ++i) {
        Slot& slot = slots_[i];
        if (!slot.misfit || slot.told || !addr_) continue;
        slot.told = true;
        if (mismatchSink_) mismatchSink_(checkVariable(router_, *addr_, kSlotRows[i]));
    }
}

void StageWatch::publish(std::uint64_t generation) {
    StageSample now = sample();
    now.generation = generation;
    now.receivedAt = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(lock_);
        if (generation != generation_) return;  // read on an older link
        if (last_ && last_->sameContent(now)) return;
        last_ = now;
    }
    readers_.raise(now);
}

void StageWatch::onNotification(void* context, const ads::Notification& notification) {
    const auto& sink = *static_cast<const SinkContext*>(context);
    StageWatch& watch = *sink.watch;
    if (notification.data.size() != variableOf(sink.slot).width()) return;  // not our value
    {
        std::lock_guard guard(watch.lock_);
        std::memcpy(watch.delivered_[sink.slot].data(), notification.data.data(),
                    notification.data.size());
        watch.arrived_[sink.slot] = true;
        watch.deliveredStamp_[sink.slot] = notification.filetime;
        watch.changed_ = true;
        watch.lastSampleAt_ = std::chrono::steady_clock::now();
        watch.silenceTold_ = false;
    }
    watch.wake_.notify_all();
}

void StageWatch::onConnectionLost(void* context, std::int32_t /*status*/) {
    auto& watch = *static_cast<StageWatch*>(context);
    {
        std::lock_guard guard(watch.lock_);
        watch.job_ = Job::Forget;
    }
    watch.wake_.notify_all();
}

}  // namespace tarsen
