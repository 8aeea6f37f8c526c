// A router client that speaks ADS over TCP, in one of two modes:
//  - through a router (the first constructor): it connects to an ADS router, by default the
//    local one, and asks it for an AMS port (port connect); the router gives our NetId and port.
//  - direct (the second constructor, for a host with no router of its own): it connects
//    straight to the PLC's router, sends no port connect, and names its own NetId and port as
//    the source of every request. The PLC's router answers only senders it holds a route for
//    (our NetId at this host's IP address); others it usually disconnects without a reply.
//
// The reason of a failure is kept as a text (lastError()), telling apart what the codes below
// cannot: a name not resolved, a connection refused or timed out, a peer that closed the
// connection before any reply (one that answered this client before: restarting or switching to
// config mode; direct, one that never did: probably no route for us on the PLC; through a
// router, one that never did: perhaps a PLC's own router, which wants the direct link), a port
// connect not answered, what did not fit in a reply, an AMS error 7 (in direct mode: probably a
// wrong PLC NetId), no reply within the time-out. It is the reason of the last call made on the
// calling thread: a call that fails records its own, a call that succeeds clears it, and calls
// of other threads (the stage watch may share the client with the link) leave it; a thread that
// made no call on the client reads none, never another thread's. The connection's
// state and its listeners (AdsGetConnectionState, Ads...ConnectionListener) are no calls on the
// connection: they leave it, and their 1857 has no reason. A 1864 gives
// the reason of the current loss of the connection (found during a call, or by the watcher while
// idle), or of the AdsPortOpen that failed last.
//
// It passes on the codes that came in the reply: the router's AMS error code when it is not 0,
// else the device's ADS result. The codes below are its own (named in ads/Status.h): nothing on
// the wire carried them. This is the one table of when the client returns each of them.
//
//   1857 InvalidParameter  a null buffer with a non-zero length, a null AmsAddr for
//                          AdsGetLocalAddress, or a read or write length above 1 MiB; nothing
//                          is sent and, for a length above the limit, nothing is written to the
//                          caller's buffer. Also a null output of ReadState, ReadDeviceInfo or
//                          AdsGetConnectionState; an add without a sink or handle, longer than
//                          1 MiB, or with a time below 0 or above 2^32 - 1 units of 100 ns; a
//                          delete of a handle this connection does not hold (deleted already,
//                          or of an earlier connection: nothing is sent, the server may have
//                          given the number anew); a listener without a function, or removed
//                          when it was not added.
//   1861 Timeout           no reply with the request's invoke id within the time-out (or the
//                          request could not be handed to the OS in time), and no frame begun at
//                          its end; the connection stays usable, and the late reply is dropped
//                          when it comes. Also a request that waited its whole time-out for
//                          another call on the connection to end (one waiting for its own reply
//                          on a silent line): it was not sent. The time-out runs from the moment
//                          the call is made. Also a request made within a CallLimit
//                          (ads/RouterClient.h) whose deadline passed or whose cancel was set
//                          before its reply, or while it waited for another call: the limit is
//                          looked at every 50 ms of the wait, and a frame begun then stays to be
//                          read whole by the next reader (the connection stays usable).
//   1862 SocketError       the connection failed or was lost during the call; or, when the
//                          time-out ended, a frame had begun and was not complete, or the
//                          router's bytes were still arriving (a router that floods the client):
//                          where the next frame starts can no longer be trusted. The connection
//                          is closed, and later calls get 1864 at once until the next
//                          AdsPortOpen.
//                          Direct, a PLC without a route for us closes the connection at the
//                          first request: 1862, and lastError() names our NetId and address.
//   1864 PortNotOpen       no port is open: AdsPortOpen was not called or failed (no router, no
//                          answer, a wrong answer), or the connection was lost or closed since
//                          (noticed during a call, or by the watcher while idle). A delete of a
//                          notification after the loss gets it too, and sends nothing.
//   1865 NoAmsAddress      a request with a null address; nothing is sent.
//   1876 InvalidResponse   the reply does not fit the request: wrong command, no response flag,
//                          lengths that disagree, another data length than asked for (for
//                          symbol information by name, 0xF009: more than asked for); nothing is
//                          copied and the connection stays usable. Also a length field above any
//                          reply this client can ask for: the connection is then dropped without
//                          reading it, and later calls get 1864.
//
// AdsPortOpen returns the AMS port the router assigned (direct: our own port), or 0 when no
// port could be opened (no connection is held then). AdsPortClose returns 0 once it has closed the
// connection, also when the router did not answer the port close within the time-out. Whenever
// AdsSyncReadReq or AdsSyncReadWriteReq fails, the read buffer is zero-filled (except for a length
// above the limit), so that a failed handle request leaves handle 0, never a number from an earlier
// link. A ReadWrite on symbol information by name (0xF009) is the one request whose answer may be
// shorter than the read length (the PLC sends the symbol entry, as long as it is): its bytes are
// copied and the rest of the buffer is zero-filled.
//
// ReadState, ReadDeviceInfo, AddDeviceNotification and DeleteDeviceNotification are requests
// like the three above, with the same codes and bounds; their outputs are zeroed on failure.
//
// Notifications. A sample is delivered to the sink given at its add, on the client's delivering
// thread: never on a thread that waits for its reply, never inside a socket read or a held lock.
// A sink may call the client, its own delete included. Samples wait in a bounded queue (64 KiB,
// 1024 samples); beyond, each handle keeps its latest sample and the others are counted by
// droppedNotifications(). A sample longer than its add's length is dropped and counted too (and
// by oversizedNotifications(), and per notification by oversizedSamplesOf()). Once
// AdsSyncDelDeviceNotificationReq returns, whatever it returned, no sample of the handle is
// delivered (it waits for a sink of the handle that runs, unless called from that sink); once
// AdsPortClose returns, none of the closed port. A notification whose add timed out and whose
// success comes late is deleted at once; so is a symbol handle whose handle-by-name request
// (ReadWrite on 0xF003) timed out: a release-handle write goes out for it, its answer dropped.
// Up to 16 such late requests are remembered.
//
// The connection. Between calls a thread of the client watches the connection: an end of
// stream or a reset is noticed when it happens. AdsGetConnectionState then says false, the
// connection's notifications end (their registrations are dropped, queued samples are not
// delivered), the next calls' 1864 reason says why, and each connection listener is called with
// 1862 (1876
// when a length field above any reply dropped the stream), from a snapshot of the listeners,
// on the delivering thread. A port closed by AdsPortClose, or one that never opened, is no loss.
// Once AdsRemoveConnectionListener returns, the listener is not called. The sinks' contexts must
// outlive the client (or the delete and the removal); the client must not be destroyed from one
// of its own sinks.
//
// Time: every call returns within its time-out plus a small margin (the frames already in the
// receive buffer, and on POSIX up to one tick of the OS timer), whatever the router sends or
// fails to send, notifications among it. AdsPortOpen's connect and port connect share one
// time-out (on a port already open, closing it first takes one more at most); AdsPortClose and the
// destructor wait one time-out at most for the answer to port close. Calls on one client run one
// at a time: a request made while another call holds the connection counts that wait in its own
// time-out (so a command does not wait past it behind a state read on a silent line); the port
// calls and AdsGetLocalAddress wait for the running call to end first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ads/RouterClient.h"

namespace tarsen::ads {

class Capture;

class TcpRouterClient final : public RouterClient {
  public:
    // Our AMS port in direct mode when none is given: the first of the range that ADS clients
    // take their ports from.
    static constexpr std::uint16_t kDefaultDirectPort = 32768;

    // The settings of direct mode.
    struct Direct {
        std::string host;  // the PLC: a numeric address or a name
        std::uint16_t port = 48898;
        std::chrono::milliseconds timeout{5000};
        // The PLC's NetId. When not given: the PLC's IPv4 address followed by .1.1, the usual
        // factory setting (often changed: see the PLC's router settings).
        std::optional<AmsNetId> plcNetId;
        // Our NetId. When not given: this host's IPv4 address on the connection to the PLC
        // followed by .1.1. The PLC needs a route for it.
        std::optional<AmsNetId> localNetId;
        std::uint16_t localPort = kDefaultDirectPort;  // not 0: AdsPortOpen then fails
        // Whether `host` must be a numeric address: the resolver is then never asked.
        bool numericHostOnly = false;
    };

    // Through a router. Makes no network call: the connection is made by AdsPortOpen.
    // `timeout` bounds each call (see "Time" above).
    explicit TcpRouterClient(std::string host = "127.0.0.1", std::uint16_t port = 48898,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Direct. Makes no network call either.
    explicit TcpRouterClient(Direct direct);
    ~TcpRouterClient() override;

    TcpRouterClient(const TcpRouterClient&) = delete;
    TcpRouterClient& operator=(const TcpRouterClient&) = delete;

    // Through a router: connects and makes port connect; returns the port the router gave.
    // Direct: connects, sends nothing, and returns our AMS port.
    std::int32_t AdsPortOpen() override;
    // Through a router: gives the port back (port close) and closes the connection. Direct:
    // closes the connection and sends nothing.
    std::int32_t AdsPortClose() override;
    // The NetId of the system whose router the client reaches, with our AMS port: through a
    // router, the router's NetId and the port it gave us; direct, the PLC's NetId and our port.
    // So a link addresses the PLC runtime by this NetId with the runtime's port in both modes.
    std::int32_t AdsGetLocalAddress(AmsAddr* addr) override;
    std::int32_t AdsSyncReadReq(const AmsAddr* addr, std::uint32_t indexGroup,
                                std::uint32_t indexOffset, std::uint32_t length,
                                void* data) override;
    std::int32_t AdsSyncWriteReq(const AmsAddr* addr, std::uint32_t indexGroup,
                                 std::uint32_t indexOffset, std::uint32_t length,
                                 const void* data) override;
    std::int32_t AdsSyncReadWriteReq(const AmsAddr* addr, std::uint32_t indexGroup,
                                     std::uint32_t indexOffset, std::uint32_t readLength,
                                     void* readData, std::uint32_t writeLength,
                                     const void* writeData) override;
    std::int32_t AdsSyncReadReqWithin(const CallLimit& limit, const AmsAddr* addr,
                                      std::uint32_t indexGroup, std::uint32_t indexOffset,
                                      std::uint32_t length, void* data) override;
    std::int32_t AdsSyncReadWriteReqWithin(const CallLimit& limit, const AmsAddr* addr,
                                           std::uint32_t indexGroup, std::uint32_t indexOffset,
                                           std::uint32_t readLength, void* readData,
                                           std::uint32_t writeLength, const void* writeData,
                                           std::uint32_t* bytesRead) override;
    std::int32_t AdsSyncReadStateReq(const AmsAddr* addr, std::uint16_t* adsState,
                                     std::uint16_t* deviceState) override;
    std::int32_t AdsSyncReadDeviceInfoReq(const AmsAddr* addr, DeviceInfo* info) override;
    std::int32_t AdsSyncAddDeviceNotificationReq(const AmsAddr* addr, std::uint32_t indexGroup,
                                                 std::uint32_t indexOffset,
                                                 const NotificationSettings& settings,
                                                 NotificationSink sink,
                                                 std::uint32_t* handle) override;
    std::int32_t AdsSyncDelDeviceNotificationReq(const AmsAddr* addr,
                                                 std::uint32_t handle) override;
    std::int32_t AdsGetConnectionState(bool* connected) override;
    std::int32_t AdsAddConnectionListener(ConnectionSink sink) override;
    std::int32_t AdsRemoveConnectionListener(ConnectionSink sink) override;

    // Samples of notifications that the queue to the sinks could not hold (each handle keeps
    // its latest), and samples longer than their notification's length; over the client's life.
    std::uint64_t droppedNotifications() const;
    std::uint64_t oversizedNotifications() const override;
    std::uint64_t oversizedSamplesOf(std::uint32_t notification) const override;

    // The source address every request carries: direct, our NetId and port; through a router,
    // the address it gave. Nothing while no port is open.
    std::optional<AmsAddr> sourceAddress() const;
    bool isDirect() const noexcept;
    // Writes every frame of the connections opened from now on (by AdsPortOpen) into `capture`
    // (ads/Capture.h), which must outlive the client; nullptr: none from the next one on. Off by
    // default. Several clients may share one capture.
    void setCapture(Capture* capture);
    // Why the last call of the calling thread failed, as a text to show or log; empty when it
    // succeeded. Calls of other threads do not change it, and no thread reads another's: one
    // that made no call on this client reads none. 64 threads are remembered at once: beyond,
    // the one whose last call is the oldest is forgotten, and then reads none.
    std::string lastError() const override;

  private:
    std::int32_t readWithin(const CallLimit* limit, const AmsAddr* addr, std::uint32_t indexGroup,
                            std::uint32_t indexOffset, std::uint32_t length, void* data);
    std::int32_t readWriteWithin(const CallLimit* limit, const AmsAddr* addr,
                                 std::uint32_t indexGroup, std::uint32_t indexOffset,
                                 std::uint32_t readLength, void* readData,
                                 std::uint32_t writeLength, const void* writeData,
                                 std::uint32_t* bytesRead);

    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarsen::ads
