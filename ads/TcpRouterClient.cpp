// ADS over TCP to a router: one connection carries one AMS port. The codes this client returns
// itself, and when, are listed in ads/TcpRouterClient.h.
//
// Threads. A call reads the connection itself while it waits for its reply, as a blocking
// request/response would: no hand-off between threads lies on the path of a request. A frame it
// meets that is not its reply is taken on the way: a notification is queued, a late handle is
// given back (ads/detail/LateRequests.h). Between calls the idle watcher
// (ads/detail/IdleWatcher.h) reads the connection, so that notifications and the end of the
// connection are noticed while the client is idle. The delivering thread
// (ads/detail/Delivery.h) gives the queued samples and the news of a lost connection to the
// sinks, with no lock held, so that a slow sink never delays a reply and a sink may call the
// client. The lock order is the order of State's members.
#include "ads/TcpRouterClient.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "ads/Capture.h"
#include "ads/detail/CallGate.h"
#include "ads/detail/ClientMutex.h"
#include "ads/detail/Delivery.h"
#include "ads/detail/IdleWatcher.h"
#include "ads/detail/LateRequests.h"
#include "ads/detail/Reasons.h"
#include "ads/detail/ReplyCheck.h"
#include "ads/detail/StreamReader.h"
#include "ads/detail/ThreadReasons.h"
#include "wire/ByteOrder.h"
#include "wire/Frame.h"
#include "wire/Socket.h"

namespace tarsen::ads {

namespace {

using frame::Bytes;
using Next = StreamReader::Next;

// The largest read or write length this client accepts, and the longest notification it can
// register. It bounds every frame the client sends or may be sent (a reply with all the data
// asked for, or a notification with one sample of that length), so that a length field from the
// wire can be judged before anything is read into memory.
constexpr std::uint32_t kMaxDataLength = 1U << 20;
constexpr std::size_t kOneSampleStreamSize = frame::kNotificationStreamHeaderSize +
                                             frame::kNotificationStampHeaderSize +
                                             frame::kNotificationSampleHeaderSize;
constexpr std::uint32_t kMaxPayloadLength =
    static_cast<std::uint32_t>(frame::kAmsHeaderSize + kOneSampleStreamSize) + kMaxDataLength;

// Buffers start large enough for every request and reply of the link object; they grow only
// when a caller asks for more, so the steady state allocates nothing.
constexpr std::size_t kInitialBufferSize = 4096;

// The queue of samples between the reading and the delivering thread: 64 KiB of sample bytes,
// 1024 samples; beyond, each handle keeps its latest sample (see ads/detail/NotificationQueue.h).
constexpr std::size_t kQueueBytes = 64 * 1024;
constexpr std::size_t kQueueSamples = 1024;

// How often a request made within a CallLimit looks at it while it waits.
constexpr auto kLimitLookEvery = std::chrono::milliseconds(50);

// Frames the idle reader takes before it looks again whether a call wants the connection.
constexpr int kFramesPerIdleTurn = 64;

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

bool sameAddress(const AmsAddr& a, const AmsAddr& b) noexcept {
    return std::memcmp(a.netId.b, b.netId.b, sizeof a.netId.b) == 0 && a.port == b.port;
}

// A request as the calls give it: what it expects back, where the data read goes, how large its
// frame is, and what to undo when its success comes too late.
struct Request {
    std::uint16_t commandId;
    std::uint32_t readLength;  // bytes copied to readData on success
    void* readData;            // zero-filled on failure
    std::size_t frameSize;
    LateSuccess undoIfLate = LateSuccess::Nothing;
    std::size_t receiveRoom = 0;       // receive buffer to have beyond the reply (a notification's)
    bool upToReadLength = false;       // a shorter answer is whole: the rest of readData is zeroed
    const CallLimit* limit = nullptr;  // the caller's own deadline and cancel, besides ours
    std::uint32_t* bytesRead = nullptr;  // on success, how many bytes the reply carried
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

// A time in 100 ns units as the wire carries it, or nothing when it does not fit a u32.
std::optional<std::uint32_t> hundredNanoseconds(std::chrono::microseconds time) noexcept {
    if (time.count() < 0 || time.count() > std::numeric_limits<std::uint32_t>::max() / 10) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(time.count() * 10);
}

bool isNotification(const frame::AmsHeader& header) noexcept {
    return header.commandId == frame::cmd::DeviceNotification &&
           (header.stateFlags & frame::flags::Response) == 0;
}

bool isNotification(Bytes head) noexcept {
    const auto tcpHeader = frame::decodeTcpHeader(head);
    if (!tcpHeader || tcpHeader->command != frame::tcp::AmsPacket) return false;
    const auto header = frame::decodeAmsHeader(head.subspan(frame::kTcpHeaderSize));
    return header && isNotification(*header);
}

struct NoFollowUp {
    void operator()() const noexcept {}
};

// The connection and what belongs to it, under `mutex`: one request and its reply at a time, or
// the idle watcher's reading.
struct Connection {
    Connection() : tx(kInitialBufferSize), reader(kInitialBufferSize, kMaxPayloadLength) {
        reader.captureInto(&captured);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ClientMutex mutex;
    net::Socket socket;
    Capture* capture = nullptr;    // where the next connection is captured, if anywhere
    Capture::Connection captured;  // this connection's stream in it: what is sent and received
    // Valid while the socket is. `local`: what AdsGetLocalAddress gives; `source`: the source
    // of every request (the same through a router).
    AmsAddr local{};
    AmsAddr source{};
    bool anyFrame = false;     // whether the peer has sent anything on this connection
    bool established = false;  // whether AdsPortOpen succeeded on it: its loss is news
    // Whether the peer has ever sent anything to this client, on any connection: a PLC that
    // answered before and now closes before any reply is restarting, not missing a route.
    bool answeredBefore = false;
    std::string lostBecause = "AdsPortOpen was not called";  // why no connection is held
    std::uint32_t lastInvokeId = 0;
    bool readingWhileIdle = false;  // whether the idle watcher, not a call, holds the lock
    std::vector<std::uint8_t> tx;
    StreamReader reader;
    LateRequests late;

    std::atomic<bool> connected{false};  // read without the lock by AdsGetConnectionState
};

}  // namespace

struct TcpRouterClient::State {
    explicit State(Settings settings_)
        : settings(std::move(settings_)),
          delivery(kQueueBytes, kQueueSamples),
          watcher(conn.socket, {&State::readWhileIdle, this}) {}

    const Settings settings;

    // The lock order is the order of these members: a call enters the gate (whose own lock is
    // held only inside its calls) before it takes `conn.mutex`; then the delivery's or the
    // watcher's own locks (each taken inside their own calls, never one inside the other); the
    // reasons' lock last, with nothing taken inside it. No sink or listener runs under any of
    // them (a debug build asserts it: ads/detail/ClientMutex.h).
    CallGate gate;
    Connection conn;
    Delivery delivery;
    IdleWatcher watcher;
    ThreadReasons reasons;  // lastError() may be asked while a call of another thread runs

    // ---- A call ------------------------------------------------------------------------------

    // Holds the connection for a call (the gate, then the connection lock), and tells the
    // watcher that calls are coming.
    class CallScope {
      public:
        explicit CallScope(State& state) : state_(state) {
            state.watcher.callBegins();
            state.gate.enter();
            lockConnection();
        }
        // Waits for the call before it until `until` at most: a request's time-out runs from the
        // moment it is made, also while another call holds the connection (see holds()).
        CallScope(State& state, net::Deadline until, const CallLimit* limit = nullptr)
            : state_(state) {
            state.watcher.callBegins();
            if (enterGate(until, limit)) lockConnection();
        }
        ~CallScope() {
            if (lock_.owns_lock()) {
                lock_.unlock();
                state_.gate.leave();
            }
            state_.watcher.callEnds();
        }
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

        bool holds() const noexcept { return lock_.owns_lock(); }

      private:
        // Within a limit, in steps, so that its cancel ends the wait behind another call.
        bool enterGate(net::Deadline until, const CallLimit* limit) {
            if (limit == nullptr) return state_.gate.enter(until);
            while (!limit->over()) {
                const net::Deadline step = std::min(until, net::Clock::now() + kLimitLookEvery);
                if (state_.gate.enter(step)) return true;
                if (step == until) return false;
            }
            return false;
        }

        void lockConnection() {
            try {
                lock_ = std::unique_lock(state_.conn.mutex);
            } catch (...) {  // a failing mutex: the call does not run, nor hold the gate
                state_.gate.leave();
                state_.watcher.callEnds();
                throw;
            }
        }

        State& state_;
        std::unique_lock<ClientMutex> lock_;
    };

    // ---- The reason of a failure ------------------------------------------------------------

    // The calling thread's call fails for `why`. The idle reader makes no call: what it finds is
    // told by the loss and the later 1864s.
    void fail(std::string why) {
        if (!conn.readingWhileIdle) reasons.record(std::move(why));
    }

    // The calling thread's call succeeds: its reason goes.
    std::int32_t succeeded() noexcept {
        reasons.clear();
        return status::NoError;
    }

    reason::Peer peer() const {
        return {settings.host, settings.port, settings.timeout, settings.direct};
    }
    std::string streamFailure(Next next) const {
        return reason::streamEnded(
            peer(), next,
            {conn.anyFrame, conn.answeredBefore, conn.source.netId, conn.socket.localAddress()});
    }

    // Drops the connection for `why`, which later calls give as the reason of their 1864; the
    // connection listeners hear of it with `code` when the port had been opened on it.
    void lose(const std::string& why, std::int32_t code = status::SocketError) {
        fail(why);
        conn.lostBecause = why;
        const bool wasEstablished = conn.established;
        dropConnection();
        if (wasEstablished) delivery.tellLoss(code);
    }

    std::int32_t portNotOpen() {
        fail(reason::notConnected(peer(), conn.lostBecause));
        return status::PortNotOpen;
    }

    std::int32_t invalidParameter(
        const char* what = "a null buffer with a length, or a length above 1 MiB") {
        fail(what);
        return status::InvalidParameter;
    }

    // ---- The connection ---------------------------------------------------------------------

    bool isOpen() const noexcept { return conn.socket.valid(); }

    net::Deadline deadline() const noexcept { return net::Clock::now() + settings.timeout; }

    std::uint32_t nextInvokeId() noexcept {
        if (++conn.lastInvokeId == 0) ++conn.lastInvokeId;
        return conn.lastInvokeId;
    }

    // Ends the connection and what belonged to it: the notifications and the late records.
    void dropConnection() noexcept {
        watcher.stopWatching();
        conn.socket.close();
        conn.captured.end();
        conn.local = conn.source = AmsAddr{};
        conn.anyFrame = false;
        conn.established = false;
        conn.connected = false;
        conn.reader.reset();
        conn.late.clear();
        delivery.clear();
    }

    // The one place where a frame goes out: the first `size` bytes of tx.
    net::IoResult sendFrame(std::size_t size, net::Deadline until) noexcept {
        const net::IoResult sent = conn.socket.sendAll(Bytes(conn.tx).first(size), until);
        conn.captured.sent(Bytes(conn.tx).first(sent.bytes));
        return sent;
    }

    // Sends a request frame. On failure the connection is dropped unless nothing was sent.
    std::int32_t send(std::size_t size, net::Deadline until) {
        const net::IoResult sent = sendFrame(size, until);
        if (sent.status == net::IoStatus::Ok) return status::NoError;
        if (sent.status == net::IoStatus::Timeout && sent.bytes == 0) {
            fail(reason::notSent(peer()));
            return status::Timeout;
        }
        lose(reason::sendFailed(peer()));
        return status::SocketError;
    }

    // Sends a frame whose answer nobody waits for. False when the connection was lost.
    bool sendUnanswered(std::size_t size, net::Deadline until) {
        const net::IoResult sent = sendFrame(size, until);
        if (sent.status == net::IoStatus::Ok || sent.bytes == 0) return true;
        lose(reason::sendFailed(peer()));  // part of a frame went out: the stream is broken
        return false;
    }

    // Makes tx hold at least `size` bytes. Allocates only for a request larger than any before.
    void reserveTx(std::size_t size) {
        if (conn.tx.size() < size) conn.tx.resize(size);
    }

    // Waits for the router frame `command`, dropping router notes and AMS packets (late
    // replies, notifications of a port being closed), and returns what went wrong: nothing when
    // it came in time and `accept` took it. When something did, the caller drops the connection.
    template <typename Accept>
    std::string awaitRouterFrame(std::uint16_t command, net::Deadline until, Accept accept) {
        for (;;) {
            const StreamReader::Peeked arrived = conn.reader.peek(conn.socket, until);
            if (arrived.next != Next::Frame && arrived.next != Next::Oversized) {
                return arrived.next == Next::Timeout
                           ? reason::routerSilent(peer(), conn.answeredBefore)
                           : streamFailure(arrived.next);
            }
            conn.anyFrame = conn.answeredBefore = true;
            auto header = frame::decodeTcpHeader(arrived.head);
            if (header->command == command) {
                const bool ok = arrived.next == Next::Frame && accept(arrived.head);
                conn.reader.consume(arrived.frameSize);
                return ok ? std::string() : "the router's answer gave no port, or was not one";
            }
            if (header->command != frame::tcp::RouterNote &&
                header->command != frame::tcp::AmsPacket) {
                return "the router answered with something else (AMS/TCP command " +
                       std::to_string(header->command) + ")";
            }
            conn.reader.consume(arrived.frameSize);
        }
    }

    // The reader's peek, for a call within a caller's limit in steps of kLimitLookEvery: once the
    // limit is over the wait ends as a time-out between frames, a frame begun staying in the
    // reader for the next one to read whole (the line did nothing wrong).
    StreamReader::Peeked peekWithin(net::Deadline until, const CallLimit* limit) noexcept {
        if (limit == nullptr) return conn.reader.peek(conn.socket, until);
        for (;;) {
            if (limit->over()) return {Next::Timeout, {}, 0};
            const net::Deadline step =
                std::min({until, limit->deadline, net::Clock::now() + kLimitLookEvery});
            const StreamReader::Peeked arrived = conn.reader.peek(conn.socket, step);
            const bool waiting = arrived.next == Next::Timeout || arrived.next == Next::Stalled;
            if (!waiting || step == until) return arrived;
        }
    }

    // What the reader found instead of a frame, for a call that waits for its reply: the code
    // it returns, with the connection dropped unless the time-out merely ended.
    std::int32_t noReply(Next next) {
        switch (next) {
            case Next::Timeout:
                fail(streamFailure(next));
                return status::Timeout;
            case Next::TooLong:
                lose(streamFailure(next), status::InvalidResponse);
                return status::InvalidResponse;
            default:
                lose(streamFailure(next));
                return status::SocketError;
        }
    }

    // Waits for the reply to `expected`, taking on the way the frames that are not it (router
    // notes, notifications, late replies, and direct, replies to another address); when the
    // reply says 0, copies its data into `readInto`.
    std::int32_t awaitReply(const ExpectedReply& expected, const AmsAddr& target,
                            net::Deadline until, std::span<std::uint8_t> readInto,
                            const CallLimit* limit, std::uint32_t* bytesRead) {
        for (;;) {
            const StreamReader::Peeked arrived = peekWithin(until, limit);
            if (arrived.next != Next::Frame && arrived.next != Next::Oversized) {
                return noReply(arrived.next);
            }
            conn.anyFrame = conn.answeredBefore = true;
            if (matchReply(arrived.head, expected.invokeId,
                           settings.direct ? &conn.source : nullptr) == ReplyMatch::Other) {
                if (!takeUnsolicited(arrived, until)) return status::SocketError;
                continue;
            }
            const ReplyVerdict verdict =
                arrived.next == Next::Frame ? checkReply(arrived.head, expected) : tooLongReply();
            if (verdict.status == status::NoError && !readInto.empty()) {
                const std::size_t copied = std::min(readInto.size(), verdict.data.size());
                if (copied != 0) std::memcpy(readInto.data(), verdict.data.data(), copied);
                if (bytesRead != nullptr) *bytesRead = static_cast<std::uint32_t>(copied);
                std::fill(readInto.begin() + static_cast<std::ptrdiff_t>(copied), readInto.end(),
                          std::uint8_t{0});
            }
            conn.reader.consume(arrived.frameSize);
            if (verdict.status == status::InvalidResponse) {
                fail(std::string("a reply that does not fit its request: ") + verdict.problem);
            } else if (verdict.status != status::NoError) {
                fail(reason::refused(peer(), verdict.status, target));
            }
            return verdict.status;
        }
    }

    // One request and its reply, for the request calls: `encode(tx, route)` writes the request
    // frame, and `followUp()` runs on success before any other frame is read. A null address or
    // a closed port sends nothing. Every failure zero-fills the read buffer.
    template <typename Encode, typename FollowUp = NoFollowUp>
    std::int32_t roundTrip(const AmsAddr* target, const Request& request, Encode encode,
                           FollowUp followUp = {}) {
        const auto failWith = [&](std::int32_t code) {
            zeroFill(request.readData, request.readLength);
            return code;
        };
        if (target == nullptr) {
            fail("a request without an address");
            return failWith(status::NoAmsAddress);
        }
        const net::Deadline until = deadline();
        CallScope call(*this, until, request.limit);
        if (!call.holds()) {  // a call of this thread: its reason, recorded without the lock
            reasons.record(limitOver(request.limit)
                               ? reason::endedByCaller(request.limit->cancelled(), false)
                               : reason::waitedBehindAnotherCall(peer()));
            return failWith(status::Timeout);
        }
        if (!isOpen()) return failWith(portNotOpen());

        const frame::AmsRoute route{*target, conn.source, nextInvokeId()};
        const ExpectedReply expected{request.commandId, route.invokeId, request.readLength,
                                     request.upToReadLength};
        reserveTx(request.frameSize);
        conn.reader.reserve(std::max(longestFittingReply(expected), request.receiveRoom));
        const std::size_t size = encode(frame::Buffer(conn.tx), route);
        std::int32_t result = send(size, until);
        if (result != status::NoError) return failWith(result);
        result = awaitReply(expected, *target, until,
                            std::span(static_cast<std::uint8_t*>(request.readData),
                                      request.readData == nullptr ? 0 : request.readLength),
                            request.limit, request.bytesRead);
        if (result == status::Timeout) {
            conn.late.remember(route.invokeId, route.target, request.undoIfLate);
            if (limitOver(request.limit))
                fail(reason::endedByCaller(request.limit->cancelled(), true));
        }
        if (result == status::NoError) followUp();
        takeBuffered(until);
        return result == status::NoError ? succeeded() : failWith(result);
    }

    // Whether the caller's limit, not the client's time-out, ended a call.
    static bool limitOver(const CallLimit* limit) noexcept {
        return limit != nullptr && limit->over();
    }

    // Takes the notifications (and router notes) that came with the reply, in the same receive:
    // the watcher waits for the socket to have bytes, and would not see those in the buffer.
    // Anything else stays for the next reader, as it was received.
    void takeBuffered(net::Deadline until) {
        while (isOpen()) {
            const StreamReader::Peeked buffered = conn.reader.peekBuffered();
            if (buffered.next != Next::Frame) return;
            const bool routerFrame =
                frame::decodeTcpHeader(buffered.head)->command != frame::tcp::AmsPacket;
            if (!routerFrame && !isNotification(buffered.head)) return;
            if (!takeUnsolicited(buffered, until)) return;
        }
    }

    // ---- Frames that answer no call -----------------------------------------------------------

    // A frame that is not the reply a call waits for: a notification is queued, a late success
    // undone, anything else dropped. False when the connection was lost meanwhile.
    bool takeUnsolicited(const StreamReader::Peeked& arrived, net::Deadline until) {
        conn.anyFrame = conn.answeredBefore = true;
        if (arrived.next == Next::Oversized) {
            // A notification longer than the buffer: the buffer grows (up to the limit on any
            // frame) and it is read whole on the next turn. Anything else is skipped.
            if (isNotification(arrived.head)) {
                conn.reader.reserve(arrived.frameSize);
            } else {
                conn.reader.consume(arrived.frameSize);
            }
            return true;
        }
        const auto packet = frame::decodeAmsPacket(arrived.head);
        // Consumed first, the bytes still in place: what is taken from them below may drop the
        // connection, which forgets the reader's state.
        conn.reader.consume(arrived.frameSize);
        if (!packet) return true;
        if (settings.direct && !sameAddress(packet->header.target, conn.source)) return true;
        if (isNotification(packet->header)) {
            delivery.queueSamples(packet->data);
            return true;
        }
        if ((packet->header.stateFlags & frame::flags::Response) == 0) return true;
        return undoLateSuccess(*packet, until);
    }

    // A late reply to a handle or notification request that timed out: when it succeeded, what
    // it made is given back at once, without waiting for the answer, which is dropped as a late
    // reply in turn.
    bool undoLateSuccess(const frame::AmsPacket& reply, net::Deadline until) {
        const std::optional<LateUndo> undo = conn.late.take(reply);
        if (!undo) return true;
        const frame::AmsRoute route{undo->target, conn.source, nextInvokeId()};
        return sendUnanswered(encodeUndo(conn.tx, route, *undo), until);
    }

    // ---- While idle -------------------------------------------------------------------------

    // The idle watcher's reader: takes what has arrived while no call is in flight, without
    // waiting; gives the connection up to a call as soon as one wants it (the call takes what
    // is buffered). True when it stopped at its turns with frames perhaps left in the buffer.
    static bool readWhileIdle(void* context) {
        auto& self = *static_cast<State*>(context);
        std::unique_lock lock(self.conn.mutex, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        struct Reading {
            explicit Reading(bool& flag) : flag_(flag) { flag_ = true; }
            ~Reading() { flag_ = false; }
            Reading(const Reading&) = delete;
            Reading& operator=(const Reading&) = delete;
            bool& flag_;
        } reading(self.conn.readingWhileIdle);
        bool more = true;
        for (int turn = 0; more && turn < kFramesPerIdleTurn; ++turn) {
            more = self.isOpen() && !self.watcher.callWaiting() && self.takeArrived();
        }
        return more;
    }

    // One frame of what has arrived; false when there was none, or the connection ended.
    bool takeArrived() {
        const StreamReader::Peeked arrived = conn.reader.peekArrived(conn.socket);
        switch (arrived.next) {
            case Next::Frame:
            case Next::Oversized:
                return takeUnsolicited(arrived, deadline());
            case Next::Timeout:
            case Next::Stalled:
                return false;
            case Next::Closed:
            case Next::Lost:
                lose("the connection was lost: " + streamFailure(arrived.next));
                return false;
            case Next::TooLong:
                lose("the connection was dropped: " + streamFailure(arrived.next),
                     status::InvalidResponse);
                return false;
        }
        return false;
    }

    // ---- The client's threads ---------------------------------------------------------------

    bool startThreads() {
        if (watcher.start() && delivery.start()) return true;
        fail("the client's threads could not be started");
        stopThreads();
        return false;
    }

    void stopThreads() noexcept {
        watcher.stop();  // first: its reading queues samples for the delivery
        delivery.stop();
    }

    // ---- Opening and closing ------------------------------------------------------------------

    // Through a router, gives the port back; then closes the connection, whatever the router
    // does.
    void closePort() {
        if (!settings.direct) {
            const net::Deadline until = deadline();
            const std::size_t size = frame::encodePortCloseRequest(conn.tx, conn.local.port);
            delivery.clear();  // no sample of this port is delivered from now on
            // The port is given back whatever the router answers: a silent router is no
            // failure of AdsPortClose.
            if (sendFrame(size, until).status == net::IoStatus::Ok) {
                awaitRouterFrame(frame::tcp::PortClose, until, frame::decodePortCloseReply);
            }
        }
        conn.lostBecause = "the port was closed (AdsPortClose)";
        dropConnection();
    }

    // Connects and, through a router, asks for a port, the two within one time-out. Returns
    // the port, or 0 with the reason set.
    std::int32_t openPort() {
        if (isOpen()) closePort();
        const net::Deadline until = deadline();
        net::ConnectError why = net::ConnectError::None;
        conn.socket = net::Socket::connect(settings.host, settings.port, settings.timeout, why,
                                           settings.lookup);
        if (!isOpen()) {
            const std::string text = reason::connectFailed(peer(), why);
            fail(text);
            conn.lostBecause = "AdsPortOpen failed: " + text;
            return 0;
        }
        if (conn.capture != nullptr) {
            conn.captured = conn.capture->startConnection(
                Capture::Side::Client, conn.socket.localAddress(), conn.socket.peerAddress());
        }
        const bool opened = (settings.direct ? openDirect() : askForPort(until)) && startThreads();
        if (!opened) {
            conn.lostBecause = "AdsPortOpen failed: " + reasons.current();
            dropConnection();
            return 0;
        }
        conn.established = true;
        conn.connected = true;
        watcher.startWatching();
        succeeded();
        return conn.local.port;
    }

    bool askForPort(net::Deadline until) {
        const std::size_t size = frame::encodePortConnectRequest(conn.tx, 0);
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
        conn.local = conn.source = assigned;
        return true;
    }

    // Direct: our NetId and port, and the PLC's NetId, given or built from the connection.
    bool openDirect() {
        if (settings.localPort == 0) {  // AdsPortOpen's 0 says that no port opened
            fail("our AMS port must not be 0");
            return false;
        }
        const auto ourIp = conn.socket.localAddress();
        const auto plcIp = conn.socket.peerAddress();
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
        conn.source = {settings.localNetId.value_or(netIdOf(ourIp.value_or(net::Ipv4Address{}))),
                       settings.localPort};
        conn.local = {settings.plcNetId.value_or(netIdOf(plcIp.value_or(net::Ipv4Address{}))),
                      settings.localPort};
        return true;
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
        State::CallScope call(*state_);
        if (state_->isOpen()) state_->closePort();
    } catch (...) {  // a failing mutex, or no memory for a reason text
    }
    state_->stopThreads();
}

std::optional<AmsAddr> TcpRouterClient::sourceAddress() const {
    State::CallScope call(*state_);
    if (!state_->isOpen()) return std::nullopt;
    return state_->conn.source;
}

bool TcpRouterClient::isDirect() const noexcept {
    return state_->settings.direct;
}

void TcpRouterClient::setCapture(Capture* capture) {
    State::CallScope call(*state_);
    state_->conn.capture = capture;
}

std::string TcpRouterClient::lastError() const {
    return state_->reasons.current();
}

std::uint64_t TcpRouterClient::droppedNotifications() const {
    return state_->delivery.dropped();
}

std::uint64_t TcpRouterClient::oversizedNotifications() const {
    return state_->delivery.oversized();
}

std::uint64_t TcpRouterClient::oversizedSamplesOf(std::uint32_t notification) const {
    return state_->delivery.oversizedOf(notification);
}

std::int32_t TcpRouterClient::AdsPortOpen() {
    State::CallScope call(*state_);
    return state_->openPort();
}

std::int32_t TcpRouterClient::AdsPortClose() {
    {
        State::CallScope call(*state_);
        if (!state_->isOpen()) return state_->portNotOpen();
        state_->closePort();
    }
    state_->delivery.waitForSamples();
    return state_->succeeded();
}

std::int32_t TcpRouterClient::AdsGetLocalAddress(AmsAddr* addr) {
    State::CallScope call(*state_);
    if (!state_->isOpen()) return state_->portNotOpen();
    if (addr == nullptr) {
        state_->fail("AdsGetLocalAddress without an address to fill");
        return status::InvalidParameter;
    }
    *addr = state_->conn.local;
    return state_->succeeded();
}

std::int32_t TcpRouterClient::AdsSyncReadReq(const AmsAddr* addr, std::uint32_t indexGroup,
                                             std::uint32_t indexOffset, std::uint32_t length,
                                             void* data) {
    return readWithin(nullptr, addr, indexGroup, indexOffset, length, data);
}

std::int32_t TcpRouterClient::AdsSyncReadReqWithin(const CallLimit& limit, const AmsAddr* addr,
                                                   std::uint32_t indexGroup,
                                                   std::uint32_t indexOffset, std::uint32_t length,
                                                   void* data) {
    return readWithin(&limit, addr, indexGroup, indexOffset, length, data);
}

std::int32_t TcpRouterClient::readWithin(const CallLimit* limit, const AmsAddr* addr,
                                         std::uint32_t indexGroup, std::uint32_t indexOffset,
                                         std::uint32_t length, void* data) {
    if ((data == nullptr && length != 0) || length > kMaxDataLength) {
        return state_->invalidParameter();  // a buffer we cannot trust to hold `length` bytes
    }
    Request request{frame::cmd::Read, length, data,
                    frame::frameSizeForAmsData(frame::kReadRequestDataSize)};
    request.limit = limit;
    return state_->roundTrip(addr, request, [&](frame::Buffer tx, const frame::AmsRoute& route) {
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
    return state_->roundTrip(addr, {frame::cmd::Write, 0, nullptr, size},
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
    return readWriteWithin(nullptr, addr, indexGroup, indexOffset, readLength, readData,
                           writeLength, writeData, nullptr);
}

std::int32_t TcpRouterClient::AdsSyncReadWriteReqWithin(
    const CallLimit& limit, const AmsAddr* addr, std::uint32_t indexGroup,
    std::uint32_t indexOffset, std::uint32_t readLength, void* readData, std::uint32_t writeLength,
    const void* writeData, std::uint32_t* bytesRead) {
    return readWriteWithin(&limit, addr, indexGroup, indexOffset, readLength, readData, writeLength,
                           writeData, bytesRead);
}

std::int32_t TcpRouterClient::readWriteWithin(const CallLimit* limit, const AmsAddr* addr,
                                              std::uint32_t indexGroup, std::uint32_t indexOffset,
                                              std::uint32_t readLength, void* readData,
                                              std::uint32_t writeLength, const void* writeData,
                                              std::uint32_t* bytesRead) {
    if (bytesRead != nullptr) *bytesRead = 0;
    if ((readData == nullptr && readLength != 0) || (writeData == nullptr && writeLength != 0) ||
        readLength > kMaxDataLength || writeLength > kMaxDataLength) {
        return state_->invalidParameter();  // a buffer we cannot trust to hold `readLength` bytes
    }
    const std::size_t size =
        frame::frameSizeForAmsData(frame::kReadWriteRequestDataSize + writeLength);
    Request request{frame::cmd::ReadWrite, readLength, readData, size};
    request.limit = limit;
    request.bytesRead = bytesRead;
    if (indexGroup == ADSIGRP_SYM_HNDBYNAME) request.undoIfLate = LateSuccess::Handle;
    // The PLC describes a symbol in as many bytes as its entry takes; the caller asks for room.
    if (indexGroup == ADSIGRP_SYM_INFOBYNAMEEX) request.upToReadLength = true;
    return state_->roundTrip(addr, request, [&](frame::Buffer tx, const frame::AmsRoute& route) {
        return frame::encodeReadWriteRequest(
            tx, route, {indexGroup, indexOffset, readLength, bytesOf(writeData, writeLength)});
    });
}

std::int32_t TcpRouterClient::AdsSyncReadStateReq(const AmsAddr* addr, std::uint16_t* adsState,
                                                  std::uint16_t* deviceState) {
    if (adsState == nullptr || deviceState == nullptr) {
        return state_->invalidParameter("AdsSyncReadStateReq without the states to fill");
    }
    std::array<std::uint8_t, frame::kReadStateResponseDataSize - 4> states{};
    const std::int32_t result =
        state_->roundTrip(addr,
                          {frame::cmd::ReadState, static_cast<std::uint32_t>(states.size()),
                           states.data(), frame::frameSizeForAmsData(0)},
                          [](frame::Buffer tx, const frame::AmsRoute& route) {
                              return frame::encodeReadStateRequest(tx, route);
                          });
    *adsState = byteorder::get16(states, 0);
    *deviceState = byteorder::get16(states, 2);
    return result;
}

std::int32_t TcpRouterClient::AdsSyncReadDeviceInfoReq(const AmsAddr* addr, DeviceInfo* info) {
    if (info == nullptr) {
        return state_->invalidParameter("AdsSyncReadDeviceInfoReq without the info to fill");
    }
    std::array<std::uint8_t, frame::kDeviceInfoResponseDataSize - 4> fields{};
    const std::int32_t result =
        state_->roundTrip(addr,
                          {frame::cmd::ReadDeviceInfo, static_cast<std::uint32_t>(fields.size()),
                           fields.data(), frame::frameSizeForAmsData(0)},
                          [](frame::Buffer tx, const frame::AmsRoute& route) {
                              return frame::encodeReadDeviceInfoRequest(tx, route);
                          });
    *info = DeviceInfo{};
    info->major = fields[0];
    info->minor = fields[1];
    info->build = byteorder::get16(fields, 2);
    // The name as sent, up to its first NUL: 16 characters at most.
    for (std::size_t i = 0; i < sizeof info->name - 1 && fields[4 + i] != 0; ++i) {
        info->name[i] = static_cast<char>(fields[4 + i]);
    }
    return result;
}

std::int32_t TcpRouterClient::AdsSyncAddDeviceNotificationReq(
    const AmsAddr* addr, std::uint32_t indexGroup, std::uint32_t indexOffset,
    const NotificationSettings& settings, NotificationSink sink, std::uint32_t* handle) {
    if (handle != nullptr) *handle = 0;
    const auto maxDelay = hundredNanoseconds(settings.maxDelay);
    const auto cycleTime = hundredNanoseconds(settings.cycleTime);
    if (handle == nullptr || sink.function == nullptr || settings.length > kMaxDataLength ||
        !maxDelay || !cycleTime) {
        return state_->invalidParameter(
            "a notification without a sink or a handle to fill, longer than 1 MiB, or with a "
            "time below 0 or above 2^32 - 1 units of 100 ns");
    }
    std::array<std::uint8_t, 4> handleBytes{};
    Request request{frame::cmd::AddDeviceNotification,
                    static_cast<std::uint32_t>(handleBytes.size()),
                    handleBytes.data(),
                    frame::frameSizeForAmsData(frame::kAddNotificationRequestDataSize),
                    LateSuccess::Notification,
                    frame::frameSizeForAmsData(kOneSampleStreamSize + settings.length)};
    const frame::AddNotificationRequest add{
        indexGroup, indexOffset, settings.length, static_cast<std::uint32_t>(settings.mode),
        *maxDelay,  *cycleTime};
    return state_->roundTrip(
        addr, request,
        [&](frame::Buffer tx, const frame::AmsRoute& route) {
            return frame::encodeAddNotificationRequest(tx, route, add);
        },
        [&] {
            // Registered before any other frame is read: the first sample may follow the reply.
            *handle = byteorder::get32(handleBytes, 0);
            state_->delivery.add(*handle, sink, settings.length);
        });
}

std::int32_t TcpRouterClient::AdsSyncDelDeviceNotificationReq(const AmsAddr* addr,
                                                              std::uint32_t handle) {
    std::int32_t result = status::NoError;
    // No sample of it is queued from now on.
    const bool wasRegistered = state_->delivery.remove(handle);
    if (wasRegistered) {
        result = state_->roundTrip(
            addr,
            {frame::cmd::DeleteDeviceNotification, 0, nullptr,
             frame::frameSizeForAmsData(frame::kDeleteNotificationRequestDataSize)},
            [&](frame::Buffer tx, const frame::AmsRoute& route) {
                return frame::encodeDeleteNotificationRequest(tx, route, handle);
            });
    } else {
        State::CallScope call(*state_);
        // Nothing is sent for a handle this connection does not know: after a loss, or on a
        // new connection whose server may have given the same number to another notification.
        result = !state_->isOpen()
                     ? state_->portNotOpen()
                     : state_->invalidParameter(
                           "not a notification handle of this connection (deleted already, or "
                           "ended with an earlier connection)");
    }
    state_->delivery.waitForSinkOf(handle);
    return result;
}

// The state and the listeners are no calls on the connection: they leave the thread's reason.
std::int32_t TcpRouterClient::AdsGetConnectionState(bool* connected) {
    if (connected == nullptr) return status::InvalidParameter;
    *connected = state_->conn.connected.load();
    return status::NoError;
}

std::int32_t TcpRouterClient::AdsAddConnectionListener(ConnectionSink sink) {
    if (sink.function == nullptr) return status::InvalidParameter;
    state_->delivery.addListener(sink);
    return status::NoError;
}

std::int32_t TcpRouterClient::AdsRemoveConnectionListener(ConnectionSink sink) {
    return state_->delivery.removeListener(sink) ? status::NoError : status::InvalidParameter;
}

}  // namespace tarsen::ads
