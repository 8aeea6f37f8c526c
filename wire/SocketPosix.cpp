// POSIX implementation of the socket seam (Linux, macOS, BSD).
//
// Stream sockets are blocking, and a receive waits inside recv() with a receive time-out
// (SO_RCVTIMEO): one system call per receive, which costs a round trip nothing beyond the
// loopback floor, where a poll() and then a recv() cost two. The time-out is set again only when
// it no longer fits the time left (see receive()). Connecting is non-blocking (it waits in poll),
// and sends never block: they pass MSG_DONTWAIT and wait in poll when the socket buffer is full.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "wire/Socket.h"
#include "wire/SocketAddresses.h"

namespace tarsen::ads::net {

namespace {

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int kSendFlags = MSG_DONTWAIT;  // SO_NOSIGPIPE is set on the socket instead
#endif

int fd(NativeHandle handle) noexcept {
    return static_cast<int>(handle);
}

bool setBlocking(int s, bool blocking) noexcept {
    const int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0) return false;
    return ::fcntl(s, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

bool setNonBlocking(int s) noexcept {
    return setBlocking(s, false);
}

// Options of every stream socket: no Nagle delay, no SIGPIPE. Blocking comes after connect.
bool prepareStream(int s) noexcept {
    int on = 1;
    if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return false;
#if defined(SO_NOSIGPIPE)
    if (::setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return false;
#endif
    return true;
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

// The OS's numbers of the errors that the seam tells apart.
constexpr detail::ErrorNumbers kErrors{ECONNREFUSED,  ETIMEDOUT,  ENETUNREACH,
                                       EHOSTUNREACH,  EADDRINUSE, EACCES,
                                       EADDRNOTAVAIL, EMFILE,     ENFILE};

// The reason a listener could not be set up, from the error of the call that failed.
std::string listenFailure(int error) {
    return detail::listenFailure(kErrors, error, [](int other) { return std::strerror(other); });
}

void closeFd(NativeHandle& handle) noexcept {
    if (handle != kNoHandle) {
        ::close(fd(handle));
        handle = kNoHandle;
    }
}

// One attempt to connect a fresh socket to `address` before `deadline`; on failure `why` says
// what failed.
int connectOne(const addrinfo& address, Deadline deadline, ConnectError& why) noexcept {
    why = ConnectError::Other;
    const int s = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (s < 0) {
        why = detail::connectErrorOf(kErrors, errno);
        return -1;
    }
    if (!prepareStream(s) || !setNonBlocking(s)) {
        ::close(s);
        return -1;
    }
    int error = 0;
    if (::connect(s, address.ai_addr, address.ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            const int ready = waitFor(s, POLLOUT, deadline);
            socklen_t length = sizeof error;
            if (ready == 0) {
                error = ETIMEDOUT;
            } else if (ready < 0 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = EIO;
            }
        }
    }
    if (error == 0 && setBlocking(s, true)) return s;
    why = detail::connectErrorOf(kErrors, error);
    ::close(s);
    return -1;
}

// Makes the receive time-out of `s` (in microseconds, `set` the value now on the socket) fit the
// `left` microseconds to the deadline. It must not outlast the deadline, and is set again only
// when it no longer fits: a caller whose deadlines are each `now + T` sets it once. It is a
// little shorter than the time left, so that the next receive still fits it; a wait that ends
// early is resumed with what is left.
bool fitReceiveWait(int s, std::int64_t& set, std::int64_t left) noexcept {
    if (set > 0 && set <= left && set >= left / 2) return true;
    const std::int64_t wait = std::max<std::int64_t>(1, left - left / 16);
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(wait / 1'000'000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(wait % 1'000'000);
    if (::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    set = wait;
    return true;
}

// Microseconds left until `deadline`; 0 or less when past.
std::int64_t microsecondsLeft(Deadline deadline) noexcept {
    return std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
}

}  // namespace

std::optional<std::uint64_t> openFilesLimit() noexcept {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return static_cast<std::uint64_t>(files.rlim_cur);
}

// ---- Wakeup ---------------------------------------------------------------------------------

Wakeup::Wakeup() noexcept {
    int ends[2];
    if (::pipe(ends) != 0) return;  // waits then end only at their deadline
    for (int end : ends) {
        ::fcntl(end, F_SETFD, FD_CLOEXEC);
        setNonBlocking(end);
    }
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
}

Wakeup::~Wakeup() {
    closeFd(readEnd_);
    closeFd(writeEnd_);
}

void Wakeup::signal() noexcept {
    if (signalled_.exchange(true) || writeEnd_ == kNoHandle) return;
    const std::uint8_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd(writeEnd_), &one, 1);
}

// ---- Socket ---------------------------------------------------------------------------------

Socket Socket::connect(const std::string& host, std::uint16_t port,
                       std::chrono::milliseconds timeout, ConnectError& why, Lookup lookup) {
    const Deadline deadline = Clock::now() + timeout;
    const detail::AddressList addresses(host, port, detail::AddressList::Use::Connect, lookup);
    why = addresses.resolved() ? ConnectError::None : ConnectError::NotResolved;
    return Socket{addresses.firstHandle([&](const addrinfo& address) {
        const int s = connectOne(address, deadline, why);
        if (s >= 0) why = ConnectError::None;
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
    for (;;) {
        const std::int64_t left = microsecondsLeft(deadline);
        int flags = 0;
        if (left <= 0) {
            flags = MSG_DONTWAIT;  // past the deadline: only what has arrived
        } else if (!fitReceiveWait(fd(handle_), receiveWait_, left)) {
            return {IoStatus::Error, 0};
        }
        const ssize_t n = ::recv(fd(handle_), into.data(), into.size(), flags);
        if (n > 0) return {IoStatus::Ok, static_cast<std::size_t>(n)};
        if (n == 0) return {IoStatus::Closed, 0};
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (flags == MSG_DONTWAIT) return {IoStatus::Timeout, 0};
            continue;  // the time-out ended: the deadline decides whether to wait on
        }
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return {IoStatus::Closed, 0};
        return {IoStatus::Error, 0};
    }
}

std::optional<Ipv4Address> Socket::localAddress() const noexcept {
    return valid() ? detail::endAddress<socklen_t>(fd(handle_), ::getsockname) : std::nullopt;
}

std::optional<Ipv4Address> Socket::peerAddress() const noexcept {
    return valid() ? detail::endAddress<socklen_t>(fd(handle_), ::getpeername) : std::nullopt;
}

// A poll() on the socket and on the read end of the wakeup's pipe; a signal writes one byte into
// the pipe only when none is pending, and the wait that takes it empties the pipe.
Readiness Socket::waitReadable(Deadline deadline, Wakeup* wakeup) const noexcept {
    if (!valid()) return Readiness::Error;
    const bool wakeable = wakeup != nullptr && wakeup->readEnd_ != kNoHandle;
    const auto takeSignal = [&] {
        wakeup->signalled_.store(false);
        std::uint8_t drained[16];
        while (::read(fd(wakeup->readEnd_), drained, sizeof drained) > 0) {
        }
        return Readiness::Woken;
    };
    if (wakeable && wakeup->signalled_.load()) return takeSignal();
    for (;;) {
        pollfd fds[2] = {{fd(handle_), POLLIN, 0},
                         {wakeable ? fd(wakeup->readEnd_) : -1, POLLIN, 0}};
        const int n = ::poll(fds, wakeable ? 2 : 1, remainingMs(deadline));
        if (n > 0) {
            if (wakeable && fds[1].revents != 0) return takeSignal();
            return Readiness::Readable;
        }
        if (n == 0) {
            if (Clock::now() >= deadline) return Readiness::Timeout;
            continue;
        }
        if (errno != EINTR) return Readiness::Error;
    }
}

void Socket::shutdown() noexcept {
    if (valid()) ::shutdown(fd(handle_), SHUT_RDWR);
}

void Socket::close() noexcept {
    closeFd(handle_);
    receiveWait_ = kWaitNotSet;
}

// ---- Listener -------------------------------------------------------------------------------

Listener Listener::listen(const std::string& host, std::uint16_t port, std::string* whyNot) {
    const auto fail = [whyNot](std::string why) {
        if (whyNot) *whyNot = std::move(why);
        return Listener{};
    };
    const detail::AddressList addresses(host, port, detail::AddressList::Use::Listen);
    if (!addresses.resolved()) {
        return fail(detail::unresolvedListenHost(
            host, std::string(": ") + ::gai_strerror(addresses.error())));
    }
    const addrinfo& address = addresses.preferringIPv4();
    const int s = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (s < 0) return fail(listenFailure(errno));
    Listener listener;
    listener.handle_ = s;
    int on = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 && setNonBlocking(s)) {
        listener.port_ = detail::bindAndListen<socklen_t>(s, address);
    }
    if (listener.port_ == 0) return fail(listenFailure(errno));  // the listener closes
    return listener;
}

Socket Listener::accept(std::chrono::milliseconds timeout) noexcept {
    if (!valid()) return Socket{};
    const Deadline deadline = Clock::now() + timeout;
    for (;;) {
        const int s = ::accept(fd(handle_), nullptr, nullptr);
        if (s >= 0) {
            // Blocking, whatever the listener's mode (BSDs hand it on to accepted sockets).
            if (prepareStream(s) && setBlocking(s, true)) return Socket{NativeHandle{s}};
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
