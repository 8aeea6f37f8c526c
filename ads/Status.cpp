/*
 * Turns a status code into fixed English text through one switch, with no state and no allocation.
 */
#include "ads/Status.h"

namespace tarsen::ads {

// The views point at string literals, so they stay valid for the whole program and a caller may
// keep them. A constant added to the header needs its own case here, or it falls to the default.
std::string_view describeStatus(std::int32_t code) noexcept {
    switch (code) {
        case status::NoError:
            return "no error";
        case status::TargetPortNotFound:
            return "target port not found";
        case status::TargetMachineNotFound:
            return "target machine not found";
        case status::InvalidAmsLength:
            return "invalid AMS length";
        case status::PortDisabled:
            return "port disabled";
        case status::ServiceNotSupported:
            return "service not supported";
        case status::InvalidIndexGroup:
            return "invalid index group";
        case status::InvalidIndexOffset:
            return "invalid index offset";
        case status::InvalidSize:
            return "parameter size not correct";
        case status::InvalidData:
            return "invalid data";
        case status::DeviceNotReady:
            return "device not ready";
        case status::SymbolNotFound:
            return "symbol not found";
        case status::SymbolVersionInvalid:
            return "symbol version invalid";
        case status::InvalidState:
            return "device in an invalid state";
        case status::ModeNotSupported:
            return "transmission mode not supported";
        case status::NotificationHandleInvalid:
            return "notification handle invalid";
        case status::ClientNotRegistered:
            return "notification client not registered";
        case status::NoMoreHandles:
            return "no more handles";
        case status::ClientError:
            return "client error";
        // The words "at the client" tell 1857 from a device's refusal of a parameter, such as 1797
        // above.
        case status::InvalidParameter:
            return "invalid parameter at the client";
        case status::Timeout:
            return "timeout elapsed";
        case status::SocketError:
            return "socket error";
        case status::PortNotOpen:
            return "port not open";
        case status::NoAmsAddress:
            return "no AMS address";
        case status::InvalidResponse:
            return "invalid response received";
        // A code without a case, for example 1796 between the listed 1795 and 1797, gives an empty
        // view. Zero has a text of its own, so an empty result means an unknown code, not success.
        default:
            return {};
    }
}

}  // namespace tarsen::ads
