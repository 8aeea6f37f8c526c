// A router client that speaks ADS over TCP to a router, by default the local one.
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
