// ADS over TCP to a router: one connection carries one AMS port. The codes this client returns
// itself, and when, are listed in ads/TcpRouterClient.h.
#include "ads/TcpRouterClient.h"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "ads/Frame.h"
#include "ads/Reasons.h"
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

// The usual NetId of a system: its IPv4 address followed by .1.1.
AmsNetId netIdOf(const net::Ipv4Address& ip) noexcept {
    return AmsNetId{{ip[0], ip[1], ip[2], ip[3], 1, 1}};
}

// A request as the calls give it: what it expects back, where the data read goes, and how
// large its frame is.
struct Request {
    std::uint16_t commandId;
    std::uint32_t readLength;  // 0 for a Write
    void* readData;            // zero-filled on failure
    std::size_t frameSize;
};

// How the client reaches the PLC: the two constructors' settings in one.
struct Settings {
    std::string host;
    std::uint16_t port;
    std::chrono::milliseconds timeout;
    bool direct = false;
    std::optional<AmsNetId> plcNetId;
    std::optional<AmsNetId> localNetId;
    std::uint16_t localPort = 0;
    net::Lookup lookup = net::Lookup::NameOrNumber;
};

}  // namespace

struct TcpRouterClient::State {
    explicit State(Settings settings_)
        : settings(std::move(settings_)),
          tx(kInitialBufferSize),
          reader(kInitialBufferSize, kMaxPayloadLength) {}

    const Settings settings;

    std::mutex mutex;  // one request and its reply at a time
    net::Socket socket;
    // Valid while the socket is. `local`: what AdsGetLocalAddress gives; `source`: the source
    // of every request (the same through a router).
    AmsAddr local{};
    AmsAddr source{};
    bool anyFrame = false;  // whether the peer has sent anything on this connection
    std::string lostBecause = "AdsPortOpen was not called";  // why no connection is held
    std::uint32_t lastInvokeId = 0;
    std::vector<std::uint8_t> tx;
    StreamReader reader;

    mutable std::mutex reasonMutex;  // lastError() may be asked while a call runs
    std::string lastFailure;

    // ---- The reason of a failure ------------------------------------------------------------

    void fail(std::string why) {
        std::lock_guard lock(reasonMutex);
        lastFailure = std::move(why);
    }

    reason::Peer peer() const {
        return {settings.host, settings.port, settings.timeout, settings.direct};
    }
    std::string streamFailure(Next next) const {
        return reason::streamEnded(peer(), next, anyFrame, source.netId, socket.localAddress());
    }

    // Drops the connection for `why`, which later calls give as the reason of their 1864.
    void lose(const std::string& why) {
        fail(why);
        lostBecause = why;
        dropConnection();
    }

    // ---- The connection ---------------------------------------------------------------------

    bool isOpen() const noexcept { return socket.valid(); }

    net::Deadline deadline() const noexcept { return net::Clock::now() + settings.timeout; }

    std::uint32_t nextInvokeId() noexcept {
        if (++lastInvokeId == 0) ++lastInvokeId;
        return lastInvokeId;
    }

    void dropConnection() noexcept {
        socket.close();
        local = source = AmsAddr{};
        anyFrame = false;
        reader.reset();
    }

    // Sends one frame from tx. On failure the connection is dropped unless nothing was sent.
    std::int32_t send(std::size_t size, net::Deadline until) {
        auto sent = socket.sendAll(Bytes(tx).first(size), until);
        if (sent.status == net::IoStatus::Ok) return status::NoError;
        if (sent.status == net::IoStatus::Timeout && sent.bytes == 0) {
            fail(reason::notSent(peer()));
            return status::Timeout;
        }
        lose(reason::sendFailed(peer()));
        return status::SocketError;
    }

    // Makes tx hold at least `size` bytes. Allocates only for a request larger than any before.
    void reserveTx(std::size_t size) {
        if (tx.size() < size) tx.resize(size);
    }

    // Waits for the router frame `command`, dropping router notes and AMS packets (late
    // replies), and returns what went wrong: nothing when it came in time and `accept` took it.
    // When something did, the caller drops the connection.
    template <typename Accept>
    std::string awaitRouterFrame(std::uint16_t command, net::Deadline until, Accept accept) {
        for (;;) {
            const StreamReader::Peeked p = reader.peek(socket, until);
            if (p.next != Next::Frame && p.next != Next::Oversized) {
                return p.next == Next::Timeout ? reason::routerSilent(peer())
                                               : streamFailure(p.next);
            }
            anyFrame = true;
            auto header = frame::decodeTcpHeader(p.head);
            if (header->command == command) {
                const bool ok = p.next == Next::Frame && accept(p.head);
                reader.consume(p.frameSize);
                return ok ? std::string() : "the router's answer gave no port, or was not one";
            }
            if (header->command != frame::tcp::RouterNote &&
                header->command != frame::tcp::AmsPacket) {
                return "the router answered with something else (AMS/TCP command " +
                       std::to_string(header->command) + ")";
            }
            reader.consume(p.frameSize);
        }
    }

    // Waits for the reply to `expected`, skipping router notes and late replies (and, direct,
    // replies to another address); when the reply says 0, copies its data (exactly
    // readInto.size() bytes) into `readInto`.
    std::int32_t awaitReply(const ExpectedReply& expected, const AmsAddr& target,
                            net::Deadline until, std::span<std::uint8_t> readInto) {
        for (;;) {
            const StreamReader::Peeked p = reader.peek(socket, until);
            switch (p.next) {
                case Next::Timeout:
                    fail(streamFailure(p.next));
                    return status::Timeout;
                case Next::Stalled:
                case Next::Closed:
                case Next::Lost:
                    lose(streamFailure(p.next));
                    return status::SocketError;
                case Next::TooLong:
                    lose(streamFailure(p.next));
                    return status::InvalidResponse;
                case Next::Frame:
                case Next::Oversized:
                    break;
            }
            anyFrame = true;
            if (matchReply(p.head, expected.invokeId, settings.direct ? &source : nullptr) ==
                ReplyMatch::Other) {
                reader.consume(p.frameSize);  // a router note or a late reply
                continue;
            }
            const ReplyVerdict verdict =
                p.next == Next::Frame ? checkReply(p.head, expected) : tooLongReply();
            if (verdict.status == status::NoError && !verdict.data.empty()) {
                std::memcpy(readInto.data(), verdict.data.data(), verdict.data.size());
            }
            reader.consume(p.frameSize);
            if (verdict.status == status::InvalidResponse) {
                fail(std::string("a reply that does not fit its request: ") + verdict.problem);
            } else if (verdict.status != status::NoError) {
                fail(reason::refused(peer(), verdict.status, target));
            }
            return verdict.status;
        }
    }

    // One request and its reply, for the three request calls: `encode(tx, route)` writes the
    // request frame. A null address or a closed port sends nothing. Every failure zero-fills
    // the caller's read buffer.
    template <typename Encode>
    std::int32_t request(const AmsAddr* target, const Request& r, Encode encode) {
        const auto failWith = [&](std::int32_t code) {
            zeroFill(r.readData, r.readLength);
            return code;
        };
        if (target == nullptr) {
            fail("a request without an address");
            return failWith(status::NoAmsAddress);
        }
        std::lock_guard lock(mutex);
        if (!isOpen()) return failWith(portNotOpen());

        const net::Deadline until = deadline();
        const frame::AmsRoute route{*target, source, nextInvokeId()};
        const ExpectedReply expected{r.commandId, route.invokeId, r.readLength};
        reserveTx(r.frameSize);
        reader.reserve(longestFittingReply(expected));
        const std::size_t size = encode(frame::Buffer(tx), route);
        std::int32_t result = send(size, until);
        if (result == status::NoError) {
            result = awaitReply(expected, *target, until,
                                std::span(static_cast<std::uint8_t*>(r.readData),
                                          r.readData == nullptr ? 0 : r.readLength));
        }
        return result == status::NoError ? result : failWith(result);
    }

    // Through a router, gives the port back; then closes the connection, whatever the router
    // does.
    void closePort() {
        if (!settings.direct) {
            const net::Deadline until = deadline();
            const std::size_t size = frame::encodePortCloseRequest(tx, local.port);
            // The port is given back whatever the router answers: a silent router is no
            // failure of AdsPortClose, and leaves the reason of the last failure as it was.
            if (socket.sendAll(Bytes(tx).first(size), until).status == net::IoStatus::Ok) {
                awaitRouterFrame(frame::tcp::PortClose, until, frame::decodePortCloseReply);
            }
        }
        lostBecause = "the port was closed (AdsPortClose)";
        dropConnection();
    }

    // Connects and, through a router, asks for a port, the two within one time-out. Returns
    // the port, or 0 with the reason set.
    std::int32_t openPort() {
        if (isOpen()) closePort();
        const net::Deadline until = deadline();
        net::ConnectError why = net::ConnectError::None;
        socket = net::Socket::connect(settings.host, settings.port, settings.timeout, why,
                                      settings.lookup);
        if (!isOpen()) {
            const std::string text = reason::connectFailed(peer(), why);
            fail(text);
            lostBecause = "AdsPortOpen failed: " + text;
            return 0;
        }
        const bool opened = settings.direct ? openDirect() : askForPort(until);
        if (!opened) {
            lostBecause = "AdsPortOpen failed: " + lastReason();
            dropConnection();
            return 0;
        }
        return local.port;
    }

    bool askForPort(net::Deadline until) {
        const std::size_t size = frame::encodePortConnectRequest(tx, 0);
        if (send(size, until) != status::NoError) return false;
        AmsAddr assigned{};
        const std::string problem =
            awaitRouterFrame(frame::tcp::PortConnect, until, [&](Bytes reply) {
                auto addr = checkPortConnectReply(reply);
                if (addr) assigned = *addr;
                return addr.has_value();
            });
        if (!problem.empty()) {
            fail(problem);
            return false;
        }
        local = source = assigned;
        return true;
    }

    // Direct: our NetId and port, and the PLC's NetId, given or built from the connection.
    bool openDirect() {
        if (settings.localPort == 0) {  // AdsPortOpen's 0 says that no port opened
            fail("our AMS port must not be 0");
            return false;
        }
        const auto ourIp = socket.localAddress();
        const auto plcIp = socket.peerAddress();
        if (!settings.localNetId && !ourIp) {
            fail(
                "no IPv4 address of this host on the connection to build our NetId from: "
                "give our NetId");
            return false;
        }
        if (!settings.plcNetId && !plcIp) {
            fail("no IPv4 address of the PLC to build its NetId from: give the PLC's NetId");
            return false;
        }
        source = {settings.localNetId.value_or(netIdOf(ourIp.value_or(net::Ipv4Address{}))),
                  settings.localPort};
        local = {settings.plcNetId.value_or(netIdOf(plcIp.value_or(net::Ipv4Address{}))),
                 settings.localPort};
        return true;
    }

    std::int32_t portNotOpen() {
        fail("no port is open: " + lostBecause);
        return status::PortNotOpen;
    }

    std::int32_t invalidParameter() {
        fail("a null buffer with a length, or a length above 1 MiB");
        return status::InvalidParameter;
    }

    std::string lastReason() const {
        std::lock_guard lock(reasonMutex);
        return lastFailure;
    }
};

TcpRouterClient::TcpRouterClient(std::string host, std::uint16_t port,
                                 std::chrono::milliseconds timeout)
    : state_(std::make_unique<State>(Settings{std::move(host), port, timeout, false, std::nullopt,
                                              std::nullopt, 0, net::Lookup::NameOrNumber})) {}

TcpRouterClient::TcpRouterClient(Direct direct)
    : state_(std::make_unique<State>(Settings{
          std::move(direct.host), direct.port, direct.timeout, true, direct.plcNetId,
          direct.localNetId, direct.localPort,
          direct.numericHostOnly ? net::Lookup::NumericOnly : net::Lookup::NameOrNumber})) {}

TcpRouterClient::~TcpRouterClient() {
    try {
        std::lock_guard lock(state_->mutex);
        if (state_->isOpen()) state_->closePort();
    } catch (...) {  // a failing mutex, or no memory for a reason text
    }
}

std::optional<AmsAddr> TcpRouterClient::sourceAddress() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->isOpen()) return std::nullopt;
    return state_->source;
}

bool TcpRouterClient::isDirect() const noexcept {
    return state_->settings.direct;
}

std::string TcpRouterClient::lastError() const {
    return state_->lastReason();
}

std::int32_t TcpRouterClient::AdsPortOpen() {
    std::lock_guard lock(state_->mutex);
    return state_->openPort();
}

std::int32_t TcpRouterClient::AdsPortClose() {
    std::lock_guard lock(state_->mutex);
    if (!state_->isOpen()) return state_->portNotOpen();
    state_->closePort();
    return status::NoError;
}

std::int32_t TcpRouterClient::AdsGetLocalAddress(AmsAddr* addr) {
    std::lock_guard lock(state_->mutex);
    if (!state_->isOpen()) return state_->portNotOpen();
    if (addr == nullptr) {
        state_->fail("AdsGetLocalAddress without an address to fill");
        return status::InvalidParameter;
    }
    *addr = state_->local;
    return status::NoError;
}

std::int32_t TcpRouterClient::AdsSyncReadReq(const AmsAddr* addr, std::uint32_t indexGroup,
                                             std::uint32_t indexOffset, std::uint32_t length,
                                             void* data) {
    if ((data == nullptr && length != 0) || length > kMaxDataLength) {
        return state_->invalidParameter();  // a buffer we cannot trust to hold `length` bytes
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
        return state_->invalidParameter();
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
        return state_->invalidParameter();  // a buffer we cannot trust to hold `readLength` bytes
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
