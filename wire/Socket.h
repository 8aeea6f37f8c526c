// The one seam through which the project calls the operating system's TCP sockets, for the
// router client and for servers (the virtual PLC, test fixtures). One implementation file per
// OS (SocketPosix.cpp, SocketWin32.cpp); callers see no OS type.
//
// Every wait is bounded by a deadline or a time-out, so nothing a peer does (or fails to do) can
// block a caller past its limit (plus, on POSIX, the kernel's timer tick of a few milliseconds).
// Stream sockets have TCP_NODELAY set, and sending never raises SIGPIPE.
//
// Thread use: one thread uses a socket at a time, except shutdown(), which another thread may
// call to wake a thread blocked in receive() or accept() (for instance to stop a server), and
// waitReadable(), which a thread that watches a connection may call while another receives.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace tarsen::ads::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

enum class IoStatus {
    Ok,       // done; for receive, at least one byte arrived
    Timeout,  // the deadline passed first
    Closed,   // the peer closed the connection (receive) or it was shut down
    Error,    // any other failure of the connection
};

// An IPv4 address as its four bytes, a.b.c.d in order.
using Ipv4Address = std::array<std::uint8_t, 4>;

struct IoResult {
    IoStatus status;
    std::size_t bytes;  // bytes received or sent
};

// Why a connect failed.
enum class ConnectError {
    None,
    NotResolved,  // the host name gave no address (or, with Lookup::NumericOnly, is not one)
    Refused,      // the host answered that nothing listens on the port
    TimedOut,     // no answer within the time-out
    Unreachable,  // no route to the host or its network
    // No socket could be made: the process has as many open files as its limit allows
    // (openFilesLimit()), or the system as many as it allows (SystemFiles).
    ProcessFiles,
    SystemFiles,
    Other,  // any other failure
};

// The process's limit of open files (descriptors, sockets among them), when it has one.
std::optional<std::uint64_t> openFilesLimit() noexcept;

// How connect finds the host's addresses: a numeric address or a name (the resolver is asked),
// or a numeric address only (the resolver is never asked).
enum class Lookup { NameOrNumber, NumericOnly };

// An OS socket handle held as an integer, so that the header names no OS type (a Winsock
// SOCKET fits as well as a POSIX descriptor).
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// What Socket::waitReadable() found.
enum class Readiness {
    Readable,  // a receive would not wait: bytes, the end of the stream or an error are there
    Woken,     // the Wakeup was signalled
    Timeout,   // the deadline passed first
    Error,     // the wait itself failed, or the socket is not valid
};

// Wakes a thread that waits in Socket::waitReadable() from another thread, without touching the
// socket it waits on (so that the socket can then be closed safely once the waiter has left).
// A signal is kept until a wait takes it: a signal given before the wait makes it return at
// once. Not movable: the waiter holds its address.
class Wakeup {
  public:
    Wakeup() noexcept;
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void signal() noexcept;

  private:
    friend class Socket;
    std::atomic<bool> signalled_{false};
    // POSIX: the two ends of a pipe that a waiting poll() watches beside the socket.
    [[maybe_unused]] NativeHandle readEnd_ = kNoHandle;
    [[maybe_unused]] NativeHandle writeEnd_ = kNoHandle;
};

// A connected TCP stream. Move-only; closes on destruction.
class Socket {
  public:
    Socket() noexcept = default;
    explicit Socket(NativeHandle handle) noexcept : handle_(handle) {}
    ~Socket() { close(); }
    Socket(Socket&& other) noexcept
        : handle_(std::exchange(other.handle_, kNoHandle)),
          receiveWait_(std::exchange(other.receiveWait_, kWaitNotSet)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, kNoHandle);
            receiveWait_ = std::exchange(other.receiveWait_, kWaitNotSet);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Connects to host:port (a numeric address or a name) within `timeout`. Returns an invalid
    // socket on failure (refused, unreachable, timed out, unknown host).
    static Socket connect(const std::string& host, std::uint16_t port,
                          std::chrono::milliseconds timeout) {
        ConnectError why = ConnectError::None;
        return connect(host, port, timeout, why);
    }
    // The same, and on failure `why` says what failed.
    static Socket connect(const std::string& host, std::uint16_t port,
                          std::chrono::milliseconds timeout, ConnectError& why,
                          Lookup lookup = Lookup::NameOrNumber);

    bool valid() const noexcept { return handle_ != kNoHandle; }
    explicit operator bool() const noexcept { return valid(); }

    // The IPv4 address of the peer (of an IPv4-mapped IPv6 peer, its IPv4 address); nothing for
    // another address family, or when the socket is not connected.
    std::optional<Ipv4Address> peerAddress() const noexcept;
    // The same for this end of the connection.
    std::optional<Ipv4Address> localAddress() const noexcept;

    // Sends all of `data`, as one write when the OS takes it (which it does for frames of
    // ordinary size), waiting for buffer space no longer than `deadline`.
    IoResult sendAll(std::span<const std::uint8_t> data, Deadline deadline) noexcept;

    // Receives what has arrived, at most into.size() bytes, waiting for the first byte no
    // longer than `deadline`. Ok means bytes > 0. A deadline already past takes what has
    // arrived, without waiting: one read, never more, so a caller that loops on a stream which
    // keeps coming must look at its deadline itself.
    IoResult receive(std::span<std::uint8_t> into, Deadline deadline) noexcept;

    // Waits until a receive would not wait, `deadline` passes, or `wakeup` (when given) is
    // signalled. Reads nothing: the thread that then receives may be another one. The socket must
    // stay open (not closed nor moved) while a thread waits here.
    Readiness waitReadable(Deadline deadline, Wakeup* wakeup = nullptr) const noexcept;

    // Ends both directions of the stream but keeps the handle; a receive() in another thread
    // returns Closed. Safe to call more than once.
    void shutdown() noexcept;

    // Releases the handle. Safe to call more than once.
    void close() noexcept;

  private:
    // The receive time-out set on the OS socket, in microseconds (POSIX; see SocketPosix.cpp).
    static constexpr std::int64_t kWaitNotSet = -1;

    NativeHandle handle_ = kNoHandle;
    std::int64_t receiveWait_ = kWaitNotSet;
};

// A listening TCP socket. Move-only; closes on destruction.
class Listener {
  public:
    Listener() noexcept = default;
    ~Listener() { close(); }
    Listener(Listener&& other) noexcept
        : handle_(std::exchange(other.handle_, kNoHandle)), port_(std::exchange(other.port_, 0)) {}
    Listener& operator=(Listener&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, kNoHandle);
            port_ = std::exchange(other.port_, 0);
        }
        return *this;
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Listens on host:port: a numeric address (e.g. "127.0.0.1"), or the name localhost, which
    // is looked up (its IPv4 address first); no other name is. Port 0 takes a free port.
    // Returns an invalid listener on failure, and then sets `whyNot`, when given, to the reason:
    // "address in use", "permission denied", "address not available on this machine", a name
    // that does not resolve, or the system's text for another error.
    static Listener listen(const std::string& host, std::uint16_t port,
                           std::string* whyNot = nullptr);

    bool valid() const noexcept { return handle_ != kNoHandle; }
    explicit operator bool() const noexcept { return valid(); }

    // The port it is bound to (the one chosen by the OS when 0 was asked for).
    std::uint16_t port() const noexcept { return port_; }

    // Waits up to `timeout` for a connection and returns it with TCP_NODELAY set; an invalid
    // socket on time-out, after shutdown() or on error.
    Socket accept(std::chrono::milliseconds timeout) noexcept;

    // Wakes a thread blocked in accept() (from another thread) and makes later accepts fail.
    void shutdown() noexcept;

    void close() noexcept;

  private:
    NativeHandle handle_ = kNoHandle;
    std::uint16_t port_ = 0;
};

}  // namespace tarsen::ads::net
