// The stage watch's own router client as the supervisor sees it: every call forwarded as it is,
// and every reply and every sample of a notification noted as a sign that the line lives
// (link/detail/LineLife.h). Through a router the watch's connection travels the same line as the
// link's, so its heartbeat tells the supervisor when a silent line speaks again.
#pragma once

#include <cstdint>

#include "ads/RouterClient.h"
#include "link/detail/LineLife.h"
#include "link/detail/SampleRelays.h"

namespace tarsen::detail {

// Whether a call's code says that a reply came: success, a code of the router or of the device,
// or a reply of ours that did not fit. Our own codes otherwise mean that nothing came back.
bool answered(std::int32_t status) noexcept;

class LifeNotingClient final : public ads::RouterClient {
  public:
    // `inner` and `life` must outlive this object.
    LifeNotingClient(ads::RouterClient& inner, LineLife& life)
        : inner_(inner), life_(life), relays_(life) {}

    std::int32_t AdsPortOpen() override;
    std::int32_t AdsPortClose() override;
    std::int32_t AdsGetLocalAddress(ads::AmsAddr* addr) override;
    std::int32_t AdsSyncReadReq(const ads::AmsAddr* addr, std::uint32_t group, std::uint32_t offset,
                                std::uint32_t length, void* data) override;
    std::int32_t AdsSyncWriteReq(const ads::AmsAddr* addr, std::uint32_t group,
                                 std::uint32_t offset, std::uint32_t length,
                                 const void* data) override;
    std::int32_t AdsSyncReadWriteReq(const ads::AmsAddr* addr, std::uint32_t group,
                                     std::uint32_t offset, std::uint32_t readLength, void* readData,
                                     std::uint32_t writeLength, const void* writeData) override;
    std::int32_t AdsSyncReadStateReq(const ads::AmsAddr* addr, std::uint16_t* adsState,
                                     std::uint16_t* deviceState) override;
    std::int32_t AdsSyncReadDeviceInfoReq(const ads::AmsAddr* addr, ads::DeviceInfo* info) override;
    std::int32_t AdsSyncAddDeviceNotificationReq(const ads::AmsAddr* addr, std::uint32_t group,
                                                 std::uint32_t offset,
                                                 const ads::NotificationSettings& settings,
                                                 ads::NotificationSink sink,
                                                 std::uint32_t* handle) override;
    std::int32_t AdsSyncDelDeviceNotificationReq(const ads::AmsAddr* addr,
                                                 std::uint32_t handle) override;
    std::int32_t AdsGetConnectionState(bool* connected) override;
    std::int32_t AdsAddConnectionListener(ads::ConnectionSink sink) override;
    std::int32_t AdsRemoveConnectionListener(ads::ConnectionSink sink) override;

  private:
    std::int32_t noted(std::int32_t status) {
        if (answered(status)) life_.note();
        return status;
    }

    ads::RouterClient& inner_;
    LineLife& life_;
    SampleRelays relays_;
};

}  // namespace tarsen::detail
