// POSIX implementation of the socket seam (Linux, macOS, BSD).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "ads/Socket.h"
#include "ads/SocketAddresses.h"

namespace tarsen::ads::net {

namespace {

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

int fd(NativeHandle handle) noexcept {
    return static_cast<int>(handle);
}

bool setNonBlocking(int s) noexcept {
    const int flags = ::fcntl(s, F_GETFL, 0);
    return flags >= 0 && ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Options of every stream socket: no Nagle delay, no SIGPIPE, no blocking calls.
bool prepareStream(int s) noexcept {
    int on = 1;
    if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return false;
#if defined(SO_NOSIGPIPE)
    if (::setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return false;
#endif
    return setNonBlocking(s);
}

// Milliseconds left until `deadline`, rounded up so that a wait never ends early; 0 when past.
int remainingMs(Deadline deadline) noexcept {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until `s` is ready for `events` or `deadline` passes. Returns the poll revents, 0 on
// time-out, -1 on error.
int waitFor(int s, short events, Deadline deadline) noexcept {
    for (;;) {
        pollfd p{s, events, 0};
        const int n = ::poll(&p, 1, remainingMs(deadline));
        if (n > 0) return p.revents;
        if (n == 0) {
            if (Clock::now() >= deadline) return 0;
            continue;  // woke early (clock granularity): wait for the rest
        }
        if (errno != EINTR) return -1;
    }
}

void closeFd(NativeHandle& handle) noexcept {
    if (handle != kNoHandle) {
        ::close(fd(handle));
        handle = kNoHandle;
    }
}

// One attempt to connect a fresh socket to `address` before `deadline`.
int connectOne(const addrinfo& address, Deadline deadline) noexcept {
    const int s = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (s < 0) return -1;
    if (!prepareStream(s)) {
        ::close(s);
        return -1;
    }
    if (::connect(s, address.ai_addr, address.ai_addrlen) == 0) return s;
    if (errno == EINPROGRESS || errno == EINTR) {
        const int ready = waitFor(s, POLLOUT, deadline);
        int error = 0;
        socklen_t length = sizeof error;
        if (ready > 0 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
            error == 0) {
            return s;
        }
    }
    ::close(s);
    return -1;
}

}  // namespace

// ---- Socket ---------------------------------------------------------------------------------

Socket Socket::connect(const std::string& host, std::uint16_t port,
                       std::chrono::milliseconds timeout) {
    const Deadline deadline = Clock::now() + timeout;
    const detail::AddressList addresses(host, port, detail::AddressList::Use::Connect);
    return Socket{addresses.firstHandle([&](const addrinfo& address) {
        const int s = connectOne(address, deadline);
        return s < 0 ? kNoHandle : NativeHandle{s};
    })};
}

IoResult Socket::sendAll(std::span<const std::uint8_t> data, Deadline deadline) noexcept {
    if (!valid()) return {IoStatus::Error, 0};
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd(handle_), data.data() + sent, data.size() - sent, kSendFlags);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int ready = waitFor(fd(handle_), POLLOUT, deadline);
            if (ready == 0) return {IoStatus::Timeout, sent};
            if (ready < 0) return {IoStatus::Error, sent};
            continue;  // writable, or an error that the next send reports
        }
        return {errno == EPIPE || errno == ECONNRESET ? IoStatus::Closed : IoStatus::Error, sent};
    }
    return {IoStatus::Ok, sent};
}

IoResult Socket::receive(std::span<std::uint8_t> into, Deadline deadline) noexcept {
    if (!valid() || into.empty()) return {IoStatus::Error, 0};
    // Wait first, then read: a receive mostly follows a request just sent (or a reply just
    // given), so the bytes are not there yet and a first read would only fail. A passed deadline
    // still takes what has already arrived (the wait is then a poll without waiting).
    for (;;) {
        const int ready = waitFor(fd(handle_), POLLIN, deadline);
        if (ready == 0) return {IoStatus::Timeout, 0};
        if (ready < 0) return {IoStatus::Error, 0};
        const ssize_t n = ::recv(fd(handle_), into.data(), into.size(), 0);
        if (n > 0) return {IoStatus::Ok, static_cast<std::size_t>(n)};
        if (n == 0) return {IoStatus::Closed, 0};
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        if (errno == ECONNRESET) return {IoStatus::Closed, 0};
        return {IoStatus::Error, 0};
    }
}

void Socket::shutdown() noexcept {
    if (valid()) ::shutdown(fd(handle_), SHUT_RDWR);
}

void Socket::close() noexcept {
    closeFd(handle_);
}

// ---- Listener -------------------------------------------------------------------------------

Listener Listener::listen(const std::string& host, std::uint16_t port) {
    const detail::AddressList addresses(host, port, detail::AddressList::Use::Listen);
    Listener listener;
    if (!addresses.resolved()) return listener;
    const addrinfo& address = *addresses.first();
    const int s = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (s < 0) return listener;
    listener.handle_ = s;
    int on = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 && setNonBlocking(s)) {
        listener.port_ = detail::bindAndListen<socklen_t>(s, address);
    }
    if (listener.port_ == 0) listener.close();
    return listener;
}

Socket Listener::accept(std::chrono::milliseconds timeout) noexcept {
    if (!valid()) return Socket{};
    const Deadline deadline = Clock::now() + timeout;
    for (;;) {
        const int s = ::accept(fd(handle_), nullptr, nullptr);
        if (s >= 0) {
            if (prepareStream(s)) return Socket{NativeHandle{s}};
            ::close(s);
            return Socket{};
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Socket{};  // shut down, or broken
        if (waitFor(fd(handle_), POLLIN, deadline) <= 0) return Socket{};
    }
}

void Listener::shutdown() noexcept {
    if (valid()) ::shutdown(fd(handle_), SHUT_RDWR);
}

void Listener::close() noexcept {
    closeFd(handle_);
    port_ = 0;
}

}  // namespace tarsen::ads::net
