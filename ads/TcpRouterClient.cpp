// ADS over TCP to a router: one connection carries one AMS port.
//
// Status codes this client returns itself (the others come from the router or the PLC, as
// they arrived in the reply):
//   1857 InvalidParameter  a null buffer with a non-zero length, a null AmsAddr for
//                          AdsGetLocalAddress, or a read/write length above kMaxDataLength;
//                          nothing is sent and, for a length above the limit, nothing is
//                          written to the caller's buffer.
//   1861 Timeout           no reply with our invoke id within the time-out (or the request
//                          could not be handed to the OS in time), and no frame begun; the
//                          connection stays usable, and the late reply is dropped when it comes.
//   1862 SocketError       the connection failed or was lost during the call; or, at the end of
//                          the time-out, a frame had begun and was not complete (or the router's
//                          bytes were still coming): the position in the stream can no longer be
//                          trusted. The connection is closed, and later calls get 1864 until the
//                          next AdsPortOpen.
//   1864 PortNotOpen       no port is open: AdsPortOpen was not called, failed, or the
//                          connection was lost or closed since.
//   1865 NoAmsAddress      a request with a null address; nothing is sent.
//   1876 InvalidResponse   the reply does not fit the request: wrong command, no response flag,
//                          lengths that disagree, another data length than asked for. Nothing is
//                          copied; the connection stays usable. A length field above any reply
//                          this client can ask for is 1876 too, and the connection is dropped
//                          (the stream is no longer trustworthy); later calls get 1864.
// AdsPortOpen returns the port the router assigned, or 0 (no connection is held then).
// Every other failure of AdsSyncReadReq / AdsSyncReadWriteReq zero-fills the caller's read
// buffer, so that a failed handle request leaves handle 0, never a number from an earlier link.
#include "ads/TcpRouterClient.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "ads/Frame.h"
#include "ads/ReplyCheck.h"
#include "ads/Socket.h"

namespace tarsen::ads {

namespace {

using frame::Bytes;

// The largest read or write length this client accepts. It bounds every frame the client
// sends or may be answered with, so that a length field from the wire can be judged before
// anything is read into memory.
constexpr std::uint32_t kMaxDataLength = 1U << 20;
constexpr std::uint32_t kMaxPayloadLength =
    static_cast<std::uint32_t>(frame::kAmsHeaderSize + frame::kReadResponseDataSize) +
    kMaxDataLength;

// Buffers start large enough for every request and reply of the link object; they grow only
// when a caller asks for more, so the steady state allocates nothing.
constexpr std::size_t kInitialBufferSize = 4096;

// Enough of a frame to see whose reply it is: the AMS/TCP and AMS headers.
constexpr std::size_t kPeekSize = frame::kTcpHeaderSize + frame::kAmsHeaderSize;

void zeroFill(void* data, std::uint32_t length) noexcept {
    if (data != nullptr && length != 0) std::memset(data, 0, length);
}

Bytes bytesOf(const void* data, std::uint32_t length) noexcept {
    return {static_cast<const std::uint8_t*>(data), data == nullptr ? 0 : length};
}

}  // namespace

struct TcpRouterClient::State {
    State(std::string host_, std::uint16_t port_, std::chrono::milliseconds timeout_)
        : host(std::move(host_)),
          port(port_),
          timeout(timeout_),
          tx(kInitialBufferSize),
          rx(kInitialBufferSize) {}

    // What the reader found at the head of the stream.
    // Timeout: the deadline passed between two frames; Stalled: it passed inside a frame, or
    // with the router's bytes still arriving.
    enum class Next { Frame, Oversized, Timeout, Stalled, Lost, TooLong };
    struct Peeked {
        Next next;
        Bytes head;  // Frame: the whole frame; Oversized: its first kPeekSize bytes
        std::size_t frameSize;
    };

    const std::string host;
    const std::uint16_t port;
    const std::chrono::milliseconds timeout;

    std::mutex mutex;  // one request and its reply at a time
    net::Socket socket;
    AmsAddr local{};  // from the port-connect reply; valid while the socket is
    std::uint32_t lastInvokeId = 0;

    std::vector<std::uint8_t> tx;
    // Received bytes not yet consumed are rx[rxBegin, rxEnd). `skip` counts bytes of a frame
    // too large for rx that are still to be read and dropped.
    std::vector<std::uint8_t> rx;
    std::size_t rxBegin = 0;
    std::size_t rxEnd = 0;
    std::size_t skip = 0;

    bool isOpen() const noexcept { return socket.valid(); }

    net::Deadline deadline() const noexcept { return net::Clock::now() + timeout; }

    std::uint32_t nextInvokeId() noexcept {
        if (++lastInvokeId == 0) ++lastInvokeId;
        return lastInvokeId;
    }

    void dropConnection() noexcept {
        socket.close();
        local = AmsAddr{};
        rxBegin = rxEnd = skip = 0;
    }

    Bytes buffered() const noexcept { return Bytes(rx).subspan(rxBegin, rxEnd - rxBegin); }

    // Marks `size` bytes at the head of the stream as used; those not received yet are skipped
    // as they arrive.
    void consume(std::size_t size) noexcept {
        const std::size_t available = rxEnd - rxBegin;
        if (size < available) {
            rxBegin += size;
            return;
        }
        skip = size - available;
        rxBegin = rxEnd = 0;
    }

    // Receives more bytes into rx, waiting no longer than `until`.
    net::IoStatus fill(net::Deadline until) noexcept {
        if (rxEnd == rx.size()) {  // make room: move the unconsumed bytes to the front
            std::memmove(rx.data(), rx.data() + rxBegin, rxEnd - rxBegin);
            rxEnd -= rxBegin;
            rxBegin = 0;
        }
        auto got = socket.receive(std::span(rx).subspan(rxEnd), until);
        if (got.status == net::IoStatus::Ok) rxEnd += got.bytes;
        return got.status;
    }

    // Reads until the head of the stream is a whole frame (or, for a frame larger than rx, its
    // first kPeekSize bytes), the deadline passes, or the stream fails. Consumes nothing. The
    // deadline is looked at on every turn, so that a router that keeps the buffer full of frames
    // to skip cannot hold the caller past it.
    Peeked peek(net::Deadline until) noexcept {
        for (;;) {
            if (skip > 0) {  // drop what has arrived of a frame too large to hold
                const std::size_t dropped = std::min(skip, rxEnd - rxBegin);
                skip -= dropped;
                rxBegin += dropped;
                if (rxBegin == rxEnd) rxBegin = rxEnd = 0;
            }
            if (skip == 0) {
                auto size = frame::measureFrame(buffered(), kMaxPayloadLength);
                if (size.status == frame::FrameStatus::TooLong) return {Next::TooLong, {}, 0};
                if (size.status == frame::FrameStatus::Complete) {
                    return {Next::Frame, buffered().first(size.frameSize), size.frameSize};
                }
                if (size.frameSize > rx.size() && rxEnd - rxBegin >= kPeekSize) {
                    return {Next::Oversized, buffered().first(kPeekSize), size.frameSize};
                }
            }
            if (net::Clock::now() >= until) return {timedOut(), {}, 0};
            switch (fill(until)) {
                case net::IoStatus::Ok:
                    break;
                case net::IoStatus::Timeout:
                    return {midFrame() ? Next::Stalled : Next::Timeout, {}, 0};
                default:
                    return {Next::Lost, {}, 0};
            }
        }
    }

    bool midFrame() const noexcept { return skip > 0 || rxEnd > rxBegin; }

    // What the deadline found: between frames with nothing more arrived (Timeout), or inside a
    // frame or with bytes still arriving (Stalled). The receive with a passed deadline only
    // takes what has already arrived; it does not wait.
    Next timedOut() noexcept {
        if (midFrame()) return Next::Stalled;
        switch (fill(net::Clock::now())) {
            case net::IoStatus::Ok:
                return Next::Stalled;
            case net::IoStatus::Timeout:
                return Next::Timeout;
            default:
                return Next::Lost;
        }
    }

    // Sends one frame from tx. On failure the connection is dropped unless nothing was sent.
    std::int32_t send(std::size_t size, net::Deadline until) noexcept {
        auto sent = socket.sendAll(Bytes(tx).first(size), until);
        if (sent.status == net::IoStatus::Ok) return status::NoError;
        if (sent.status == net::IoStatus::Timeout && sent.bytes == 0) return status::Timeout;
        dropConnection();
        return status::SocketError;
    }

    // Makes tx hold at least `size` bytes. Allocates only for a request larger than any before.
    void reserveTx(std::size_t size) {
        if (tx.size() < size) tx.resize(size);
    }
    void reserveRx(std::size_t size) {
        if (rx.size() < size) {
            std::vector<std::uint8_t> larger(size);
            std::copy(rx.begin() + static_cast<std::ptrdiff_t>(rxBegin),
                      rx.begin() + static_cast<std::ptrdiff_t>(rxEnd), larger.begin());
            rxEnd -= rxBegin;
            rxBegin = 0;
            rx.swap(larger);
        }
    }

    // Waits for the router frame `command`, dropping router notes and AMS packets (late
    // replies), and returns whether it came in time and `accept` took it. When not, the
    // caller drops the connection.
    template <typename Accept>
    bool awaitRouterFrame(std::uint16_t command, net::Deadline until, Accept accept) {
        for (;;) {
            Peeked p = peek(until);
            if (p.next != Next::Frame && p.next != Next::Oversized) return false;
            auto header = frame::decodeTcpHeader(p.head);
            if (header->command == command) {
                const bool ok = p.next == Next::Frame && accept(p.head);
                consume(p.frameSize);
                return ok;
            }
            if (header->command != frame::tcp::RouterNote &&
                header->command != frame::tcp::AmsPacket) {
                return false;  // something the router should not say here
            }
            consume(p.frameSize);
        }
    }

    // Sends the request frame in tx[0, size) and waits for the reply to `expected`; when the
    // reply says 0, copies its data (exactly readInto.size() bytes) into `readInto`.
    std::int32_t roundTrip(std::size_t size, const ExpectedReply& expected, net::Deadline until,
                           std::span<std::uint8_t> readInto) {
        if (std::int32_t sent = send(size, until); sent != status::NoError) return sent;
        for (;;) {
            Peeked p = peek(until);
            switch (p.next) {
                case Next::Timeout:
                    return status::Timeout;
                case Next::Stalled:
                case Next::Lost:
                    dropConnection();
                    return status::SocketError;
                case Next::TooLong:
                    dropConnection();
                    return status::InvalidResponse;
                case Next::Frame:
                case Next::Oversized:
                    break;
            }
            if (matchReply(p.head, expected.invokeId) == ReplyMatch::Other) {
                consume(p.frameSize);  // a router note or a late reply
                continue;
            }
            std::int32_t result = status::InvalidResponse;
            if (p.next == Next::Frame) {
                const ReplyVerdict verdict = checkReply(p.head, expected);
                result = verdict.status;
                if (result == status::NoError && !verdict.data.empty()) {
                    std::memcpy(readInto.data(), verdict.data.data(), verdict.data.size());
                }
            }
            consume(p.frameSize);
            return result;
        }
    }

    frame::AmsRoute routeTo(const AmsAddr& target) noexcept {
        return frame::AmsRoute{target, local, nextInvokeId()};
    }

    // Gives the port back to the router and closes the connection, whatever the router does.
    void closePort() noexcept {
        const net::Deadline until = deadline();
        const std::size_t size = frame::encodePortCloseRequest(tx, local.port);
        if (send(size, until) == status::NoError) {
            awaitRouterFrame(frame::tcp::PortClose, until, frame::decodePortCloseReply);
        }
        dropConnection();
    }

    // Connects and asks for a port, the two within one time-out.
    std::int32_t openPort() {
        if (isOpen()) closePort();
        const net::Deadline until = deadline();
        socket = net::Socket::connect(host, port, timeout);
        if (!isOpen()) return 0;
        const std::size_t size = frame::encodePortConnectRequest(tx, 0);
        if (send(size, until) != status::NoError) {
            dropConnection();
            return 0;
        }
        AmsAddr assigned{};
        const bool ok = awaitRouterFrame(frame::tcp::PortConnect, until, [&](Bytes reply) {
            auto addr = checkPortConnectReply(reply);
            if (addr) assigned = *addr;
            return addr.has_value();
        });
        if (!ok) {
            dropConnection();
            return 0;
        }
        local = assigned;
        return local.port;
    }
};

TcpRouterClient::TcpRouterClient(std::string host, std::uint16_t port,
                                 std::chrono::milliseconds timeout)
    : state_(std::make_unique<State>(std::move(host), port, timeout)) {}

TcpRouterClient::~TcpRouterClient() {
    try {
        std::lock_guard lock(state_->mutex);
        if (state_->isOpen()) state_->closePort();
    } catch (...) {  // a failing mutex must not escape a destructor
    }
}

std::int32_t TcpRouterClient::AdsPortOpen() {
    std::lock_guard lock(state_->mutex);
    return state_->openPort();
}

std::int32_t TcpRouterClient::AdsPortClose() {
    std::lock_guard lock(state_->mutex);
    if (!state_->isOpen()) return status::PortNotOpen;
    state_->closePort();
    return status::NoError;
}

std::int32_t TcpRouterClient::AdsGetLocalAddress(AmsAddr* addr) {
    std::lock_guard lock(state_->mutex);
    if (!state_->isOpen()) return status::PortNotOpen;
    if (addr == nullptr) return status::InvalidParameter;
    *addr = state_->local;
    return status::NoError;
}

std::int32_t TcpRouterClient::AdsSyncReadReq(const AmsAddr* addr, std::uint32_t indexGroup,
                                             std::uint32_t indexOffset, std::uint32_t length,
                                             void* data) {
    const auto fail = [&](std::int32_t code) {
        zeroFill(data, length);
        return code;
    };
    if ((data == nullptr && length != 0) || length > kMaxDataLength) {
        return status::InvalidParameter;  // a buffer we cannot trust to hold `length` bytes
    }
    if (addr == nullptr) return fail(status::NoAmsAddress);
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (!s.isOpen()) return fail(status::PortNotOpen);

    const net::Deadline until = s.deadline();
    const auto route = s.routeTo(*addr);
    const ExpectedReply expected{frame::cmd::Read, route.invokeId, length};
    s.reserveRx(longestFittingReply(expected));
    const std::size_t size =
        frame::encodeReadRequest(s.tx, route, {indexGroup, indexOffset, length});
    const std::int32_t result =
        s.roundTrip(size, expected, until,
                    std::span(static_cast<std::uint8_t*>(data), data == nullptr ? 0 : length));
    return result == status::NoError ? result : fail(result);
}

std::int32_t TcpRouterClient::AdsSyncWriteReq(const AmsAddr* addr, std::uint32_t indexGroup,
                                              std::uint32_t indexOffset, std::uint32_t length,
                                              const void* data) {
    if ((data == nullptr && length != 0) || length > kMaxDataLength) {
        return status::InvalidParameter;
    }
    if (addr == nullptr) return status::NoAmsAddress;
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (!s.isOpen()) return status::PortNotOpen;

    const net::Deadline until = s.deadline();
    const auto route = s.routeTo(*addr);
    s.reserveTx(frame::frameSizeForAmsData(frame::kWriteRequestDataSize + length));
    const std::size_t size =
        frame::encodeWriteRequest(s.tx, route, {indexGroup, indexOffset, bytesOf(data, length)});
    return s.roundTrip(size, {frame::cmd::Write, route.invokeId, 0}, until, {});
}

std::int32_t TcpRouterClient::AdsSyncReadWriteReq(const AmsAddr* addr, std::uint32_t indexGroup,
                                                  std::uint32_t indexOffset,
                                                  std::uint32_t readLength, void* readData,
                                                  std::uint32_t writeLength,
                                                  const void* writeData) {
    const auto fail = [&](std::int32_t code) {
        zeroFill(readData, readLength);
        return code;
    };
    if ((readData == nullptr && readLength != 0) || (writeData == nullptr && writeLength != 0) ||
        readLength > kMaxDataLength || writeLength > kMaxDataLength) {
        return status::InvalidParameter;  // a buffer we cannot trust to hold `readLength` bytes
    }
    if (addr == nullptr) return fail(status::NoAmsAddress);
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (!s.isOpen()) return fail(status::PortNotOpen);

    const net::Deadline until = s.deadline();
    const auto route = s.routeTo(*addr);
    s.reserveTx(frame::frameSizeForAmsData(frame::kReadWriteRequestDataSize + writeLength));
    const ExpectedReply expected{frame::cmd::ReadWrite, route.invokeId, readLength};
    s.reserveRx(longestFittingReply(expected));
    const std::size_t size = frame::encodeReadWriteRequest(
        s.tx, route, {indexGroup, indexOffset, readLength, bytesOf(writeData, writeLength)});
    const std::int32_t result = s.roundTrip(
        size, expected, until,
        std::span(static_cast<std::uint8_t*>(readData), readData == nullptr ? 0 : readLength));
    return result == status::NoError ? result : fail(result);
}

}  // namespace tarsen::ads
