/*
 * Passes router calls on to the inner client along two paths. Requests to the PLC are wrapped in a
 * lambda and handed to request(), so a derived client sees the code of each one, while opening,
 * closing, the local address and the connection calls go to inner_ directly. Notifications are
 * added and removed through relays_, which is emptied whenever the port is opened or closed.
 */
#include "link/detail/ForwardingClient.h"

namespace tarsen::detail {

// The relays are forgotten whatever code the inner open returns, so even after a failed open none
// from before is left.
std::int32_t ForwardingClient::AdsPortOpen() {
    const std::int32_t port = inner_.AdsPortOpen();
    relays_.forgetAll();  // the old connection was closed first
    return port;
}

// The inner client closes first and the relays go after it, so they still exist while the close
// runs. They go even when the close reports an error.
std::int32_t ForwardingClient::AdsPortClose() {
    const std::int32_t status = inner_.AdsPortClose();
    relays_.forgetAll();
    return status;
}

std::int32_t ForwardingClient::AdsGetLocalAddress(ads::AmsAddr* addr) {
    return inner_.AdsGetLocalAddress(addr);
}

std::int32_t ForwardingClient::AdsSyncReadReq(const ads::AmsAddr* addr, std::uint32_t group,
                                              std::uint32_t offset, std::uint32_t length,
                                              void* data) {
    // Request keeps only a pointer to this lambda, and the lambda refers to the parameters here.
    // Both end with this statement, so an implementation of request() has to run the call before
    // it returns and must not store it.
    return request([&] { return inner_.AdsSyncReadReq(addr, group, offset, length, data); });
}

std::int32_t ForwardingClient::AdsSyncWriteReq(const ads::AmsAddr* addr, std::uint32_t group,
                                               std::uint32_t offset, std::uint32_t length,
                                               const void* data) {
    return request([&] { return inner_.AdsSyncWriteReq(addr, group, offset, length, data); });
}

std::int32_t ForwardingClient::AdsSyncReadWriteReq(const ads::AmsAddr* addr, std::uint32_t group,
                                                   std::uint32_t offset, std::uint32_t readLength,
                                                   void* readData, std::uint32_t writeLength,
                                                   const void* writeData) {
    return request([&] {
        return inner_.AdsSyncReadWriteReq(addr, group, offset, readLength, readData, writeLength,
                                          writeData);
    });
}

std::int32_t ForwardingClient::AdsSyncReadReqWithin(const ads::CallLimit& limit,
                                                    const ads::AmsAddr* addr, std::uint32_t group,
                                                    std::uint32_t offset, std::uint32_t length,
                                                    void* data) {
    // The limit reaches the inner client unchanged, and the code that comes back passes through
    // request() like that of a read without a limit.
    return request(
        [&] { return inner_.AdsSyncReadReqWithin(limit, addr, group, offset, length, data); });
}

std::int32_t ForwardingClient::AdsSyncReadWriteReqWithin(
    const ads::CallLimit& limit, const ads::AmsAddr* addr, std::uint32_t group,
    std::uint32_t offset, std::uint32_t readLength, void* readData, std::uint32_t writeLength,
    const void* writeData, std::uint32_t* bytesRead) {
    return request([&] {
        return inner_.AdsSyncReadWriteReqWithin(limit, addr, group, offset, readLength, readData,
                                                writeLength, writeData, bytesRead);
    });
}

std::int32_t ForwardingClient::AdsSyncReadStateReq(const ads::AmsAddr* addr,
                                                   std::uint16_t* adsState,
                                                   std::uint16_t* deviceState) {
    return request([&] { return inner_.AdsSyncReadStateReq(addr, adsState, deviceState); });
}

std::int32_t ForwardingClient::AdsSyncReadDeviceInfoReq(const ads::AmsAddr* addr,
                                                        ads::DeviceInfo* info) {
    return request([&] { return inner_.AdsSyncReadDeviceInfoReq(addr, info); });
}

std::int32_t ForwardingClient::AdsSyncAddDeviceNotificationReq(
    const ads::AmsAddr* addr, std::uint32_t group, std::uint32_t offset,
    const ads::NotificationSettings& settings, ads::NotificationSink sink, std::uint32_t* handle) {
    // The caller's sink goes to relays_, not straight to inner_, so that its samples are noted on
    // the way. What request() sees is the code that relays_.add returns.
    return request(
        [&] { return relays_.add(inner_, addr, group, offset, settings, sink, handle); });
}

std::int32_t ForwardingClient::AdsSyncDelDeviceNotificationReq(const ads::AmsAddr* addr,
                                                               std::uint32_t handle) {
    // Removal has to take the same way as the add, through relays_, because the handle belongs to
    // a notification that was added there.
    return request([&] { return relays_.remove(inner_, addr, handle); });
}

// Asked without request(), so the answer is not taken for a reply from the PLC: in
// LifeNotingClient it does not count as a sign of life.
std::int32_t ForwardingClient::AdsGetConnectionState(bool* connected) {
    return inner_.AdsGetConnectionState(connected);
}

// The sink is handed over as it is, without a relay, so removing it later passes the inner client
// the same sink.
std::int32_t ForwardingClient::AdsAddConnectionListener(ads::ConnectionSink sink) {
    return inner_.AdsAddConnectionListener(sink);
}

std::int32_t ForwardingClient::AdsRemoveConnectionListener(ads::ConnectionSink sink) {
    return inner_.AdsRemoveConnectionListener(sink);
}

}  // namespace tarsen::detail
