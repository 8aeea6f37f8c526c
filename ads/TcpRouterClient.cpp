// ADS over TCP to a router: one connection carries one AMS port. The codes this client returns
// itself, and when, are listed in ads/TcpRouterClient.h.
#include "ads/TcpRouterClient.h"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "ads/Frame.h"
#include "ads/ReplyCheck.h"
#include "ads/Socket.h"
#include "ads/StreamReader.h"

namespace tarsen::ads {

namespace {

using frame::Bytes;
using Next = StreamReader::Next;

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

void zeroFill(void* data, std::uint32_t length) noexcept {
    if (data != nullptr && length != 0) std::memset(data, 0, length);
}

Bytes bytesOf(const void* data, std::uint32_t length) noexcept {
    return {static_cast<const std::uint8_t*>(data), data == nullptr ? 0 : length};
}

// A request as the calls give it: what it expects back, where the data read goes, and how
// large its frame is.
struct Request {
    std::uint16_t commandId;
    std::uint32_t readLength;  // 0 for a Write
    void* readData;            // zero-filled on failure
    std::size_t frameSize;
};

}  // namespace

struct TcpRouterClient::State {
    State(std::string host_, std::uint16_t port_, std::chrono::milliseconds timeout_)
        : host(std::move(host_)),
          port(port_),
          timeout(timeout_),
          tx(kInitialBufferSize),
          reader(kInitialBufferSize, kMaxPayloadLength) {}

    const std::string host;
    const std::uint16_t port;
    const std::chrono::milliseconds timeout;

    std::mutex mutex;  // one request and its reply at a time
    net::Socket socket;
    AmsAddr local{};  // from the port-connect reply; valid while the socket is
    std::uint32_t lastInvokeId = 0;
    std::vector<std::uint8_t> tx;
    StreamReader reader;

    bool isOpen() const noexcept { return socket.valid(); }

    net::Deadline deadline() const noexcept { return net::Clock::now() + timeout; }

    std::uint32_t nextInvokeId() noexcept {
        if (++lastInvokeId == 0) ++lastInvokeId;
        return lastInvokeId;
    }

    void dropConnection() noexcept {
        socket.close();
        local = AmsAddr{};
        reader.reset();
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

    // Waits for the router frame `command`, dropping router notes and AMS packets (late
    // replies), and returns whether it came in time and `accept` took it. When not, the
    // caller drops the connection.
    template <typename Accept>
    bool awaitRouterFrame(std::uint16_t command, net::Deadline until, Accept accept) {
        for (;;) {
            const StreamReader::Peeked p = reader.peek(socket, until);
            if (p.next != Next::Frame && p.next != Next::Oversized) return false;
            auto header = frame::decodeTcpHeader(p.head);
            if (header->command == command) {
                const bool ok = p.next == Next::Frame && accept(p.head);
                reader.consume(p.frameSize);
                return ok;
            }
            if (header->command != frame::tcp::RouterNote &&
                header->command != frame::tcp::AmsPacket) {
                return false;  // something the router should not say here
            }
            reader.consume(p.frameSize);
        }
    }

    // Waits for the reply to `expected`, skipping router notes and late replies; when the
    // reply says 0, copies its data (exactly readInto.size() bytes) into `readInto`.
    std::int32_t awaitReply(const ExpectedReply& expected, net::Deadline until,
                            std::span<std::uint8_t> readInto) {
        for (;;) {
            const StreamReader::Peeked p = reader.peek(socket, until);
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
                reader.consume(p.frameSize);  // a router note or a late reply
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
            reader.consume(p.frameSize);
            return result;
        }
    }

    // One request and its reply, for the three request calls: `encode(tx, route)` writes the
    // request frame. A null address or a closed port sends nothing. Every failure zero-fills
    // the caller's read buffer.
    template <typename Encode>
    std::int32_t request(const AmsAddr* target, const Request& r, Encode encode) {
        const auto fail = [&](std::int32_t code) {
            zeroFill(r.readData, r.readLength);
            return code;
        };
        if (target == nullptr) return fail(status::NoAmsAddress);
        std::lock_guard lock(mutex);
        if (!isOpen()) return fail(status::PortNotOpen);

        const net::Deadline until = deadline();
        const frame::AmsRoute route{*target, local, nextInvokeId()};
        const ExpectedReply expected{r.commandId, route.invokeId, r.readLength};
        reserveTx(r.frameSize);
        reader.reserve(longestFittingReply(expected));
        const std::size_t size = encode(frame::Buffer(tx), route);
        std::int32_t result = send(size, until);
        if (result == status::NoError) {
            result = awaitReply(expected, until,
                                std::span(static_cast<std::uint8_t*>(r.readData),
                                          r.readData == nullptr ? 0 : r.readLength));
        }
        return result == status::NoError ? result : fail(result);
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
    if ((data == nullptr && length != 0) || length > kMaxDataLength) {
        return status::InvalidParameter;  // a buffer we cannot trust to hold `length` bytes
    }
    return state_->request(
        addr,
        {frame::cmd::Read, length, data, frame::frameSizeForAmsData(frame::kReadRequestDataSize)},
        [&](frame::Buffer tx, const frame::AmsRoute& route) {
            return frame::encodeReadRequest(tx, route, {indexGroup, indexOffset, length});
        });
}

std::int32_t TcpRouterClient::AdsSyncWriteReq(const AmsAddr* addr, std::uint32_t indexGroup,
                                              std::uint32_t indexOffset, std::uint32_t length,
                                              const void* data) {
    if ((data == nullptr && length != 0) || length > kMaxDataLength) {
        return status::InvalidParameter;
    }
    const std::size_t size = frame::frameSizeForAmsData(frame::kWriteRequestDataSize + length);
    return state_->request(addr, {frame::cmd::Write, 0, nullptr, size},
                           [&](frame::Buffer tx, const frame::AmsRoute& route) {
                               return frame::encodeWriteRequest(
                                   tx, route, {indexGroup, indexOffset, bytesOf(data, length)});
                           });
}

std::int32_t TcpRouterClient::AdsSyncReadWriteReq(const AmsAddr* addr, std::uint32_t indexGroup,
                                                  std::uint32_t indexOffset,
                                                  std::uint32_t readLength, void* readData,
                                                  std::uint32_t writeLength,
                                                  const void* writeData) {
    if ((readData == nullptr && readLength != 0) || (writeData == nullptr && writeLength != 0) ||
        readLength > kMaxDataLength || writeLength > kMaxDataLength) {
        return status::InvalidParameter;  // a buffer we cannot trust to hold `readLength` bytes
    }
    const std::size_t size =
        frame::frameSizeForAmsData(frame::kReadWriteRequestDataSize + writeLength);
    return state_->request(
        addr, {frame::cmd::ReadWrite, readLength, readData, size},
        [&](frame::Buffer tx, const frame::AmsRoute& route) {
            return frame::encodeReadWriteRequest(
                tx, route, {indexGroup, indexOffset, readLength, bytesOf(writeData, writeLength)});
        });
}

}  // namespace tarsen::ads
