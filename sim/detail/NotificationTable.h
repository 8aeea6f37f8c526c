// The device notifications one connection holds, and the frames of their samples: when each is
// due, which of them has something to send, and how the samples of one moment go out together.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "sim/Symbols.h"
#include "wire/Frame.h"

namespace tarsen::sim {

// Notifications one connection may hold at once; the next add gets 1814.
inline constexpr std::size_t kMaxNotificationsPerConnection = 512;
// The shortest cycle of a notification; a shorter cycle time is taken as this.
inline constexpr std::chrono::milliseconds kMinNotificationCycle{1};
// The largest frame of notifications one connection is sent: every notification it may hold,
// each with a sample of the widest value, under one time stamp.
inline constexpr std::size_t kMaxNotificationFrameSize = ads::frame::frameSizeForAmsData(
    ads::frame::kNotificationStreamHeaderSize + ads::frame::kNotificationStampHeaderSize +
    kMaxNotificationsPerConnection * (ads::frame::kNotificationSampleHeaderSize + kMaxValueSize));

// What a notification samples: a variable, as a value of the type it was added with, or the
// symbol version of the PLC program (one byte).
struct NotificationSource {
    std::optional<VarId> variable;  // nothing: the symbol version
    PlcType type = PlcType::USInt;

    static NotificationSource symbolVersion() noexcept { return {}; }
};

class NotificationTable {
  public:
    using Clock = std::chrono::steady_clock;

    // Adds a notification on `source` in `mode` (3 cyclic, 4 on change) with the wire's cycle
    // time (100 ns units), due at `now`, its samples to go to `toClient`. 1811 for another mode,
    // 1814 when the connection holds the most it may. Returns the ADS result.
    std::int32_t add(const NotificationSource& source, std::uint32_t mode, std::uint32_t cycleTime,
                     const ads::frame::AmsRoute& toClient, Clock::time_point now,
                     std::uint32_t& handle);
    // False when the connection holds no notification of that handle.
    bool remove(std::uint32_t handle);
    // Drops every notification; returns how many there were.
    std::size_t clear();
    // Drops every notification on a variable (those on the symbol version stay); returns how
    // many there were.
    std::size_t clearVariables();

    // When the next notification needs a look (it may be past), or nothing when none does. A
    // cyclic one is due every cycle; one on change only at its first sample and once the values
    // changed (`revision` of the runtime's changes is not the one of its last look): until then
    // it cannot have anything to send, and nothing need wake for it.
    std::optional<Clock::time_point> nextDue(std::uint64_t revision) const;
    // Appends one notification frame per client address with every sample due at `now`, taken
    // from `image` and `symbolVersion` as they were at `revision` (or later), all under the time
    // stamp `filetime`. A notification on
    // change is sent when its value differs from the one last sent, and its first sample at once; a
    // cyclic one every cycle. One that fell behind goes on from now: missed samples are dropped,
    // never sent in a burst. With `realSampleWidth`, a sample of a REAL carries that many bytes
    // (at most kMaxValueSize): its value cut short or followed by zeros.
    void collect(Clock::time_point now, std::uint64_t filetime, const ProcessImage& image,
                 std::uint8_t symbolVersion, std::uint64_t revision,
                 std::optional<std::uint32_t> realSampleWidth, std::vector<std::uint8_t>& out);

    bool empty() const noexcept { return notifications_.empty(); }
    // Safe to call from other threads.
    std::size_t count() const noexcept { return count_.load(); }

  private:
    struct Notification {
        NotificationSource source;
        std::uint32_t mode;
        Clock::duration cycle;
        Clock::time_point due;
        ads::frame::AmsRoute route;  // to the client that added it, from the address it used
        ProcessImage::Value lastSent{};
        bool sentOnce = false;
        std::uint64_t lookedAt = 0;  // the revision of the runtime's changes at its last look
    };
    using Due = std::vector<std::pair<const Notification*, ads::frame::NotificationSample>>;

    // Takes the samples of the notifications due at `now` and moves each one's due time on.
    Due takeDue(Clock::time_point now, const ProcessImage& image, std::uint8_t symbolVersion,
                std::optional<std::uint32_t> realSampleWidth, std::uint64_t revision);
    // Appends one frame with the samples of `due` that go to the first one's address, and takes
    // them out of `due`.
    void appendFrameOfOneRoute(Due& due, std::uint64_t filetime, std::vector<std::uint8_t>& out);

    // Ordered, so that a frame carries its samples in the order they were added.
    std::map<std::uint32_t, Notification> notifications_;
    std::atomic<std::size_t> count_{0};
    std::uint32_t lastHandle_ = 0;
    std::uint32_t lastInvokeId_ = 0;  // of the notification frames sent
};

}  // namespace tarsen::sim
