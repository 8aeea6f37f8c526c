// The parts of the socket seam's connect and listen that are the same on every OS: resolving
// host:port into addresses, trying them in turn, binding and reading back the bound port, and
// the errors told apart.
// Included by SocketPosix.cpp and SocketWin32.cpp after their OS headers (addrinfo, sockaddr,
// getaddrinfo and bind have the same names and meaning in both).
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "wire/Socket.h"

namespace tarsen::ads::net::detail {

// The stream addresses of host:port, freed at the end. For listening, the host must be a
// numeric address or the name localhost; for connecting it may be any name.
class AddressList {
  public:
    enum class Use { Connect, Listen };

    AddressList(const std::string& host, std::uint16_t port, Use use,
                Lookup lookup = Lookup::NameOrNumber) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        if (use == Use::Listen) {
            hints.ai_flags |= AI_PASSIVE;
            if (host != "localhost") hints.ai_flags |= AI_NUMERICHOST;
        }
        if (lookup == Lookup::NumericOnly) hints.ai_flags |= AI_NUMERICHOST;
        error_ = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found_);
        if (error_ != 0) found_ = nullptr;
    }
    ~AddressList() {
        if (found_ != nullptr) ::freeaddrinfo(found_);
    }
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;

    bool resolved() const noexcept { return found_ != nullptr; }
    // The getaddrinfo error when not resolved.
    int error() const noexcept { return error_; }
    // The first IPv4 address, or else the first address (resolved() must hold).
    const addrinfo& preferringIPv4() const noexcept {
        for (const addrinfo* a = found_; a != nullptr; a = a->ai_next) {
            if (a->ai_family == AF_INET) return *a;
        }
        return *found_;
    }

    // Calls `attempt` on each address in turn until one gives a handle; kNoHandle if none does.
    template <typename Attempt>
    NativeHandle firstHandle(Attempt attempt) const {
        NativeHandle handle = kNoHandle;
        for (const addrinfo* a = found_; a != nullptr && handle == kNoHandle; a = a->ai_next) {
            handle = attempt(*a);
        }
        return handle;
    }

  private:
    addrinfo* found_ = nullptr;
    int error_ = 0;
};

// The numbers of the OS errors that the seam tells apart (errno values, or Winsock's).
struct ErrorNumbers {
    int connectionRefused;
    int timedOut;
    int networkUnreachable;
    int hostUnreachable;
    int addressInUse;
    int accessDenied;
    int addressNotAvailable;
    int processFiles;  // too many open files in the process
    int systemFiles;   // in the system
};

inline ConnectError connectErrorOf(const ErrorNumbers& os, int error) noexcept {
    if (error == os.connectionRefused) return ConnectError::Refused;
    if (error == os.timedOut) return ConnectError::TimedOut;
    if (error == os.networkUnreachable || error == os.hostUnreachable) {
        return ConnectError::Unreachable;
    }
    if (error == os.processFiles) return ConnectError::ProcessFiles;
    if (error == os.systemFiles) return ConnectError::SystemFiles;
    return ConnectError::Other;
}

// The reason a listener could not be set up; `otherText(error)` words the errors not named here.
template <typename OtherText>
std::string listenFailure(const ErrorNumbers& os, int error, OtherText otherText) {
    if (error == os.addressInUse) return "address in use";
    if (error == os.accessDenied) return "permission denied";
    if (error == os.addressNotAvailable) return "address not available on this machine";
    return otherText(error);
}

// Why a listener's host did not resolve; `error` is the system's text, with its separator.
inline std::string unresolvedListenHost(const std::string& host, const std::string& error) {
    if (host == "localhost") return "cannot resolve " + host + error;
    return "not a numeric address: " + host + " (only localhost is looked up)";
}

// The port in a socket address of either family.
inline std::uint16_t portOf(const sockaddr_storage& address) noexcept {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
}

// The IPv4 address in a socket address: an IPv4 one, or an IPv4-mapped IPv6 one.
inline std::optional<Ipv4Address> ipv4Of(const sockaddr_storage& address) noexcept {
    Ipv4Address ip{};
    if (address.ss_family == AF_INET) {
        std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, 4);
        return ip;
    }
    if (address.ss_family == AF_INET6) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(
            &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr);
        constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(bytes, kMapped, sizeof kMapped) != 0) return std::nullopt;
        std::memcpy(ip.data(), bytes + 12, 4);
        return ip;
    }
    return std::nullopt;
}

// The IPv4 address of one end of a connection, by the OS call `name` (getsockname or
// getpeername). `Length` is the OS's type of an address length.
template <typename Length, typename Handle, typename Name>
std::optional<Ipv4Address> endAddress(Handle s, Name name) noexcept {
    sockaddr_storage address{};
    auto length = static_cast<Length>(sizeof address);
    if (name(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
    return ipv4Of(address);
}

// Binds `s` to `address` and listens; returns the port it is bound to, or 0 on failure.
// `Length` is the OS's type of an address length (socklen_t, int).
template <typename Length, typename Handle>
std::uint16_t bindAndListen(Handle s, const addrinfo& address) noexcept {
    sockaddr_storage bound{};
    auto length = static_cast<Length>(sizeof bound);
    if (::bind(s, address.ai_addr, static_cast<Length>(address.ai_addrlen)) != 0 ||
        ::listen(s, SOMAXCONN) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return 0;
    }
    return portOf(bound);
}

}  // namespace tarsen::ads::net::detail
