#include "link/StageWatch.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "ads/Status.h"
#include "link/detail/Backoff.h"
#include "link/detail/PlcVariables.h"

namespace tarsen {

namespace {

namespace row = detail::row;

// The variables of the watch's slots, as rows of the PLC's table: the position, the four move
// flags, the target.
constexpr std::array<std::size_t, 7> kSlotRows = {
    row::PositionX, row::PositionY, row::Up, row::Down, row::Left, row::Right, row::Target};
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

// The value of a variable does not fit what the link reads: the reply had another length (our
// client's 1876), or the PLC refused the length for the variable's size (1797).
bool misfits(std::int32_t status) {
    return status == ads::status::InvalidResponse || status == ads::status::InvalidSize;
}

float realOf(const std::uint8_t (&bytes)[4]) {
    float value = 0.0F;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

std::int32_t firstFailure(std::int32_t a, std::int32_t b) {
    return a != ads::status::NoError ? a : b;
}

}  // namespace

bool StageSample::sameContent(const StageSample& other) const noexcept {
    StageSample aged = other;
    aged.plcTime = plcTime;
    aged.receivedAt = receivedAt;
    return aged == *this;
}

namespace {

// Throws std::invalid_argument, naming the option, for waits that would make the watch spin or
// see a silence between two heartbeats.
StageWatch::Options checked(const StageWatch::Options& options) {
    constexpr const char* who = "StageWatch";
    detail::checkBackoff(who, options.firstRetry, options.maxRetry);
    detail::checkPositive(who, "cycle", options.cycle);
    detail::checkPositive(who, "pollInterval", options.pollInterval);
    detail::checkPositive(who, "heartbeat", options.heartbeat);
    if (options.silenceLimit <= options.heartbeat)
        throw std::invalid_argument("StageWatch: silenceLimit must be longer than the heartbeat");
    return options;
}

}  // namespace

StageWatch::StageWatch(ads::RouterClient& router, PortUse use, Options options)
    : router_(router), use_(use), options_(checked(options)) {
    for (std::size_t i = 0; i < kCount; ++i) {
        contexts_[i] = {this, i};
        contexts_[kCount + i] = {this, i};
    }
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
        stopping_ = lost_ = restartAsked_ = refresh_ = false;
        last_.reset();  // a reading from before a stop is not the live view
    }
    pending_.reset();
    failures_ = 0;
    retryAt_ = {};
    if (use_ == PortUse::Own && !listening_) {
        listening_ = router_.AdsAddConnectionListener({&onConnectionLost, this}) == 0;
    }
    thread_ = std::thread([this] { loop(); });
}

void StageWatch::stop() {
    std::lock_guard control(controlLock_);
    if (!thread_.joinable()) return;
    requestStop();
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
        restartAsked_ = true;
        standing_ = false;
    }
    wake_.notify_all();
}

void StageWatch::raiseAgain() {
    {
        std::lock_guard guard(lock_);
        raiseAgain_ = true;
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

bool StageWatch::running() const {
    std::lock_guard control(controlLock_);
    return thread_.joinable();
}

bool StageWatch::connectionStands() const {
    std::lock_guard guard(lock_);
    return standing_;
}

std::uint64_t StageWatch::attempts() const {
    std::lock_guard guard(lock_);
    return attempts_;
}

// ---- the watch's thread: its turns ----------------------------------------------------------

void StageWatch::loop() {
    std::unique_lock lock(lock_);
    while (!stopping_) {
        const Turn turn = takeTurn();
        lock.unlock();
        act(turn);
        lock.lock();
        waitForNext(lock);
    }
    lock.unlock();
    // Over a line that just failed on our side the releases would only wait out their time-outs.
    bool lineFailed = false;
    for (const Slot& slot : slots_) lineFailed = lineFailed || ads::isLinkFailure(slot.status);
    disconnect(!lineFailed);
}

StageWatch::Turn StageWatch::takeTurn() {
    Turn turn;
    turn.lost = std::exchange(lost_, false);
    turn.restart = std::exchange(restartAsked_, false);
    turn.refresh = std::exchange(refresh_, false);
    turn.again = std::exchange(raiseAgain_, false);
    turn.generation = generation_;
    turn.connection = connection_;
    return turn;
}

// One turn: what was lost goes, what is due is tried or read, and the reading goes out.
void StageWatch::act(const Turn& turn) {
    if ((turn.lost && (connected_ || portOpen_)) || ownConnectionDown())
        startOver({false, ads::status::SocketError});
    settle();
    if (turn.restart) {  // the host's: at once, and the waits start from the beginning
        if (connected_) disconnect(true);
        failures_ = 0;
        retryAt_ = {};
    }
    const auto now = Clock::now();
    if (!connected_) {
        if (now >= retryAt_) connect();
    } else if ((std::exchange(misfitSample_, false) || samplesDropped()) && !polled_) {
        // Samples of another width (or longer than asked for, which the client drops): the
        // values are read by handle from now on on this connection, which tells whether the
        // variable itself does not fit.
        fallBackToPolling(ads::status::InvalidResponse);
        readAll();
    } else if (turn.refresh || (polled_ && now >= nextPoll_)) {
        readAll();
    }
    settle();
    tellMismatches();
    publish(turn);
}

// Waits for what comes first: another thread's news, a sample, the next try or poll, the
// silence limit; then takes the samples and checks for silence.
void StageWatch::waitForNext(std::unique_lock<std::mutex>& lock) {
    // At rest on notifications the thread still looks at the connection now and then.
    auto until = Clock::now() + options_.heartbeat;
    if (!connected_) until = retryAt_;
    if (connected_ && polled_) until = nextPoll_;
    if (onNotifications_ && !silenceTold_) until = std::min(until, silenceDue());
    wake_.wait_until(lock, until, [&] {
        return stopping_ || lost_ || restartAsked_ || refresh_ || raiseAgain_ || changed_;
    });
    takeDelivered();
    if (stopping_ || lost_ || restartAsked_ || !onNotifications_ || silenceTold_ ||
        Clock::now() < silenceDue())
        return;
    silenceTold_ = true;
    lock.unlock();
    checkSilence();
    lock.lock();
}

// With lock_ held: the values that notifications brought. A variable that did not fit on this
// connection takes none.
void StageWatch::takeDelivered() {
    if (!std::exchange(changed_, false)) return;
    for (std::size_t i = 0; i < kCount; ++i) {
        Delivered& came = delivered_[i];
        Slot& slot = slots_[i];
        if (std::exchange(came.wrongWidth, false) && !slot.misfit && !polled_) {
            slot.sampleMisfit = true;
            misfitSample_ = true;
        }
        if (!std::exchange(came.arrived, false) || slot.misfit) continue;
        answeredSilences_ = 0;
        std::memcpy(slot.bytes, came.bytes.data(), variableOf(i).width());
        slot.status = ads::status::NoError;
        slot.stamp = came.stamp;
        slot.arrivedAt = came.at;
    }
}

// ---- starting over ----------------------------------------------------------------------------

// Noted on this turn, done at its end (settle), so that a turn starts over at most once.
void StageWatch::startOver(StartOver why) {
    if (!pending_ || (pending_->release && !why.release)) pending_ = why;
}

// Drops what the watch made (releasing it over a connection that stands), shows why in every
// status, and waits before the next try: the longer the more often it failed, from the first wait
// again once a connection stood for the longest one.
void StageWatch::settle() {
    if (!pending_) return;
    const StartOver why = *std::exchange(pending_, std::nullopt);
    const auto now = Clock::now();
    if (connectedAt_ && now - *connectedAt_ >= options_.maxRetry) failures_ = 0;
    disconnect(why.release);
    for (Slot& slot : slots_) {
        slot = Slot{};
        slot.status = why.status;
    }
    retryAt_ = now + detail::backoffWait(options_.firstRetry, options_.maxRetry, ++failures_);
    std::lock_guard guard(lock_);
    ++attempts_;
    last_.reset();  // what was read before is not the live view
}

// A lost connection of our own client shows here too when no listener told of it.
bool StageWatch::ownConnectionDown() {
    bool up = true;
    return use_ == PortUse::Own && connected_ &&
           router_.AdsGetConnectionState(&up) == ads::status::NoError && !up;
}

std::int32_t StageWatch::noted(std::int32_t status) {
    if (status == ads::status::NoError) return status;
    failedStatus_ = status;
    failedReason_ = router_.lastError();  // the client's account of this request, on its thread
    if (statusSink_) statusSink_(status);
    return status;
}

// ---- connecting -------------------------------------------------------------------------------

// Handles, notifications on change, the first values (an "on change" notification need not bring
// the value it starts from), then the heartbeat on a variable whose value fits. A failure is
// settled at the end of the turn.
void StageWatch::connect() {
    connected_ = true;  // from here on there is something to drop
    if (use_ == PortUse::Own && !portOpen_) {
        if (router_.AdsPortOpen() == 0) return failConnect(noted(ads::status::PortNotOpen));
        portOpen_ = true;
    }
    ads::AmsAddr addr{};
    if (const std::int32_t status = noted(router_.AdsGetLocalAddress(&addr)); status != 0)
        return failConnect(status);
    addr.port = static_cast<std::uint16_t>(options_.adsPort);
    addr_ = addr;
    if (const std::int32_t status = makeHandles(); ads::isLinkFailure(status))
        return failConnect(status);
    if (const std::int32_t status = addNotifications(); ads::isLinkFailure(status))
        return failConnect(status);
    readAll();
    if (pending_) return;
    if (const std::int32_t status = addHeartbeat(); ads::isLinkFailure(status))
        return failConnect(status);
    dropMisfitNotifications();
    droppedSeen_ = router_.oversizedNotifications();
    const auto now = Clock::now();
    connectedAt_ = now;
    nextPoll_ = now + options_.pollInterval;
    {
        std::lock_guard guard(lock_);
        onNotifications_ = !polled_ && heartbeatSlot_.has_value();
        silenceTold_ = false;
        lastSampleAt_ = now;
    }
    if (hooks_.up) {
        upTold_ = true;
        hooks_.up(*addr_);
    }
    // A restart or a loss asked while this connection was being made is still to be done.
    std::lock_guard guard(lock_);
    standing_ = !restartAsked_ && !lost_ && !stopping_;
}

// Over a connection that timed out, what was made so far is given back before the next try; a
// connection that is gone took it.
void StageWatch::failConnect(std::int32_t status) {
    startOver({status == ads::status::Timeout, status});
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

// A variable whose size the PLC refuses (1797) goes without; any other refusal of the PLC (1793,
// 1811, …), or an answer that does not fit (1876), has every value polled instead, so that no
// variable goes unseen. A failure of the link is given back: the connection is made again.
std::int32_t StageWatch::addNotifications() {
    polled_ = false;
    refusal_ = ads::status::NoError;
    for (std::size_t i = 0; i < kCount; ++i) {
        Slot& slot = slots_[i];
        if (slot.handle == 0) continue;
        ads::NotificationSettings settings;
        settings.length = variableOf(i).width();
        settings.mode = ads::TransmissionMode::ServerOnChange;
        settings.cycleTime = options_.cycle;
        const std::int32_t status = addNotification(i, slot.handle, settings, &slot.notification);
        if (status == ads::status::NoError) {
            slot.hasNotification = true;
        } else if (ads::isLinkFailure(status)) {
            return status;
        } else if (status == ads::status::InvalidSize) {
            markMisfit(i, status);
        } else {
            fallBackToPolling(status);
            return ads::status::NoError;
        }
    }
    return ads::status::NoError;
}

// On X, or on the first other variable whose value fits: a misfit sends no samples to count.
std::int32_t StageWatch::addHeartbeat() {
    heartbeatSlot_.reset();
    if (polled_) return ads::status::NoError;
    const auto fits = [&](const Slot& slot) {
        return slot.hasNotification && !slot.misfit && slot.status == ads::status::NoError;
    };
    const auto beat = std::find_if(slots_.begin(), slots_.end(), fits);
    if (beat == slots_.end()) return ads::status::NoError;  // nothing to beat on
    const auto slot = static_cast<std::size_t>(beat - slots_.begin());
    ads::NotificationSettings settings;
    settings.length = variableOf(slot).width();
    settings.mode = ads::TransmissionMode::ServerCycle;
    settings.cycleTime = options_.heartbeat;
    const std::int32_t status = addNotification(kCount + slot, beat->handle, settings, &heartbeat_);
    if (status == ads::status::NoError) {
        heartbeatSlot_ = slot;
    } else if (!ads::isLinkFailure(status)) {
        fallBackToPolling(status);  // a PLC that refuses the cyclic one is polled
        return ads::status::NoError;
    }
    return status;
}

// Whether the client dropped samples longer than their notification since the last look: they
// never reach the watch, and only silence would tell of it. The variables whose samples they were
// are told as the ones of a narrower sample are.
bool StageWatch::samplesDropped() {
    const std::uint64_t dropped = router_.oversizedNotifications();
    if (std::exchange(droppedSeen_, dropped) == dropped) return false;
    for (Slot& slot : slots_) {
        if (slot.hasNotification && !slot.misfit && router_.oversizedSamplesOf(slot.notification))
            slot.sampleMisfit = true;
    }
    if (heartbeatSlot_ && router_.oversizedSamplesOf(heartbeat_))
        slots_[*heartbeatSlot_].sampleMisfit = true;
    return true;
}

// Polled values are no notifications: no silence is waited for on them any more (a poll that
// fails tells of the line itself).
void StageWatch::fallBackToPolling(std::int32_t refusal) {
    deleteNotifications();
    polled_ = true;
    refusal_ = refusal;
    std::lock_guard guard(lock_);
    onNotifications_ = false;
}

void StageWatch::deleteNotification(Slot& slot) {
    if (!slot.hasNotification) return;
    router_.AdsSyncDelDeviceNotificationReq(&*addr_, slot.notification);
    slot.hasNotification = false;
}

void StageWatch::deleteNotifications() {
    for (Slot& slot : slots_) deleteNotification(slot);
    if (heartbeatSlot_) router_.AdsSyncDelDeviceNotificationReq(&*addr_, heartbeat_);
    heartbeatSlot_.reset();
}

// Its samples would be dropped one by one: the PLC stops sending them.
void StageWatch::dropMisfitNotifications() {
    for (Slot& slot : slots_) {
        if (slot.misfit) deleteNotification(slot);
    }
}

// ---- reading ----------------------------------------------------------------------------------

// Every variable that fits, by its handle: the first values, a poll, or a new generation.
void StageWatch::readAll() {
    const auto now = Clock::now();
    nextPoll_ = now + options_.pollInterval;
    for (std::size_t i = 0; i < kCount; ++i) {
        Slot& slot = slots_[i];
        if (slot.handle == 0 || slot.misfit) continue;
        const auto asked = Clock::now();
        slot.status = noted(router_.AdsSyncReadReq(&*addr_, ads::ADSIGRP_SYM_VALBYHND, slot.handle,
                                                   variableOf(i).width(), slot.bytes));
        slot.stamp = 0;
        slot.arrivedAt = Clock::now();
        if (slot.status == ads::status::NoError) dropDeliveredBefore(i, asked);
        if (misfits(slot.status)) markMisfit(i, slot.status);
        // The program changed: the handles are stale.
        if (slot.status == ads::status::SymbolVersionInvalid) startOver({true, slot.status});
        if (!ads::isLinkFailure(slot.status)) continue;
        // The rest would wait or fail the same way: they get this code without a request.
        for (std::size_t rest = i + 1; rest < kCount; ++rest) {
            if (slots_[rest].handle != 0 && !slots_[rest].misfit) slots_[rest].status = slot.status;
        }
        // A time-out keeps the handles: the next poll asks with them again. A connection that
        // is gone took them with it.
        if (connectionGone(slot.status)) startOver({false, slot.status});
        return;
    }
}

// A sample that came before the read was asked (an added notification's first one) is older
// than what the read gave: taken later, it would undo the read until the variable changes again.
void StageWatch::dropDeliveredBefore(std::size_t slot, Clock::time_point asked) {
    std::lock_guard guard(lock_);
    Delivered& came = delivered_[slot];
    if (came.arrived && came.at < asked) came.arrived = false;
}

void StageWatch::markMisfit(std::size_t slot, std::int32_t status) {
    Slot& misfit = slots_[slot];
    misfit.status = status;
    misfit.misfit = true;
    std::fill(std::begin(misfit.bytes), std::end(misfit.bytes), std::uint8_t{0});
    misfit.stamp = 0;
}

// Once per variable and connection: one request for the program check of that variable.
void StageWatch::tellMismatches() {
    if (!connected_ || !addr_) return;
    for (std::size_t i = 0; i < kCount; ++i) {
        Slot& slot = slots_[i];
        if ((!slot.misfit && !slot.sampleMisfit) || slot.told) continue;
        slot.told = true;
        if (!mismatchSink_) continue;
        VariableCheck check = checkVariable(router_, *addr_, kSlotRows[i]);
        tellValueOfAnotherLength(check, slot.misfit ? slot.status : ads::status::InvalidResponse);
        mismatchSink_(check);
    }
}

StageWatch::Clock::time_point StageWatch::silenceDue() const {
    return lastSampleAt_ + options_.silenceLimit;
}

// Nothing came for the silence limit: the host hears of it at once (the check read may wait a
// whole time-out on a silent line), then one read by the heartbeat's handle tells a restarted
// program (1809) or lost notifications (an answer) from a line that does not answer.
void StageWatch::checkSilence() {
    if (silenceSink_) silenceSink_();
    if (!heartbeatSlot_) return;
    Slot& beat = slots_[*heartbeatSlot_];
    const std::int32_t status =
        noted(router_.AdsSyncReadReq(&*addr_, ads::ADSIGRP_SYM_VALBYHND, beat.handle,
                                     variableOf(*heartbeatSlot_).width(), beat.bytes));
    beat.status = status;
    beat.arrivedAt = Clock::now();
    if (status == ads::status::NoError && ++answeredSilences_ > 1) {
        // Twice the PLC answered while its notifications stayed away (samples the client cannot
        // take, say): making them anew does not bring them back. The values are polled.
        fallBackToPolling(ads::status::InvalidResponse);
    } else if (status == ads::status::NoError || status == ads::status::SymbolVersionInvalid ||
               misfits(status)) {
        // The PLC answers but sends nothing: what it held for us is of no use any more.
        startOver({true, status == ads::status::NoError ? ads::status::Timeout : status});
    } else if (connectionGone(status)) {
        startOver({false, status});
    } else {
        std::lock_guard guard(lock_);
        if (!silenceTold_) return;  // a sample came while the read waited
        // Unanswered: the handles are kept, and the check comes again after another limit, in
        // case the line comes back without the notifications.
        silenceTold_ = false;
        lastSampleAt_ = Clock::now();
    }
}

// ---- dropping what was made --------------------------------------------------------------------

// Releases what the PLC holds for us (`release`), or only forgets it when the connection that
// held it is gone. Our own port is closed when the connection went or the watch ends; a restart
// keeps it.
void StageWatch::disconnect(bool release) {
    if (std::exchange(upTold_, false) && hooks_.down) hooks_.down();
    bool gone = !release;
    if (addr_ && release) {
        releaseAll();
        gone = std::any_of(slots_.begin(), slots_.end(),
                           [](const Slot& slot) { return connectionGone(slot.status); });
    }
    for (Slot& slot : slots_) {
        slot.handle = 0;
        slot.hasNotification = false;
        slot.misfit = slot.told = false;
    }
    heartbeatSlot_.reset();
    addr_.reset();
    connected_ = false;
    connectedAt_.reset();
    polled_ = false;
    bool stopping = false;
    {
        std::lock_guard guard(lock_);
        stopping = stopping_;
        standing_ = false;
        onNotifications_ = false;
        changed_ = false;
        delivered_ = {};  // what the old notifications brought is not of the new connection
    }
    if (use_ == PortUse::Own && portOpen_ && (gone || stopping)) {
        router_.AdsPortClose();
        portOpen_ = false;
    }
}

// Deletes the notifications and releases the handles, until a request fails on our side of the
// link: the rest would fail the same way. That code is left in the slots' statuses.
void StageWatch::releaseAll() {
    std::int32_t status = ads::status::NoError;
    const auto send = [&](auto request) {
        if (!ads::isLinkFailure(status)) status = request();
    };
    for (Slot& slot : slots_) {
        if (!slot.hasNotification) continue;
        send([&] { return router_.AdsSyncDelDeviceNotificationReq(&*addr_, slot.notification); });
    }
    if (heartbeatSlot_)
        send([&] { return router_.AdsSyncDelDeviceNotificationReq(&*addr_, heartbeat_); });
    for (Slot& slot : slots_) {
        if (slot.handle == 0) continue;
        send([&] {
            return router_.AdsSyncWriteReq(&*addr_, ads::ADSIGRP_SYM_RELEASEHND, 0,
                                           sizeof slot.handle, &slot.handle);
        });
    }
    if (ads::isLinkFailure(status)) {
        for (Slot& slot : slots_) slot.status = status;
    }
}

// ---- readings -----------------------------------------------------------------------------------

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
    out.target = out.targetStatus == ads::status::NoError ? realOf(slots_[kTarget].bytes) : 0.0F;
    out.polled = polled_;
    out.refusal = refusal_;
    if (!out.positionKnown()) out.x = out.y = 0.0F;
    if (!out.positionKnown() && out.positionStatus == failedStatus_)
        out.positionReason = failedReason_;
    Clock::time_point newest{};
    for (const Slot& slot : slots_) {
        if (slot.status != ads::status::NoError) continue;
        newest = std::max(newest, slot.arrivedAt);
        if (!polled_) out.plcTime = std::max(out.plcTime, slot.stamp);
    }
    out.receivedAt = newest == Clock::time_point{} ? Clock::now() : newest;
    return out;
}

// The reading goes out when it says something new, or when the host asked for it again; one read
// before a new generation or a lost connection not at all.
void StageWatch::publish(const Turn& turn) {
    StageSample now = sample();
    now.generation = turn.generation;
    {
        std::lock_guard guard(lock_);
        if (turn.generation != generation_ || turn.connection != connection_) return;
        const bool same = last_ && last_->sameContent(now);
        last_ = now;  // its age, at least, is newer
        if (same && !turn.again) return;
    }
    readers_.raise(now);
}

void StageWatch::onNotification(void* context, const ads::Notification& notification) {
    const auto& sink = *static_cast<const SinkContext*>(context);
    StageWatch& watch = *sink.watch;
    {
        std::lock_guard guard(watch.lock_);
        Delivered& came = watch.delivered_[sink.slot];
        // A sample of another width is neither a value nor a sign of life: nothing says what
        // the PLC meant by it. The watch's thread polls instead.
        watch.changed_ = true;
        if (notification.data.size() != variableOf(sink.slot).width()) {
            came.wrongWidth = true;
        } else {
            std::memcpy(came.bytes.data(), notification.data.data(), notification.data.size());
            came.arrived = true;
            came.stamp = notification.filetime;
            came.at = Clock::now();
            watch.lastSampleAt_ = Clock::now();
            watch.silenceTold_ = false;
        }
    }
    watch.wake_.notify_all();
}

void StageWatch::onConnectionLost(void* context, std::int32_t /*status*/) {
    auto& watch = *static_cast<StageWatch*>(context);
    {
        std::lock_guard guard(watch.lock_);
        watch.lost_ = true;
        watch.standing_ = false;
        ++watch.connection_;
        watch.last_.reset();  // at once: what was read over it is not the live view
    }
    watch.wake_.notify_all();
}

}  // namespace tarsen
