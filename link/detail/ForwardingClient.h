// A router client that forwards every call to an inner client, for the clients that watch a
// link's traffic on the supervisor's behalf. Each request to the PLC runs through request(),
// where a derived client judges or notes its code; notification sinks sit behind relays that
// note each sample (link/detail/SampleRelays.h). The calls that never leave this host (the local
// address, the connection's state and its listeners) pass straight through.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "ads/RouterClient.h"
#include "link/detail/LineLife.h"
#include "link/detail/SampleRelays.h"

namespace tarsen::detail {

// One request to run, as a reference to the caller's callable: no copy, no allocation. It lives
// only while the call that received it runs.
class Request {
  public:
    template <typename Call,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<Call>, Request>>>
    Request(Call&& call) noexcept  // NOLINT(google-explicit-constructor): passed as a lambda
        : object_(static_cast<void*>(&call)), run_([](void* object) {
              return (*static_cast<std::remove_reference_t<Call>*>(object))();
          }) {}

    std::int32_t operator()() const { return run_(object_); }

  private:
    void* object_;
    std::int32_t (*run_)(void*);
};

class ForwardingClient : public ads::RouterClient {
  public:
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
    std::int32_t AdsSyncReadReqWithin(const ads::CallLimit& limit, const ads::AmsAddr* addr,
                                      std::uint32_t group, std::uint32_t offset,
                                      std::uint32_t length, void* data) override;
    std::int32_t AdsSyncReadWriteReqWithin(const ads::CallLimit& limit, const ads::AmsAddr* addr,
                                           std::uint32_t group, std::uint32_t offset,
                                           std::uint32_t readLength, void* readData,
                                           std::uint32_t writeLength, const void* writeData,
                                           std::uint32_t* bytesRead) override;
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
    std::string lastError() const override { return inner_.lastError(); }
    std::int32_t AdsAddConnectionListener(ads::ConnectionSink sink) override;
    std::int32_t AdsRemoveConnectionListener(ads::ConnectionSink sink) override;
    std::uint64_t oversizedNotifications() const override {
        return inner_.oversizedNotifications();
    }
    std::uint64_t oversizedSamplesOf(std::uint32_t notification) const override {
        return inner_.oversizedSamplesOf(notification);
    }

  protected:
    // `inner` and `life` must outlive this object; each notification's sample is noted in `life`.
    ForwardingClient(ads::RouterClient& inner, LineLife& life) : inner_(inner), relays_(life) {}
    ~ForwardingClient() override = default;

    // Runs one request to the PLC (a read, a write, a state read, a notification's add or
    // delete) and returns its code.
    virtual std::int32_t request(Request call) = 0;

    ads::RouterClient& inner_;

  private:
    SampleRelays relays_;
};

}  // namespace tarsen::detail
