/*
 * Puts a relay of its own between the client and each caller's sink. Adding lists the relay,
 * registers it as the context, and keeps or drops it by the status that comes back; removing drops
 * it after the client's delete. The lock covers the list alone and is not held during a request.
 */
#include "link/detail/SampleRelays.h"

#include "ads/Status.h"

namespace tarsen::detail {

std::int32_t SampleRelays::add(ads::RouterClient& client, const ads::AmsAddr* addr,
                               std::uint32_t group, std::uint32_t offset,
                               const ads::NotificationSettings& settings,
                               ads::NotificationSink sink, std::uint32_t* handle) {
    if (sink.function == nullptr)  // the client refuses it as it is
        return client.AdsSyncAddDeviceNotificationReq(addr, group, offset, settings, sink, handle);
    Relay* made = nullptr;
    {
        std::lock_guard guard(lock_);
        // Listed before the request, because a sample may arrive before the add returns. The
        // client keeps this address as its context, and a list leaves it valid while other relays
        // come and go.
        made = &relays_.emplace_back(Relay{this, sink, settings.length});
    }
    const std::int32_t status = client.AdsSyncAddDeviceNotificationReq(
        addr, group, offset, settings, {&SampleRelays::relay, made}, handle);
    std::lock_guard guard(lock_);
    if (status == ads::status::NoError && handle != nullptr) {
        made->handle = *handle;
        made->added = true;
    } else if (status != ads::status::Timeout) {
        relays_.remove_if([made](const Relay& r) { return &r == made; });
    }
    return status;
}

std::int32_t SampleRelays::remove(ads::RouterClient& client, const ads::AmsAddr* addr,
                                  std::uint32_t handle) {
    const std::int32_t status = client.AdsSyncDelDeviceNotificationReq(addr, handle);
    std::lock_guard guard(lock_);
    // A relay whose add has not returned still has handle 0, so without the check of added a
    // delete of handle 0 would take it too.
    relays_.remove_if([handle](const Relay& r) { return r.added && r.handle == handle; });
    return status;
}

void SampleRelays::forgetAll() {
    std::lock_guard guard(lock_);
    relays_.clear();
}

void SampleRelays::relay(void* context, const ads::Notification& notification) {
    const Relay& self = *static_cast<const Relay*>(context);
    const ads::NotificationSink sink = self.sink;  // the sink may delete its own notification
    // With 4 bytes asked for, a sample of 1 byte is not noted as a sign of life but still reaches
    // the sink.
    if (notification.data.size() == self.length) self.owner->life_.noteSample();
    sink.function(sink.context, notification);
}

}  // namespace tarsen::detail
