// Status codes of ADS calls: 0 is success, anything else an error code.
//
// A code comes from one of three places, and callers that care keep them apart:
//  - the router (AMS error codes, below 0x500): the request never reached its target;
//  - the target device (0x700 to 0x73F): the PLC received the request and refused it;
//  - this client (0x740 and up): the request failed on our side of the link, or its
//    answer could not be trusted; nothing on the wire carried this code.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarsen::ads {

namespace status {
inline constexpr std::int32_t NoError = 0;

// Router.
inline constexpr std::int32_t TargetPortNotFound = 6;
inline constexpr std::int32_t TargetMachineNotFound = 7;
inline constexpr std::int32_t InvalidAmsLength = 14;
inline constexpr std::int32_t PortDisabled = 18;

// Target device.
inline constexpr std::int32_t ServiceNotSupported = 1793;   // 0x701
inline constexpr std::int32_t InvalidIndexGroup = 1794;     // 0x702
inline constexpr std::int32_t InvalidIndexOffset = 1795;    // 0x703
inline constexpr std::int32_t InvalidSize = 1797;           // 0x705
inline constexpr std::int32_t InvalidData = 1798;           // 0x706
inline constexpr std::int32_t DeviceNotReady = 1799;        // 0x707
inline constexpr std::int32_t SymbolNotFound = 1808;        // 0x710
inline constexpr std::int32_t SymbolVersionInvalid = 1809;  // 0x711 handles made before are stale
inline constexpr std::int32_t InvalidState = 1810;          // 0x712 e.g. a runtime not in RUN
inline constexpr std::int32_t ModeNotSupported = 1811;      // 0x713 transmission mode
inline constexpr std::int32_t NotificationHandleInvalid = 1812;  // 0x714
inline constexpr std::int32_t ClientNotRegistered = 1813;        // 0x715
inline constexpr std::int32_t NoMoreHandles = 1814;              // 0x716

// This client.
inline constexpr std::int32_t ClientError = 1856;       // 0x740 generic failure of the client
inline constexpr std::int32_t InvalidParameter = 1857;  // 0x741 a call argument the client rejects
inline constexpr std::int32_t Timeout = 1861;           // 0x745 no reply within the time-out
inline constexpr std::int32_t SocketError = 1862;       // 0x746 the connection failed or was lost
inline constexpr std::int32_t PortNotOpen = 1864;       // 0x748 no router connection
inline constexpr std::int32_t NoAmsAddress = 1865;      // 0x749 a request without an address
inline constexpr std::int32_t InvalidResponse =
    1876;  // 0x754 a reply that does not fit its request
}  // namespace status

enum class StatusOrigin { None, Router, Device, Client };

// Where a status code comes from; see the comment at the top of this file.
constexpr StatusOrigin originOf(std::int32_t code) noexcept {
    if (code == status::NoError) return StatusOrigin::None;
    if (code >= 0x740 && code <= 0x7FF) return StatusOrigin::Client;
    if (code >= 0x700 && code < 0x740) return StatusOrigin::Device;
    return StatusOrigin::Router;
}

// Whether a request failed on the way rather than at its target: no reply within the time-out
// (1861), the connection failed or was lost (1862), or no connection is held (1864). A reply
// that came but did not fit its request (1876), or a refusal by the PLC, is not: the line still
// carries requests.
constexpr bool isLinkFailure(std::int32_t code) noexcept {
    return code == status::Timeout || code == status::SocketError || code == status::PortNotOpen;
}

// A short English description of a known code, or an empty view.
std::string_view describeStatus(std::int32_t code) noexcept;

}  // namespace tarsen::ads
