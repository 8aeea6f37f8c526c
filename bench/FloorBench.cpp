// The floor: what one small request and its reply cost over loopback TCP with no ADS code at
// all. Two threads ping-pong over one connection with TCP_NODELAY on both ends, with the sizes
// of a value-by-handle write of one byte: a 51-byte request and a 42-byte reply. Plain blocking
// POSIX calls, so that nothing but the kernel's loopback path is measured.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "bench/Placement.h"
#include "wire/Frame.h"

namespace {

using tarsen::ads::frame::frameSizeForAmsData;
using tarsen::ads::frame::kWriteRequestDataSize;
using tarsen::ads::frame::kWriteResponseDataSize;
using tarsen::bench::Placement;

// Only the sizes are taken from the frame code; the bytes sent are zeros.
constexpr std::size_t kRequestSize = frameSizeForAmsData(kWriteRequestDataSize + 1);
constexpr std::size_t kReplySize = frameSizeForAmsData(kWriteResponseDataSize);
static_assert(kRequestSize == 51 && kReplySize == 42);

class Fd {
  public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }
    void reset(int fd) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

void noDelay(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// How a receive waits for bytes: in a blocking recv; in a blocking recv with a receive time-out
// (SO_RCVTIMEO) set once, which is a receive with a deadline at the cost of the floor (what the
// POSIX socket seam does); or, on a non-blocking socket, by a poll and then a recv (what the
// seam did before, kept to show the difference).
enum class Wait { Blocking, BlockingTimeout, Poll };

// Reads exactly `size` bytes; false when the peer closed or the call failed.
template <Wait wait>
bool readExactly(int fd, std::uint8_t* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        if (wait == Wait::Poll) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, -1) < 0) return false;
        }
        const ssize_t n = ::recv(fd, into + got, size - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (wait == Wait::Poll && n < 0 && errno == EAGAIN) continue;
        return false;
    }
    return true;
}

bool writeAll(int fd, const std::uint8_t* from, std::size_t size) {
    return ::send(fd, from, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// A connected pair over 127.0.0.1 on a port the OS chose; `client` and `server` ends.
struct LoopbackPair {
    Fd client;
    Fd server;
};

bool connectPair(LoopbackPair& pair) {
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if (listener.get() < 0 || ::bind(listener.get(), raw, length) != 0 ||
        ::listen(listener.get(), 1) != 0 || ::getsockname(listener.get(), raw, &length) != 0) {
        return false;
    }
    pair.client.reset(::socket(AF_INET, SOCK_STREAM, 0));
    if (pair.client.get() < 0 || ::connect(pair.client.get(), raw, length) != 0) return false;
    pair.server.reset(::accept(listener.get(), nullptr, nullptr));
    if (pair.server.get() < 0) return false;
    noDelay(pair.client.get());
    noDelay(pair.server.get());
    return true;
}

template <Wait wait>
void BM_Floor_LoopbackPingPong(benchmark::State& state) {
    LoopbackPair pair;
    if (!connectPair(pair)) {
        state.SkipWithError("no loopback connection");
        return;
    }
    for (int fd : {pair.client.get(), pair.server.get()}) {
        if (wait == Wait::Poll) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (wait == Wait::BlockingTimeout) {
            const timeval fiveSeconds{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &fiveSeconds, sizeof fiveSeconds);
        }
    }
    Placement placement;
    placement.serverSide();
    std::thread echo([fd = pair.server.get()] {
        std::array<std::uint8_t, kRequestSize> request{};
        const std::array<std::uint8_t, kReplySize> reply{};
        while (readExactly<wait>(fd, request.data(), request.size()) &&
               writeAll(fd, reply.data(), reply.size())) {
        }
    });

    placement.clientSide();
    std::array<std::uint8_t, kRequestSize> request{};
    std::array<std::uint8_t, kReplySize> reply{};
    for (auto _ : state) {
        if (!writeAll(pair.client.get(), request.data(), request.size()) ||
            !readExactly<wait>(pair.client.get(), reply.data(), reply.size())) {
            state.SkipWithError("loopback connection lost");
            break;
        }
    }
    ::shutdown(pair.client.get(), SHUT_RDWR);
    echo.join();
    state.counters["req"] = 1;
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Floor_LoopbackPingPong, Wait::Blocking)
    ->Name("Floor/loopback")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
// The same ping-pong with the two ways of waiting with a deadline: not the floor, but what a
// receive with a deadline costs beyond it when it waits in recv (as the socket seam does), and
// when it waits in poll.
BENCHMARK_TEMPLATE(BM_Floor_LoopbackPingPong, Wait::BlockingTimeout)
    ->Name("Floor/loopback_rcvtimeo")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Floor_LoopbackPingPong, Wait::Poll)
    ->Name("Floor/loopback_poll")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
