// Follows the PLC program's symbol version (index group 0xF008, one byte: one more with each
// program loaded, by a download, an online change or a restart of the program) on the stage
// watch's own connection through a router, else on the link's: read once when the link opens,
// then an on-change notification on it, so that a new program is told as soon as the PLC sends
// its version, at no request while at rest.
//
// A PLC that does not give its symbol version (the read refused) is not followed, and nothing
// else changes. The notification belongs to the connection: stop() deletes it before the link
// closes (or the watch's connection goes), and the next start() makes it anew.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "ads/RouterClient.h"

namespace tarsen::detail {

class ProgramFollower {
  public:
    // Told of a version other than the one known, with both, on the client's delivering thread
    // (never inside a socket read or a lock of this class).
    using ChangeSink = std::function<void(std::uint8_t before, std::uint8_t now)>;

    // `client` must outlive this object; a sink is called until stop() returns.
    ProgramFollower(ads::RouterClient& client, ChangeSink onChange);
    ~ProgramFollower();
    ProgramFollower(const ProgramFollower&) = delete;
    ProgramFollower& operator=(const ProgramFollower&) = delete;

    // After an Open: reads the version and adds the notification (two requests). The version
    // read, or none when the PLC does not give it.
    std::optional<std::uint8_t> start(const ads::AmsAddr& runtime);
    // Before the link's Close: deletes the notification. Safe when not started.
    void stop();
    // The version last read or sent, once started; it stays after stop().
    std::optional<std::uint8_t> known() const;

  private:
    void stopLocked();
    static void onSample(void* context, const ads::Notification& notification);

    ads::RouterClient& client_;
    const ChangeSink onChange_;
    std::mutex controlLock_;               // start and stop, one at a time; guards what follows
    std::optional<ads::AmsAddr> runtime_;  // while a notification stands
    std::uint32_t notification_ = 0;
    mutable std::mutex lock_;  // guards known_, which the sink reads
    std::optional<std::uint8_t> known_;
};

}  // namespace tarsen::detail
