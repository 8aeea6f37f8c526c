// Placeholder until the TCP transport lands: every call reports that no port is open.
#include "ads/TcpRouterClient.h"

namespace tarsen::ads {

struct TcpRouterClient::State {};

TcpRouterClient::TcpRouterClient(std::string, std::uint16_t, std::chrono::milliseconds)
    : state_(std::make_unique<State>()) {}
TcpRouterClient::~TcpRouterClient() = default;

std::int32_t TcpRouterClient::AdsPortOpen() {
    return 0;
}
std::int32_t TcpRouterClient::AdsPortClose() {
    return status::PortNotOpen;
}
std::int32_t TcpRouterClient::AdsGetLocalAddress(AmsAddr*) {
    return status::PortNotOpen;
}
std::int32_t TcpRouterClient::AdsSyncReadReq(const AmsAddr*, std::uint32_t, std::uint32_t,
                                             std::uint32_t, void*) {
    return status::PortNotOpen;
}
std::int32_t TcpRouterClient::AdsSyncWriteReq(const AmsAddr*, std::uint32_t, std::uint32_t,
                                              std::uint32_t, const void*) {
    return status::PortNotOpen;
}
std::int32_t TcpRouterClient::AdsSyncReadWriteReq(const AmsAddr*, std::uint32_t, std::uint32_t,
                                                  std::uint32_t, void*, std::uint32_t,
                                                  const void*) {
    return status::PortNotOpen;
}

}  // namespace tarsen::ads
