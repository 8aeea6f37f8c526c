/*
 * Keeps one connection's notifications in a map by handle and turns the due ones into frames.
 * nextDue() tells when to look again; collect() then has takeDue() sample the image, move the due
 * times on and list what is to be sent, and appendFrameOfOneRoute() empties that list one client
 * address at a time. The list points into the map, so no notification may be erased before its
 * frame is encoded. The map has no lock; only its size, mirrored in the atomic count_, can be read
 * while another thread changes the table.
 */
#include "sim/detail/NotificationTable.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "ads/Status.h"

namespace tarsen::sim {

namespace frames = ads::frame;
namespace status = ads::status;

namespace {

// A notification's cycle time from the wire (100 ns units), at least the shortest cycle.
NotificationTable::Clock::duration notificationCycle(std::uint32_t cycleTime) {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    // 100000 units make 10 ms. A cycle time of 0 ends up as 1 ms, so a due time always moves
    // forward.
    const auto cycle =
        std::chrono::duration_cast<NotificationTable::Clock::duration>(Ticks(cycleTime));
    return std::max<NotificationTable::Clock::duration>(cycle, kMinNotificationCycle);
}

// Leaves the invoke id out: it numbers a frame and is no part of the address.
bool sameRoute(const frames::AmsRoute& a, const frames::AmsRoute& b) noexcept {
    return std::memcmp(&a.target, &b.target, sizeof a.target) == 0 &&
           std::memcmp(&a.source, &b.source, sizeof a.source) == 0;
}

}  // namespace

std::int32_t NotificationTable::add(const NotificationSource& source, std::uint32_t mode,
                                    std::uint32_t cycleTime, const frames::AmsRoute& toClient,
                                    Clock::time_point now, std::uint32_t& handle) {
    // All refusals come before the handle is counted, so a refused add uses up no number and
    // leaves `handle` as it was.
    if (mode != frames::mode::ServerCycle && mode != frames::mode::ServerOnChange)
        return status::ModeNotSupported;
    if (notifications_.size() >= kMaxNotificationsPerConnection) return status::NoMoreHandles;
    // Handles of one connection are never given twice; 2^32 adds would be needed to run out.
    if (lastHandle_ == std::numeric_limits<std::uint32_t>::max()) return status::NoMoreHandles;
    // Counted up before use, so the first handle is 1 and 0 is never one.
    handle = ++lastHandle_;
    notifications_.emplace(handle,
                           Notification{source, mode, notificationCycle(cycleTime), now, toClient});
    count_.store(notifications_.size());
    return status::NoError;
}

bool NotificationTable::remove(std::uint32_t handle) {
    const bool held = notifications_.erase(handle) != 0;
    count_.store(notifications_.size());
    return held;
}

std::size_t NotificationTable::clear() {
    const std::size_t dropped = notifications_.size();
    notifications_.clear();
    count_.store(0);
    return dropped;
}

// lastHandle_ stays as it is, so a later add cannot get the number of a dropped notification.
std::size_t NotificationTable::clearVariables() {
    const std::size_t dropped = std::erase_if(
        notifications_, [](const auto& entry) { return entry.second.source.variable.has_value(); });
    count_.store(notifications_.size());
    return dropped;
}

std::optional<NotificationTable::Clock::time_point> NotificationTable::nextDue(
    std::uint64_t revision) const {
    std::optional<Clock::time_point> next;
    for (const auto& [handle, notification] : notifications_) {
        const bool mayHaveChanged = !notification.sentOnce || notification.lookedAt != revision;
        if (notification.mode == frames::mode::ServerOnChange && !mayHaveChanged) continue;
        // The due time still holds after a change, so a value that changes faster than the cycle
        // is looked at once per cycle, not at each change.
        if (!next || notification.due < *next) next = notification.due;
    }
    return next;
}

void NotificationTable::collect(Clock::time_point now, std::uint64_t filetime,
                                const ProcessImage& image, std::uint8_t symbolVersion,
                                std::uint64_t revision,
                                std::optional<std::uint32_t> realSampleWidth,
                                std::vector<std::uint8_t>& out) {
    Due due = takeDue(now, image, symbolVersion, realSampleWidth, revision);
    // One frame per address the client used; nearly always there is one.
    while (!due.empty()) appendFrameOfOneRoute(due, filetime, out);
}

NotificationTable::Due NotificationTable::takeDue(Clock::time_point now, const ProcessImage& image,
                                                  std::uint8_t symbolVersion,
                                                  std::optional<std::uint32_t> realSampleWidth,
                                                  std::uint64_t revision) {
    Due due;
    for (auto& [handle, notification] : notifications_) {
        if (notification.due > now) continue;
        // With a cycle of 10 ms and due at 100, a look at 104 gives 110 and keeps the rhythm; a
        // look at 125 gives 110, which is past, so the next line makes it 135.
        notification.due += notification.cycle;
        if (notification.due <= now) notification.due = now + notification.cycle;
        // Noted also when nothing is sent below; otherwise nextDue() would keep naming an
        // unchanged notification.
        notification.lookedAt = revision;
        const NotificationSource& source = notification.source;
        ProcessImage::Value value;
        if (source.variable) {
            value = image.valueAs(*source.variable, source.type);
            // The bytes past a value are zeros, so a wider sample is the value and zeros.
            if (source.type == PlcType::Real && realSampleWidth)
                value.size = std::min<std::uint32_t>(*realSampleWidth, kMaxValueSize);
        } else {
            value.bytes[0] = symbolVersion;
            value.size = 1;
        }
        // Lengths count as well as bytes, so a sample of another width is a change even if the
        // number is the same.
        const bool changed = !std::ranges::equal(value.view(), notification.lastSent.view());
        if (notification.mode == frames::mode::ServerOnChange && notification.sentOnce && !changed)
            continue;
        notification.lastSent = value;
        notification.sentOnce = true;
        // The sample views lastSent in the map, since the local value ends with this pass of the
        // loop.
        due.push_back({&notification, {handle, notification.lastSent.view()}});
    }
    return due;
}

void NotificationTable::appendFrameOfOneRoute(Due& due, std::uint64_t filetime,
                                              std::vector<std::uint8_t>& out) {
    const frames::AmsRoute route = due.front().first->route;
    std::vector<frames::NotificationSample> samples;
    // The predicate gathers the samples it erases. The first entry matches its own route, so each
    // call shortens `due` and the loop in collect() ends.
    std::erase_if(due, [&](const auto& entry) {
        if (!sameRoute(entry.first->route, route)) return false;
        samples.push_back(entry.second);
        return true;
    });
    const frames::NotificationStamp stamp{filetime, samples};
    const std::span<const frames::NotificationStamp> stamps(&stamp, 1);
    frames::AmsRoute numbered = route;
    numbered.invokeId = ++lastInvokeId_;
    const std::size_t at = out.size();
    // Makes room for the whole frame behind what `out` already holds; the buffer is then cut to
    // the bytes written.
    out.resize(at + frames::frameSizeForAmsData(frames::notificationStreamSize(stamps)));
    const std::size_t written =
        frames::encodeNotificationFrame(frames::Buffer(out).subspan(at), numbered, stamps);
    out.resize(at + written);
}

}  // namespace tarsen::sim
