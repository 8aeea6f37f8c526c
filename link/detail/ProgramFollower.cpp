/*
 * Reads a one-byte version once, then compares each pushed sample with the last value held and
 * passes on only a difference. Starting and stopping share one lock, held through their requests,
 * while the value has a lock of its own that is held just to read or swap it. A sample can
 * therefore be taken in while a start or stop still waits for its reply.
 */
#include "link/detail/ProgramFollower.h"

#include <chrono>
#include <utility>

#include "ads/Ams.h"
#include "ads/Status.h"

namespace tarsen::detail {

namespace {
// The PLC looks for a change this often; a new program is rare, and told within this.
constexpr auto kCycle = std::chrono::milliseconds(100);
}  // namespace

ProgramFollower::ProgramFollower(ads::RouterClient& client, ChangeSink onChange)
    : client_(client), onChange_(std::move(onChange)) {}

ProgramFollower::~ProgramFollower() {
    stop();
}

std::optional<std::uint8_t> ProgramFollower::start(const ads::AmsAddr& runtime) {
    std::lock_guard control(controlLock_);
    stopLocked();
    std::uint8_t version = 0;
    if (client_.AdsSyncReadReq(&runtime, ads::ADSIGRP_SYM_VERSION, 0, 1, &version) !=
        ads::status::NoError)
        return std::nullopt;
    {
        // Stored before the notification is added, so that a program loaded between the read and
        // the add differs from the known version at the first sample and is reported.
        std::lock_guard guard(lock_);
        known_ = version;
    }
    ads::NotificationSettings settings;
    settings.length = 1;
    settings.mode = ads::TransmissionMode::ServerOnChange;
    settings.cycleTime = kCycle;
    // If the add fails, runtime_ stays empty: the version read is still returned, and a later stop
    // has nothing to delete.
    if (client_.AdsSyncAddDeviceNotificationReq(&runtime, ads::ADSIGRP_SYM_VERSION, 0, settings,
                                                {&ProgramFollower::onSample, this},
                                                &notification_) == ads::status::NoError)
        runtime_ = runtime;
    return version;
}

std::optional<std::uint8_t> ProgramFollower::known() const {
    std::lock_guard guard(lock_);
    return known_;
}

void ProgramFollower::stop() {
    std::lock_guard control(controlLock_);
    stopLocked();
}

void ProgramFollower::stopLocked() {
    if (!runtime_) return;
    client_.AdsSyncDelDeviceNotificationReq(&*runtime_, notification_);  // none comes after it
    runtime_.reset();
}

void ProgramFollower::onSample(void* context, const ads::Notification& notification) {
    auto& self = *static_cast<ProgramFollower*>(context);
    if (notification.data.size() != 1) return;  // not a version
    const std::uint8_t now = notification.data[0];
    std::uint8_t before = 0;
    {
        std::lock_guard guard(self.lock_);
        // With 4 known, a sample of 4 ends here, while a sample of 5 goes on to the sink as 4 and
        // 5.
        if (!self.known_ || *self.known_ == now) {
            self.known_ = now;
            return;
        }
        before = *std::exchange(self.known_, now);
    }
    if (self.onChange_) self.onChange_(before, now);
}

}  // namespace tarsen::detail
