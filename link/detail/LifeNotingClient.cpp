#include "link/detail/LifeNotingClient.h"

#include "ads/Status.h"

namespace tarsen::detail {

bool answered(std::int32_t status) noexcept {
    return ads::originOf(status) != ads::StatusOrigin::Client ||
           status == ads::status::InvalidResponse;
}

std::int32_t LifeNotingClient::AdsPortOpen() {
    const std::int32_t port = inner_.AdsPortOpen();
    relays_.forgetAll();  // the old connection was closed first
    return port;
}

std::int32_t LifeNotingClient::AdsPortClose() {
    const std::int32_t status = inner_.AdsPortClose();
    relays_.forgetAll();
    return status;
}

std::int32_t LifeNotingClient::AdsGetLocalAddress(ads::AmsAddr* addr) {
    return inner_.AdsGetLocalAddress(addr);
}

std::int32_t LifeNotingClient::AdsSyncReadReq(const ads::AmsAddr* addr, std::uint32_t group,
                                              std::uint32_t offset, std::uint32_t length,
                                              void* data) {
    return noted(inner_.AdsSyncReadReq(addr, group, offset, length, data));
}

std::int32_t LifeNotingClient::AdsSyncWriteReq(const ads::AmsAddr* addr, std::uint32_t group,
                                               std::uint32_t offset, std::uint32_t length,
                                               const void* data) {
    return noted(inner_.AdsSyncWriteReq(addr, group, offset, length, data));
}

std::int32_t LifeNotingClient::AdsSyncReadWriteReq(const ads::AmsAddr* addr, std::uint32_t group,
                                                   std::uint32_t offset, std::uint32_t readLength,
                                                   void* readData, std::uint32_t writeLength,
                                                   const void* writeData) {
    return noted(inner_.AdsSyncReadWriteReq(addr, group, offset, readLength, readData, writeLength,
                                            writeData));
}

std::int32_t LifeNotingClient::AdsSyncReadStateReq(const ads::AmsAddr* addr,
                                                   std::uint16_t* adsState,
                                                   std::uint16_t* deviceState) {
    return noted(inner_.AdsSyncReadStateReq(addr, adsState, deviceState));
}

std::int32_t LifeNotingClient::AdsSyncReadDeviceInfoReq(const ads::AmsAddr* addr,
                                                        ads::DeviceInfo* info) {
    return noted(inner_.AdsSyncReadDeviceInfoReq(addr, info));
}

std::int32_t LifeNotingClient::AdsSyncAddDeviceNotificationReq(
    const ads::AmsAddr* addr, std::uint32_t group, std::uint32_t offset,
    const ads::NotificationSettings& settings, ads::NotificationSink sink, std::uint32_t* handle) {
    return noted(relays_.add(inner_, addr, group, offset, settings, sink, handle));
}

std::int32_t LifeNotingClient::AdsSyncDelDeviceNotificationReq(const ads::AmsAddr* addr,
                                                               std::uint32_t handle) {
    return noted(relays_.remove(inner_, addr, handle));
}

std::int32_t LifeNotingClient::AdsGetConnectionState(bool* connected) {
    return inner_.AdsGetConnectionState(connected);
}

std::int32_t LifeNotingClient::AdsAddConnectionListener(ads::ConnectionSink sink) {
    return inner_.AdsAddConnectionListener(sink);
}

std::int32_t LifeNotingClient::AdsRemoveConnectionListener(ads::ConnectionSink sink) {
    return inner_.AdsRemoveConnectionListener(sink);
}

}  // namespace tarsen::detail
