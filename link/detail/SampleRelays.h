// The notification sinks of one router client, each passed through a relay that notes when a
// sample came before it hands the sample on: a sample is the one sign that a line is alive which
// costs no request (the stage watch's heartbeat, any value on change). A sample of another
// length than was asked for is none: nothing says what the PLC meant by it.
//
// A relay lives until no sample can reach it: until the delete of its notification returns, or
// the client's port is closed or opened anew (the client then delivers nothing of the old
// connection). An add that failed frees its relay at once, unless it timed out: its success may
// come late, and the client deletes such a notification itself, so that relay waits for the port.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>

#include "ads/RouterClient.h"
#include "link/detail/LineLife.h"

namespace tarsen::detail {

class SampleRelays {
  public:
    // Each sample is noted in `life`, which must outlive this object.
    explicit SampleRelays(LineLife& life) : life_(life) {}

    // Adds a notification through `client` with `sink` behind a relay.
    std::int32_t add(ads::RouterClient& client, const ads::AmsAddr* addr, std::uint32_t group,
                     std::uint32_t offset, const ads::NotificationSettings& settings,
                     ads::NotificationSink sink, std::uint32_t* handle);
    // Deletes it through `client`; its relay goes once the delete returned.
    std::int32_t remove(ads::RouterClient& client, const ads::AmsAddr* addr, std::uint32_t handle);
    // The port was closed or opened anew: no sample of the old connection comes any more.
    void forgetAll();

  private:
    struct Relay {
        SampleRelays* owner;
        ads::NotificationSink sink;
        std::uint32_t length = 0;  // of the samples asked for: another is no sign of life
        std::uint32_t handle = 0;
        bool added = false;
    };
    static void relay(void* context, const ads::Notification& notification);

    LineLife& life_;
    std::mutex lock_;  // guards relays_
    std::list<Relay> relays_;
};

}  // namespace tarsen::detail
