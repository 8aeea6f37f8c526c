// A router client that speaks ADS over TCP to a router, by default the local one.
//
// It passes on the codes that came in the reply: the router's AMS error code when it is not 0,
// else the device's ADS result. The codes below are its own (named in ads/Status.h): nothing on
// the wire carried them. This is the one table of when the client returns each of them.
//
//   1857 InvalidParameter  a null buffer with a non-zero length, a null AmsAddr for
//                          AdsGetLocalAddress, or a read or write length above 1 MiB; nothing
//                          is sent and, for a length above the limit, nothing is written to the
//                          caller's buffer.
//   1861 Timeout           no reply with the request's invoke id within the time-out (or the
//                          request could not be handed to the OS in time), and no frame begun at
//                          its end; the connection stays usable, and the late reply is dropped
//                          when it comes.
//   1862 SocketError       the connection failed or was lost during the call; or, when the
//                          time-out ended, a frame had begun and was not complete, or the
//                          router's bytes were still arriving (a router that floods the client):
//                          where the next frame starts can no longer be trusted. The connection
//                          is closed, and later calls get 1864 at once until the next
//                          AdsPortOpen.
//   1864 PortNotOpen       no port is open: AdsPortOpen was not called or failed (no router, no
//                          answer, a wrong answer), or the connection was lost or closed since.
//   1865 NoAmsAddress      a request with a null address; nothing is sent.
//   1876 InvalidResponse   the reply does not fit the request: wrong command, no response flag,
//                          lengths that disagree, another data length than asked for; nothing is
//                          copied and the connection stays usable. Also a length field above any
//                          reply this client can ask for: the connection is then dropped without
//                          reading it, and later calls get 1864.
//
// AdsPortOpen returns the AMS port the router assigned, or 0 when no port could be opened (no
// connection is held then). AdsPortClose returns 0 once it has closed the connection, also when
// the router did not answer the port close within the time-out. Whenever AdsSyncReadReq or
// AdsSyncReadWriteReq fails, the read buffer is zero-filled (except for a length above the
// limit), so that a failed handle request leaves handle 0, never a number from an earlier link.
//
// Time: every call returns within its time-out plus a small margin, whatever the router sends or
// fails to send; AdsPortOpen's connect and port connect share one time-out (on a port already
// open, closing it first takes one more at most), and so do AdsPortClose and the destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ads/RouterClient.h"

namespace tarsen::ads {

class TcpRouterClient final : public RouterClient {
  public:
    // Makes no network call: the connection is made by AdsPortOpen. `timeout` bounds the
    // connect and the wait for each reply.
    explicit TcpRouterClient(std::string host = "127.0.0.1", std::uint16_t port = 48898,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    ~TcpRouterClient() override;

    TcpRouterClient(const TcpRouterClient&) = delete;
    TcpRouterClient& operator=(const TcpRouterClient&) = delete;

    std::int32_t AdsPortOpen() override;
    std::int32_t AdsPortClose() override;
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

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarsen::ads
