#include "link/detail/SupervisedClient.h"

namespace tarsen::detail {

std::optional<ads::AmsAddr> SupervisedClient::address() const {
    std::lock_guard guard(lock_);
    return address_;
}

std::int32_t SupervisedClient::AdsPortOpen() {
    if (overtaken_ && onProber()) halted_ = true;  // until the prober's next round
    if (haltedHere()) return 0;
    down_ = ads::status::NoError;
    return inner_.AdsPortOpen();
}

std::int32_t SupervisedClient::AdsPortClose() {
    if (haltedHere()) return ads::status::ClientError;
    return inner_.AdsPortClose();
}

std::int32_t SupervisedClient::AdsGetLocalAddress(ads::AmsAddr* addr) {
    return guarded([&] { return inner_.AdsGetLocalAddress(addr); });
}

std::int32_t SupervisedClient::AdsSyncReadReq(const ads::AmsAddr* addr, std::uint32_t group,
                                              std::uint32_t offset, std::uint32_t length,
                                              void* data) {
    return guarded([&] { return inner_.AdsSyncReadReq(addr, group, offset, length, data); });
}

std::int32_t SupervisedClient::AdsSyncWriteReq(const ads::AmsAddr* addr, std::uint32_t group,
                                               std::uint32_t offset, std::uint32_t length,
                                               const void* data) {
    return guarded([&] { return inner_.AdsSyncWriteReq(addr, group, offset, length, data); });
}

std::int32_t SupervisedClient::AdsSyncReadWriteReq(const ads::AmsAddr* addr, std::uint32_t group,
                                                   std::uint32_t offset, std::uint32_t readLength,
                                                   void* readData, std::uint32_t writeLength,
                                                   const void* writeData) {
    // The link's handle requests carry the address it reaches the PLC at: the one to probe.
    if (addr != nullptr && group == ads::ADSIGRP_SYM_HNDBYNAME) {
        std::lock_guard guard(lock_);
        address_ = *addr;
    }
    return guarded([&] {
        return inner_.AdsSyncReadWriteReq(addr, group, offset, readLength, readData, writeLength,
                                          writeData);
    });
}

std::int32_t SupervisedClient::AdsSyncReadStateReq(const ads::AmsAddr* addr,
                                                   std::uint16_t* adsState,
                                                   std::uint16_t* deviceState) {
    return guarded([&] { return inner_.AdsSyncReadStateReq(addr, adsState, deviceState); });
}

std::int32_t SupervisedClient::AdsSyncReadDeviceInfoReq(const ads::AmsAddr* addr,
                                                        ads::DeviceInfo* info) {
    return guarded([&] { return inner_.AdsSyncReadDeviceInfoReq(addr, info); });
}

std::int32_t SupervisedClient::AdsSyncAddDeviceNotificationReq(
    const ads::AmsAddr* addr, std::uint32_t group, std::uint32_t offset,
    const ads::NotificationSettings& settings, ads::NotificationSink sink, std::uint32_t* handle) {
    return guarded([&] {
        return inner_.AdsSyncAddDeviceNotificationReq(addr, group, offset, settings, sink, handle);
    });
}

std::int32_t SupervisedClient::AdsSyncDelDeviceNotificationReq(const ads::AmsAddr* addr,
                                                               std::uint32_t handle) {
    return guarded([&] { return inner_.AdsSyncDelDeviceNotificationReq(addr, handle); });
}

std::int32_t SupervisedClient::AdsGetConnectionState(bool* connected) {
    return inner_.AdsGetConnectionState(connected);
}

std::int32_t SupervisedClient::AdsAddConnectionListener(ads::ConnectionSink sink) {
    return inner_.AdsAddConnectionListener(sink);
}

std::int32_t SupervisedClient::AdsRemoveConnectionListener(ads::ConnectionSink sink) {
    return inner_.AdsRemoveConnectionListener(sink);
}

}  // namespace tarsen::detail
