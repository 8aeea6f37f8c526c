// Winsock implementation of the socket seam (Windows).
//
// Two differences from POSIX shape this file:
//  - Winsock must be started (WSAStartup) before the first call; a process-wide session does
//    that on first use and ends it at exit.
//  - shutdown() on a listening socket fails, and on a stream it does not reliably wake a
//    select() running in another thread. So shutdown() also marks the handle in a small
//    process-wide set, and every wait runs in short slices that look at that mark.

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "wire/Socket.h"
#include "wire/SocketAddresses.h"

namespace tarsen::ads::net {

namespace {

// How long one wait runs before it looks again for a shutdown() from another thread.
constexpr auto kWakeSlice = std::chrono::milliseconds(20);

SOCKET sock(NativeHandle handle) noexcept {
    return static_cast<SOCKET>(handle);
}

NativeHandle native(SOCKET s) noexcept {
    return s == INVALID_SOCKET ? kNoHandle : static_cast<NativeHandle>(s);
}

// Winsock, started once for the process on first use.
class WinsockSession {
  public:
    WinsockSession() noexcept {
        WSADATA data{};
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockSession() {
        if (started_) ::WSACleanup();
    }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;

    bool started() const noexcept { return started_; }

  private:
    bool started_ = false;
};

bool winsockReady() noexcept {
    static const WinsockSession session;
    return session.started();
}

// Handles that shutdown() was called on and that are not closed yet.
class ShutdownMarks {
  public:
    void mark(NativeHandle handle) {
        std::lock_guard guard(lock_);
        if (std::find(handles_.begin(), handles_.end(), handle) == handles_.end()) {
            handles_.push_back(handle);
        }
    }
    bool marked(NativeHandle handle) {
        std::lock_guard guard(lock_);
        return std::find(handles_.begin(), handles_.end(), handle) != handles_.end();
    }
    void forget(NativeHandle handle) {
        std::lock_guard guard(lock_);
        std::erase(handles_, handle);
    }

  private:
    std::mutex lock_;
    std::vector<NativeHandle> handles_;
};

ShutdownMarks& shutdownMarks() {
    static ShutdownMarks marks;
    return marks;
}

bool isShutDown(NativeHandle handle) noexcept {
    try {
        return shutdownMarks().marked(handle);
    } catch (...) {  // the lock failed: treat the socket as still open
        return false;
    }
}

void markShutDown(NativeHandle handle) noexcept {
    try {
        shutdownMarks().mark(handle);
    } catch (...) {  // out of memory: the OS shutdown below still ends the stream
    }
}

void forgetShutDown(NativeHandle handle) noexcept {
    try {
        shutdownMarks().forget(handle);
    } catch (...) {
    }
}

bool setNonBlocking(SOCKET s) noexcept {
    u_long on = 1;
    return ::ioctlsocket(s, static_cast<long>(FIONBIO), &on) == 0;
}

// Options of every stream socket: no Nagle delay, no blocking calls.
bool prepareStream(SOCKET s) noexcept {
    BOOL on = TRUE;
    if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) !=
        0) {
        return false;
    }
    return setNonBlocking(s);
}

enum class Wait { Ready, Timeout, ShutDown, Error };

// Waits until `s` is readable (or, with `forWrite`, writable) or `deadline` passes, in slices
// that notice a shutdown() from another thread. A failed connect shows in the except set.
Wait waitFor(NativeHandle handle, bool forWrite, Deadline deadline) noexcept {
    const SOCKET s = sock(handle);
    for (;;) {
        if (isShutDown(handle)) return Wait::ShutDown;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return Wait::Timeout;
        const auto slice = std::chrono::ceil<std::chrono::microseconds>(
            std::min<Clock::duration>(left, kWakeSlice));
        timeval tv{};
        tv.tv_sec = 0;
        tv.tv_usec = static_cast<long>(slice.count());

        fd_set ready;
        fd_set failed;
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET(s, &ready);
        FD_SET(s, &failed);
        const int n =
            ::select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, &tv);
        if (n == SOCKET_ERROR) return Wait::Error;
        if (n == 0) continue;
        if (FD_ISSET(s, &failed)) return Wait::Error;
        return Wait::Ready;
    }
}

// Winsock's numbers of the errors that the seam tells apart.
constexpr detail::ErrorNumbers kErrors{WSAECONNREFUSED,  WSAETIMEDOUT,  WSAENETUNREACH,
                                       WSAEHOSTUNREACH,  WSAEADDRINUSE, WSAEACCES,
                                       WSAEADDRNOTAVAIL, WSAEMFILE,     WSAENOBUFS};

// The reason a listener could not be set up, from the Winsock error of the call that failed.
std::string listenFailure(int error) {
    return detail::listenFailure(kErrors, error,
                                 [](int other) { return "socket error " + std::to_string(other); });
}

void closeHandle(NativeHandle& handle) noexcept {
    if (handle != kNoHandle) {
        forgetShutDown(handle);
        ::closesocket(sock(handle));
        handle = kNoHandle;
    }
}

// One attempt to connect a fresh socket to `address` before `deadline`; on failure `why` says
// what failed. A refused connect shows in select's except set, its reason in SO_ERROR.
SOCKET connectOne(const addrinfo& address, Deadline deadline, ConnectError& why) noexcept {
    why = ConnectError::Other;
    const SOCKET s = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (s == INVALID_SOCKET) {
        why = detail::connectErrorOf(kErrors, ::WSAGetLastError());
        return INVALID_SOCKET;
    }
    if (!prepareStream(s)) {
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    int error = 0;
    if (::connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0) {
        error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            const Wait wait = waitFor(native(s), true, deadline);
            int length = sizeof error;
            if (wait == Wait::Timeout) {
                error = WSAETIMEDOUT;
            } else if (wait == Wait::ShutDown ||
                       ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                                    &length) != 0) {
                error = WSAECONNABORTED;
            } else if (wait == Wait::Error && error == 0) {
                error = WSAECONNABORTED;
            }
        }
    }
    if (error == 0) return s;
    why = detail::connectErrorOf(kErrors, error);
    ::closesocket(s);
    return INVALID_SOCKET;
}

bool isClosedConnection(int error) noexcept {
    return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN ||
           error == WSAENETRESET;
}

int chunk(std::size_t size) noexcept {
    return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

}  // namespace

// Winsock's sockets count against no per-process limit that a program can read.
std::optional<std::uint64_t> openFilesLimit() noexcept {
    return std::nullopt;
}

// ---- Wakeup ---------------------------------------------------------------------------------
// No handle: a wait looks at the flag between its slices.

Wakeup::Wakeup() noexcept = default;
Wakeup::~Wakeup() = default;

void Wakeup::signal() noexcept {
    signalled_.store(true);
}

// ---- Socket ---------------------------------------------------------------------------------

Socket Socket::connect(const std::string& host, std::uint16_t port,
                       std::chrono::milliseconds timeout, ConnectError& why, Lookup lookup) {
    why = ConnectError::Other;
    if (!winsockReady()) return Socket{};
    const Deadline deadline = Clock::now() + timeout;
    const detail::AddressList addresses(host, port, detail::AddressList::Use::Connect, lookup);
    why = addresses.resolved() ? ConnectError::None : ConnectError::NotResolved;
    return Socket{addresses.firstHandle([&](const addrinfo& address) {
        const SOCKET s = connectOne(address, deadline, why);
        if (s != INVALID_SOCKET) why = ConnectError::None;
        return native(s);
    })};
}

IoResult Socket::sendAll(std::span<const std::uint8_t> data, Deadline deadline) noexcept {
    if (!valid()) return {IoStatus::Error, 0};
    std::size_t sent = 0;
    while (sent < data.size()) {
        if (isShutDown(handle_)) return {IoStatus::Closed, sent};
        const int n = ::send(sock(handle_), reinterpret_cast<const char*>(data.data() + sent),
                             chunk(data.size() - sent), 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        const int error = ::WSAGetLastError();
        if (n == SOCKET_ERROR && error == WSAEWOULDBLOCK) {
            switch (waitFor(handle_, true, deadline)) {
                case Wait::Ready:
                    continue;
                case Wait::Timeout:
                    return {IoStatus::Timeout, sent};
                case Wait::ShutDown:
                    return {IoStatus::Closed, sent};
                case Wait::Error:
                    return {IoStatus::Error, sent};
            }
        }
        return {isClosedConnection(error) ? IoStatus::Closed : IoStatus::Error, sent};
    }
    return {IoStatus::Ok, sent};
}

// Reads first and waits only when nothing has arrived, as the POSIX receive does inside its
// recv(). The wait cannot be left to a receive time-out in recv() here: a blocked Winsock recv()
// does not reliably see a shutdown() from another thread, so it waits in select() slices that
// look at the shutdown marks. A deadline already past reads once, without waiting.
IoResult Socket::receive(std::span<std::uint8_t> into, Deadline deadline) noexcept {
    if (!valid() || into.empty()) return {IoStatus::Error, 0};
    for (;;) {
        if (isShutDown(handle_)) return {IoStatus::Closed, 0};
        const int n =
            ::recv(sock(handle_), reinterpret_cast<char*>(into.data()), chunk(into.size()), 0);
        if (n > 0) return {IoStatus::Ok, static_cast<std::size_t>(n)};
        if (n == 0) return {IoStatus::Closed, 0};
        const int error = ::WSAGetLastError();
        if (isClosedConnection(error)) return {IoStatus::Closed, 0};
        if (error != WSAEWOULDBLOCK) return {IoStatus::Error, 0};
        switch (waitFor(handle_, false, deadline)) {
            case Wait::Ready:
                break;
            case Wait::Timeout:
                return {IoStatus::Timeout, 0};
            case Wait::ShutDown:
                return {IoStatus::Closed, 0};
            case Wait::Error:
                return {IoStatus::Error, 0};
        }
    }
}

std::optional<Ipv4Address> Socket::localAddress() const noexcept {
    return valid() ? detail::endAddress<int>(sock(handle_), ::getsockname) : std::nullopt;
}

std::optional<Ipv4Address> Socket::peerAddress() const noexcept {
    return valid() ? detail::endAddress<int>(sock(handle_), ::getpeername) : std::nullopt;
}

// In slices of select(), as every wait here, looking at the wakeup between them.
Readiness Socket::waitReadable(Deadline deadline, Wakeup* wakeup) const noexcept {
    if (!valid()) return Readiness::Error;
    for (;;) {
        if (wakeup != nullptr && wakeup->signalled_.exchange(false)) return Readiness::Woken;
        const Deadline sliceEnd = std::min(deadline, Clock::now() + kWakeSlice);
        switch (waitFor(handle_, false, sliceEnd)) {
            case Wait::Ready:
            case Wait::ShutDown:
                return Readiness::Readable;  // a receive says what is there
            case Wait::Error:
                return Readiness::Error;
            case Wait::Timeout:
                if (Clock::now() >= deadline) return Readiness::Timeout;
                break;
        }
    }
}

void Socket::shutdown() noexcept {
    if (!valid()) return;
    markShutDown(handle_);
    ::shutdown(sock(handle_), SD_BOTH);
}

void Socket::close() noexcept {
    closeHandle(handle_);
}

// ---- Listener -------------------------------------------------------------------------------

Listener Listener::listen(const std::string& host, std::uint16_t port, std::string* whyNot) {
    const auto fail = [whyNot](std::string why) {
        if (whyNot) *whyNot = std::move(why);
        return Listener{};
    };
    if (!winsockReady()) return fail("Winsock could not be started");
    const detail::AddressList addresses(host, port, detail::AddressList::Use::Listen);
    if (!addresses.resolved()) {
        return fail(detail::unresolvedListenHost(
            host, " (error " + std::to_string(addresses.error()) + ")"));
    }
    const addrinfo& address = addresses.preferringIPv4();
    const SOCKET s = ::socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (s == INVALID_SOCKET) return fail(listenFailure(::WSAGetLastError()));
    Listener listener;
    listener.handle_ = native(s);
    // On Windows SO_REUSEADDR would let another program bind the same port; ask for the port
    // alone instead. Where the option is not known, binding works without it.
    BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    listener.port_ = detail::bindAndListen<int>(s, address);
    if (listener.port_ == 0 || !setNonBlocking(s)) {
        return fail(listenFailure(::WSAGetLastError()));  // the listener closes
    }
    return listener;
}

Socket Listener::accept(std::chrono::milliseconds timeout) noexcept {
    if (!valid()) return Socket{};
    const Deadline deadline = Clock::now() + timeout;
    for (;;) {
        if (isShutDown(handle_)) return Socket{};
        const SOCKET s = ::accept(sock(handle_), nullptr, nullptr);
        if (s != INVALID_SOCKET) {
            // An accepted socket inherits the listener's non-blocking mode; set it anyway.
            if (prepareStream(s)) return Socket{native(s)};
            ::closesocket(s);
            return Socket{};
        }
        const int error = ::WSAGetLastError();
        if (error == WSAECONNRESET) continue;  // the peer gave up before we took it
        if (error != WSAEWOULDBLOCK) return Socket{};
        if (waitFor(handle_, false, deadline) != Wait::Ready) return Socket{};
    }
}

void Listener::shutdown() noexcept {
    if (valid()) markShutDown(handle_);
}

void Listener::close() noexcept {
    closeHandle(handle_);
    port_ = 0;
}

}  // namespace tarsen::ads::net
