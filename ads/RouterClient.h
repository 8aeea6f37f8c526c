// The synchronous calls through which the link reaches the PLC: the six that AdsWrapper makes,
// which every client implements, and seven more that each have a default.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "ads/Ams.h"
#include "ads/Status.h"

namespace tarsen::ads {

// ---- Device notifications and the connection ----------------------------------------------

// How the server sends a device notification.
enum class TransmissionMode : std::uint32_t {
    ServerCycle = 3,     // every cycle time
    ServerOnChange = 4,  // checked every cycle time, sent when the value changed
};

struct NotificationSettings {
    std::uint32_t length = 0;  // bytes of the value
    TransmissionMode mode = TransmissionMode::ServerOnChange;
    // Sent in 100 ns units, each at most 2^32 - 1 of them (about 429 s).
    std::chrono::microseconds maxDelay{0};
    std::chrono::microseconds cycleTime{0};
};

// One sample of a device notification, as delivered to a NotificationSink.
struct Notification {
    std::uint32_t handle = 0;    // the notification handle that the add call gave
    std::uint64_t filetime = 0;  // the server's time stamp: 100 ns units since 1601-01-01 UTC
    std::span<const std::uint8_t> data;  // the value; valid only during the callback
};

// Where a client delivers notifications: a function and the context it is called with. Two
// sinks are equal when both are.
struct NotificationSink {
    void (*function)(void* context, const Notification& notification) = nullptr;
    void* context = nullptr;
    friend bool operator==(const NotificationSink&, const NotificationSink&) = default;
};

// Told when the connection to the router is lost (end of stream, reset, failure), with the
// status code that calls made over it got (1862; 1876 when the client dropped a stream that sent
// a length field above any reply); the notifications of that connection end with it. Two sinks
// are equal when both their function and their context are.
struct ConnectionSink {
    void (*function)(void* context, std::int32_t status) = nullptr;
    void* context = nullptr;
    friend bool operator==(const ConnectionSink&, const ConnectionSink&) = default;
};

// What ReadDeviceInfo gives.
struct DeviceInfo {
    char name[17] = {};  // up to 16 characters, NUL-terminated
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint16_t build = 0;
};

// How long one request may run at most, and a flag that ends it sooner: for a caller that must
// be able to stop a series of requests (the program check, a Close or Ctrl-C meanwhile). The
// client's own time-out holds as well; whichever comes first ends the request.
struct CallLimit {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // When set (from any thread, or a signal handler), the request ends; null: none.
    const std::atomic<bool>* cancel = nullptr;

    bool cancelled() const noexcept { return cancel != nullptr && cancel->load(); }
    // Whether the request must not be made (or wait) any longer.
    bool over() const noexcept {
        return cancelled() || std::chrono::steady_clock::now() >= deadline;
    }
};

// A client of an ADS router. Every call is synchronous and returns a status code (see
// ads/Status.h), except AdsPortOpen, which returns the AMS port it opened, or 0 when none.
// A call never throws because of the link. `addr` may be null: the request is then not
// sent and the result is a status code other than 0.
class RouterClient {
  public:
    virtual ~RouterClient() = default;

    virtual std::int32_t AdsPortOpen() = 0;
    virtual std::int32_t AdsPortClose() = 0;
    virtual std::int32_t AdsGetLocalAddress(AmsAddr* addr) = 0;
    virtual std::int32_t AdsSyncReadReq(const AmsAddr* addr, std::uint32_t indexGroup,
                                        std::uint32_t indexOffset, std::uint32_t length,
                                        void* data) = 0;
    virtual std::int32_t AdsSyncWriteReq(const AmsAddr* addr, std::uint32_t indexGroup,
                                         std::uint32_t indexOffset, std::uint32_t length,
                                         const void* data) = 0;
    virtual std::int32_t AdsSyncReadWriteReq(const AmsAddr* addr, std::uint32_t indexGroup,
                                             std::uint32_t indexOffset, std::uint32_t readLength,
                                             void* readData, std::uint32_t writeLength,
                                             const void* writeData) = 0;

    // Calls beyond the six. Each has a default, mostly one that returns 1793 (service not
    // supported), so that a client which implements only the six compiles and works unchanged.

    // The ADS state (5 = run) and the device state of the target.
    virtual std::int32_t AdsSyncReadStateReq(const AmsAddr* addr, std::uint16_t* adsState,
                                             std::uint16_t* deviceState);
    virtual std::int32_t AdsSyncReadDeviceInfoReq(const AmsAddr* addr, DeviceInfo* info);

    // Adds a device notification on indexGroup/indexOffset; on success `handle` holds the
    // server's notification handle, and `sink` is called with each sample, on a thread of the
    // client (never on the thread of a call that waits for its reply), until the notification
    // is deleted or the connection ends.
    virtual std::int32_t AdsSyncAddDeviceNotificationReq(
        const AmsAddr* addr, std::uint32_t indexGroup, std::uint32_t indexOffset,
        const NotificationSettings& settings, NotificationSink sink, std::uint32_t* handle);
    // Deletes it; no sample of it is delivered once this returns. Harmless after the
    // connection was lost.
    virtual std::int32_t AdsSyncDelDeviceNotificationReq(const AmsAddr* addr, std::uint32_t handle);

    // AdsSyncReadReq and AdsSyncReadWriteReq within `limit`: a request that the limit ends
    // returns 1861, as one that timed out, and a reply that comes later is dropped as a late
    // one. The defaults make no request once the limit is over (1861) and otherwise the plain
    // call: a client that implements only the six compiles, and a limit then acts between its
    // requests, not during one. `bytesRead` (may be null) gets the number of bytes the reply
    // carried, for a read whose answer may be shorter than `readLength` (symbol information by
    // name); the defaults, which cannot tell, give readLength.
    virtual std::int32_t AdsSyncReadReqWithin(const CallLimit& limit, const AmsAddr* addr,
                                              std::uint32_t indexGroup, std::uint32_t indexOffset,
                                              std::uint32_t length, void* data);
    virtual std::int32_t AdsSyncReadWriteReqWithin(const CallLimit& limit, const AmsAddr* addr,
                                                   std::uint32_t indexGroup,
                                                   std::uint32_t indexOffset,
                                                   std::uint32_t readLength, void* readData,
                                                   std::uint32_t writeLength, const void* writeData,
                                                   std::uint32_t* bytesRead);

    // Whether the connection to the router stands (`connected`), as the client knows it now.
    virtual std::int32_t AdsGetConnectionState(bool* connected);
    // Adds or removes a sink told when the connection is lost (see ConnectionSink); a sink is
    // called on a thread of the client, never inside a socket read or a held lock.
    virtual std::int32_t AdsAddConnectionListener(ConnectionSink sink);
    virtual std::int32_t AdsRemoveConnectionListener(ConnectionSink sink);
    // Why the last call of the calling thread failed, as a text to show; empty when it succeeded
    // or the client keeps no account (this default).
    virtual std::string lastError() const { return {}; }

    // Samples of notifications that the client dropped over its life for being longer than
    // their notification's length, so that a watcher can tell samples that never reached it from
    // a silent PLC. The default, for a client that drops none, is 0.
    virtual std::uint64_t oversizedNotifications() const { return 0; }
    // Of those, the samples of one notification (the handle its add gave) since it was added, so
    // that a watcher can tell which of its variables the PLC sends in another width. 0 for a
    // notification that is not there, and in this default.
    virtual std::uint64_t oversizedSamplesOf(std::uint32_t /*notification*/) const { return 0; }

  protected:
    RouterClient() = default;
    RouterClient(const RouterClient&) = default;
    RouterClient& operator=(const RouterClient&) = default;
};

inline std::int32_t RouterClient::AdsSyncReadStateReq(const AmsAddr*, std::uint16_t*,
                                                      std::uint16_t*) {
    return status::ServiceNotSupported;
}
inline std::int32_t RouterClient::AdsSyncReadDeviceInfoReq(const AmsAddr*, DeviceInfo*) {
    return status::ServiceNotSupported;
}
inline std::int32_t RouterClient::AdsSyncAddDeviceNotificationReq(const AmsAddr*, std::uint32_t,
                                                                  std::uint32_t,
                                                                  const NotificationSettings&,
                                                                  NotificationSink,
                                                                  std::uint32_t*) {
    return status::ServiceNotSupported;
}
inline std::int32_t RouterClient::AdsSyncDelDeviceNotificationReq(const AmsAddr*, std::uint32_t) {
    return status::ServiceNotSupported;
}
inline std::int32_t RouterClient::AdsSyncReadReqWithin(const CallLimit& limit, const AmsAddr* addr,
                                                       std::uint32_t indexGroup,
                                                       std::uint32_t indexOffset,
                                                       std::uint32_t length, void* data) {
    if (limit.over()) return status::Timeout;
    return AdsSyncReadReq(addr, indexGroup, indexOffset, length, data);
}
inline std::int32_t RouterClient::AdsSyncReadWriteReqWithin(
    const CallLimit& limit, const AmsAddr* addr, std::uint32_t indexGroup,
    std::uint32_t indexOffset, std::uint32_t readLength, void* readData, std::uint32_t writeLength,
    const void* writeData, std::uint32_t* bytesRead) {
    if (bytesRead != nullptr) *bytesRead = 0;
    if (limit.over()) return status::Timeout;
    const std::int32_t status = AdsSyncReadWriteReq(addr, indexGroup, indexOffset, readLength,
                                                    readData, writeLength, writeData);
    if (bytesRead != nullptr && status == status::NoError) *bytesRead = readLength;
    return status;
}
inline std::int32_t RouterClient::AdsGetConnectionState(bool*) {
    return status::ServiceNotSupported;
}
inline std::int32_t RouterClient::AdsAddConnectionListener(ConnectionSink) {
    return status::ServiceNotSupported;
}
inline std::int32_t RouterClient::AdsRemoveConnectionListener(ConnectionSink) {
    return status::ServiceNotSupported;
}

}  // namespace tarsen::ads
