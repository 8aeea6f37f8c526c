// ADS over TCP to a router: one connection carries one AMS port. The codes this client returns
// itself, and when, are listed in ads/TcpRouterClient.h.
//
// Threads. A call reads the connection itself while it waits for its reply, as a blocking
// request/response would: no hand-off between threads lies on the path of a request. A frame it
// meets that is not its reply is taken on the way: a notification is queued, a late handle is
// given back. Between calls a watching thread reads the connection, so that notifications and
// the end of the connection are noticed while the client is idle; it waits for readability
// without holding anything, takes the read side only when no call wants it, and reads only what
// has arrived. A third thread delivers the queued samples and the news of a lost connection to
// the sinks, with no lock held, so that a slow sink never delays a reply and a sink may call the
// client.
//
// Locks, always taken in this order: `mutex` (one call, or the watcher's reading, at a time),
// then `watchMutex` (the watcher's state) or `deliveryMutex` (the queue and the delivering
// thread's state), and `listenersMutex` alone. No sink runs under any of them.
#include "ads/TcpRouterClient.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ads/Capture.h"
#include "ads/detail/ByteOrder.h"
#include "ads/detail/Frame.h"
#include "ads/detail/NotificationQueue.h"
#include "ads/detail/Reasons.h"
#include "ads/detail/ReplyCheck.h"
#include "ads/detail/Socket.h"
#include "ads/detail/StreamReader.h"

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

// Timed-out handle and notification requests whose late success is undone; the oldest record
// gives way to a new one.
constexpr std::size_t kLateRecords = 16;

// The watcher leaves the connection to the calls while they come, and reads it again once none
// has started for this long: so that a run of requests pays nothing for it.
constexpr auto kQuietBeforeWatching = std::chrono::milliseconds(2);
// How long one wait for readability lasts; the watcher is woken sooner whenever it must be.
constexpr auto kWatchTick = std::chrono::seconds(1);
// Frames the watcher takes before it looks again whether a call wants the connection.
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

// What the server's success would leave behind if its reply came after the call gave up: a
// symbol handle (handle by name), or a device notification.
enum class LateSuccess { Nothing, Handle, Notification };

struct LateRequest {
    std::uint32_t invokeId = 0;
    AmsAddr target{};
    LateSuccess undo = LateSuccess::Nothing;
};

// A request as the calls give it: what it expects back, where the data read goes, how large its
// frame is, and what to undo when its success comes too late.
struct Request {
    std::uint16_t commandId;
    std::uint32_t readLength;  // bytes copied to readData on success
    void* readData;            // zero-filled on failure
    std::size_t frameSize;
    LateSuccess undoIfLate = LateSuccess::Nothing;
    std::size_t receiveRoom = 0;  // receive buffer to have beyond the reply (a notification's)
    bool upToReadLength = false;  // a shorter answer is whole: the rest of readData is zeroed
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

}  // namespace

struct TcpRouterClient::State {
    explicit State(Settings settings_)
        : settings(std::move(settings_)),
          tx(kInitialBufferSize),
          reader(kInitialBufferSize, kMaxPayloadLength),
          queue(kQueueBytes, kQueueSamples),
          listeners(std::make_shared<const std::vector<ConnectionSink>>()) {
        reader.captureInto(&captured);
    }

    const Settings settings;

    // ---- The connection, under `mutex` ------------------------------------------------------

    std::mutex mutex;  // one request and its reply at a time, or the watcher's reading
    net::Socket socket;
    Capture* capture = nullptr;    // where the next connection is captured, if anywhere
    Capture::Connection captured;  // this connection's stream in it: what is sent and received
    // Valid while the socket is. `local`: what AdsGetLocalAddress gives; `source`: the source
    // of every request (the same through a router).
    AmsAddr local{};
    AmsAddr source{};
    bool anyFrame = false;     // whether the peer has sent anything on this connection
    bool established = false;  // whether AdsPortOpen succeeded on it: its loss is news
    std::string lostBecause = "AdsPortOpen was not called";  // why no connection is held
    std::uint32_t lastInvokeId = 0;
    std::vector<std::uint8_t> tx;
    StreamReader reader;
    std::array<LateRequest, kLateRecords> lateRequests{};
    std::size_t nextLateRecord = 0;

    std::atomic<bool> connected{false};  // read without the lock by AdsGetConnectionState
    // Calls that began, and calls that want or hold `mutex` now: the watcher keeps off the
    // connection while they come.
    std::atomic<std::uint64_t> callsStarted{0};
    std::atomic<int> callsActive{0};

    mutable std::mutex reasonMutex;  // lastError() may be asked while a call runs
    std::string lastFailure;

    // ---- The watcher, under `watchMutex` ----------------------------------------------------

    std::mutex watchMutex;
    std::condition_variable watchChanged;
    bool watchOpen = false;       // whether the socket may be watched
    bool watcherPolling = false;  // whether the watcher waits on the socket now
    bool stopping = false;
    net::Wakeup wakeup;

    // ---- Delivery, under `deliveryMutex` ----------------------------------------------------

    enum class Busy { Nothing, Sample, Loss };

    std::mutex deliveryMutex;
    std::condition_variable deliveryWork;  // something to deliver, or stop
    std::condition_variable deliveryDone;  // a sink returned
    NotificationQueue queue;
    int lossesToTell = 0;
    std::int32_t lossStatus = status::SocketError;
    Busy busy = Busy::Nothing;
    std::uint32_t busyHandle = 0;
    bool deliveryStopping = false;
    std::thread::id deliveryThreadId;

    // Replaced whole under the lock; a loss is told from a snapshot, without it.
    std::mutex listenersMutex;
    std::shared_ptr<const std::vector<ConnectionSink>> listeners;

    std::thread watcher;
    std::thread deliverer;

    // ---- A call ------------------------------------------------------------------------------

    // Holds `mutex` for a call, and tells the watcher that calls are coming.
    class CallScope {
      public:
        explicit CallScope(State& state) : state_(state) {
            state.callsStarted.fetch_add(1, std::memory_order_relaxed);
            state.callsActive.fetch_add(1);
            lock_ = std::unique_lock(state.mutex);
        }
        ~CallScope() {
            lock_.unlock();
            state_.callsActive.fetch_sub(1);
        }
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

      private:
        State& state_;
        std::unique_lock<std::mutex> lock_;
    };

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

    // Drops the connection for `why`, which later calls give as the reason of their 1864; the
    // connection listeners hear of it with `code` when the port had been opened on it.
    void lose(const std::string& why, std::int32_t code = status::SocketError) {
        fail(why);
        lostBecause = why;
        const bool wasEstablished = established;
        dropConnection();
        if (wasEstablished) tellLoss(code);
    }

    // ---- The connection ---------------------------------------------------------------------

    bool isOpen() const noexcept { return socket.valid(); }

    net::Deadline deadline() const noexcept { return net::Clock::now() + settings.timeout; }

    std::uint32_t nextInvokeId() noexcept {
        if (++lastInvokeId == 0) ++lastInvokeId;
        return lastInvokeId;
    }

    // Ends the connection and what belonged to it: the notifications and the late records.
    void dropConnection() noexcept {
        stopWatching();
        socket.close();
        captured.end();
        local = source = AmsAddr{};
        anyFrame = false;
        established = false;
        connected = false;
        reader.reset();
        lateRequests = {};
        std::lock_guard lock(deliveryMutex);
        queue.clear();
    }

    // Hands the first `size` bytes of tx to the socket: every send of the client goes here.
    net::IoResult transmit(std::size_t size, net::Deadline until) noexcept {
        const net::IoResult sent = socket.sendAll(Bytes(tx).first(size), until);
        captured.sent(Bytes(tx).first(sent.bytes));
        return sent;
    }

    // Sends one frame from tx. On failure the connection is dropped unless nothing was sent.
    std::int32_t send(std::size_t size, net::Deadline until) {
        auto sent = transmit(size, until);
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
    // replies, notifications of a port being closed), and returns what went wrong: nothing when
    // it came in time and `accept` took it. When something did, the caller drops the connection.
    template <typename Accept>
    std::string awaitRouterFrame(std::uint16_t command, net::Deadline until, Accept accept) {
        for (;;) {
            const StreamReader::Peeked arrived = reader.peek(socket, until);
            if (arrived.next != Next::Frame && arrived.next != Next::Oversized) {
                return arrived.next == Next::Timeout ? reason::routerSilent(peer())
                                                     : streamFailure(arrived.next);
            }
            anyFrame = true;
            auto header = frame::decodeTcpHeader(arrived.head);
            if (header->command == command) {
                const bool ok = arrived.next == Next::Frame && accept(arrived.head);
                reader.consume(arrived.frameSize);
                return ok ? std::string() : "the router's answer gave no port, or was not one";
            }
            if (header->command != frame::tcp::RouterNote &&
                header->command != frame::tcp::AmsPacket) {
                return "the router answered with something else (AMS/TCP command " +
                       std::to_string(header->command) + ")";
            }
            reader.consume(arrived.frameSize);
        }
    }

    // Waits for the reply to `expected`, taking on the way the frames that are not it (router
    // notes, notifications, late replies, and direct, replies to another address); when the
    // reply says 0, copies its data into `readInto`.
    std::int32_t awaitReply(const ExpectedReply& expected, const AmsAddr& target,
                            net::Deadline until, std::span<std::uint8_t> readInto) {
        for (;;) {
            const StreamReader::Peeked arrived = reader.peek(socket, until);
            switch (arrived.next) {
                case Next::Timeout:
                    fail(streamFailure(arrived.next));
                    return status::Timeout;
                case Next::Stalled:
                case Next::Closed:
                case Next::Lost:
                    lose(streamFailure(arrived.next));
                    return status::SocketError;
                case Next::TooLong:
                    lose(streamFailure(arrived.next), status::InvalidResponse);
                    return status::InvalidResponse;
                case Next::Frame:
                case Next::Oversized:
                    break;
            }
            anyFrame = true;
            if (matchReply(arrived.head, expected.invokeId, settings.direct ? &source : nullptr) ==
                ReplyMatch::Other) {
                if (!takeUnsolicited(arrived, until)) return status::SocketError;
                continue;
            }
            const ReplyVerdict verdict =
                arrived.next == Next::Frame ? checkReply(arrived.head, expected) : tooLongReply();
            if (verdict.status == status::NoError && !readInto.empty()) {
                const std::size_t copied = std::min(readInto.size(), verdict.data.size());
                if (copied != 0) std::memcpy(readInto.data(), verdict.data.data(), copied);
                std::fill(readInto.begin() + static_cast<std::ptrdiff_t>(copied), readInto.end(),
                          std::uint8_t{0});
            }
            reader.consume(arrived.frameSize);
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
        CallScope call(*this);
        if (!isOpen()) return failWith(portNotOpen());

        const net::Deadline until = deadline();
        const frame::AmsRoute route{*target, source, nextInvokeId()};
        const ExpectedReply expected{request.commandId, route.invokeId, request.readLength,
                                     request.upToReadLength};
        reserveTx(request.frameSize);
        reader.reserve(std::max(longestFittingReply(expected), request.receiveRoom));
        const std::size_t size = encode(frame::Buffer(tx), route);
        std::int32_t result = send(size, until);
        if (result != status::NoError) return failWith(result);
        result = awaitReply(expected, *target, until,
                            std::span(static_cast<std::uint8_t*>(request.readData),
                                      request.readData == nullptr ? 0 : request.readLength));
        if (result == status::Timeout) rememberLate(route, request.undoIfLate);
        if (result == status::NoError) followUp();
        takeBuffered(until);
        return result == status::NoError ? result : failWith(result);
    }

    // Takes the notifications (and router notes) that came with the reply, in the same receive:
    // the watcher waits for the socket to have bytes, and would not see those in the buffer.
    // Anything else stays for the next reader, as it was received.
    void takeBuffered(net::Deadline until) {
        while (isOpen()) {
            const StreamReader::Peeked buffered = reader.peekBuffered();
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
        anyFrame = true;
        if (arrived.next == Next::Oversized) {
            // A notification longer than the buffer: the buffer grows (up to the limit on any
            // frame) and it is read whole on the next turn. Anything else is skipped.
            if (isNotification(arrived.head)) {
                reader.reserve(arrived.frameSize);
            } else {
                reader.consume(arrived.frameSize);
            }
            return true;
        }
        const auto packet = frame::decodeAmsPacket(arrived.head);
        // Consumed first, the bytes still in place: what is taken from them below may drop the
        // connection, which forgets the reader's state.
        reader.consume(arrived.frameSize);
        if (!packet) return true;
        if (settings.direct && !sameAddress(packet->header.target, source)) return true;
        if (isNotification(packet->header)) {
            queueSamples(packet->data);
            return true;
        }
        if ((packet->header.stateFlags & frame::flags::Response) == 0) return true;
        return undoLateSuccess(*packet, until);
    }

    void queueSamples(Bytes stream) {
        bool queued = false;
        {
            std::lock_guard lock(deliveryMutex);
            frame::forEachNotificationSample(
                stream, [&](std::uint64_t filetime, const frame::NotificationSample& sample) {
                    queued = queue.push(sample.handle, filetime, sample.data) || queued;
                });
        }
        if (queued) deliveryWork.notify_one();
    }

    // ---- Late successes -----------------------------------------------------------------------

    void rememberLate(const frame::AmsRoute& route, LateSuccess undo) noexcept {
        if (undo == LateSuccess::Nothing) return;
        lateRequests[nextLateRecord] = {route.invokeId, route.target, undo};
        nextLateRecord = (nextLateRecord + 1) % lateRequests.size();
    }

    // A late reply to a handle or notification request that timed out: when it succeeded, what
    // it made is given back at once (release handle, delete notification), without waiting for
    // the answer, which is dropped as a late reply in turn.
    bool undoLateSuccess(const frame::AmsPacket& reply, net::Deadline until) {
        const frame::AmsHeader& header = reply.header;
        for (LateRequest& late : lateRequests) {
            if (late.undo == LateSuccess::Nothing || late.invokeId != header.invokeId ||
                !sameAddress(late.target, header.source)) {
                continue;
            }
            const LateRequest record = std::exchange(late, LateRequest{});
            if (header.errorCode != 0) return true;
            const frame::AmsRoute route{record.target, source, nextInvokeId()};
            std::size_t size = 0;
            if (record.undo == LateSuccess::Handle && header.commandId == frame::cmd::ReadWrite) {
                const auto made = frame::decodeReadWriteResponse(reply.data);
                if (made && made->result == 0 && made->data.size() == 4) {
                    size = frame::encodeWriteRequest(tx, route,
                                                     {ADSIGRP_SYM_RELEASEHND, 0, made->data});
                }
            } else if (record.undo == LateSuccess::Notification &&
                       header.commandId == frame::cmd::AddDeviceNotification) {
                const auto made = frame::decodeAddNotificationResponse(reply.data);
                if (made && made->result == 0 && made->handle != 0) {
                    size = frame::encodeDeleteNotificationRequest(tx, route, made->handle);
                }
            }
            return size == 0 || sendUnanswered(size, until);
        }
        return true;
    }

    // Sends a frame from tx whose answer nobody waits for. False when the connection was lost.
    bool sendUnanswered(std::size_t size, net::Deadline until) {
        const auto sent = transmit(size, until);
        if (sent.status == net::IoStatus::Ok || sent.bytes == 0) return true;
        lose(reason::sendFailed(peer()));  // part of a frame went out: the stream is broken
        return false;
    }

    // ---- The watcher --------------------------------------------------------------------------

    void startWatching() {
        {
            std::lock_guard lock(watchMutex);
            watchOpen = true;
        }
        watchChanged.notify_all();
    }

    // Takes the socket from the watcher before it is closed or replaced: wakes it and waits
    // until it no longer waits on it.
    void stopWatching() noexcept {
        std::unique_lock lock(watchMutex);
        watchOpen = false;
        if (watcherPolling) wakeup.signal();
        watchChanged.wait(lock, [&] { return !watcherPolling; });
    }

    void watch() {
        std::uint64_t callsSeen = callsStarted.load();
        std::unique_lock lock(watchMutex);
        while (!stopping) {
            if (!watchOpen) {
                watchChanged.wait(lock);
                continue;
            }
            const std::uint64_t started = callsStarted.load();
            if (started != callsSeen || callsActive.load() != 0) {
                callsSeen = started;  // calls read the connection themselves
                watchChanged.wait_for(lock, kQuietBeforeWatching);
                continue;
            }
            watcherPolling = true;
            lock.unlock();
            const net::Readiness ready =
                socket.waitReadable(net::Clock::now() + kWatchTick, &wakeup);
            lock.lock();
            watcherPolling = false;
            watchChanged.notify_all();
            if (ready == net::Readiness::Error) watchChanged.wait_for(lock, kQuietBeforeWatching);
            if (ready != net::Readiness::Readable || stopping || !watchOpen) continue;
            lock.unlock();
            while (readWhileIdle()) {
            }
            lock.lock();
        }
    }

    // Takes what has arrived while no call is in flight, without waiting; gives the connection
    // up to a call as soon as one wants it (the call takes what is buffered). True when it
    // stopped at its turns with frames perhaps left in the buffer, where no wait would see them.
    bool readWhileIdle() {
        std::unique_lock lock(mutex, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        for (int turn = 0; turn < kFramesPerIdleTurn; ++turn) {
            if (!isOpen() || callsActive.load() != 0) return false;
            const StreamReader::Peeked arrived = reader.peekArrived(socket);
            switch (arrived.next) {
                case Next::Frame:
                case Next::Oversized:
                    if (!takeUnsolicited(arrived, deadline())) return false;
                    break;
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
        }
        return true;
    }

    // ---- Delivery -----------------------------------------------------------------------------

    void tellLoss(std::int32_t code) {
        {
            std::lock_guard lock(deliveryMutex);
            ++lossesToTell;
            lossStatus = code;
        }
        deliveryWork.notify_one();
    }

    void deliver() {
        std::unique_lock lock(deliveryMutex);
        for (;;) {
            deliveryWork.wait(
                lock, [&] { return deliveryStopping || lossesToTell > 0 || queue.hasWork(); });
            if (deliveryStopping) return;
            if (const auto item = queue.next()) {
                busy = Busy::Sample;
                busyHandle = item->notification.handle;
                lock.unlock();
                try {
                    item->sink.function(item->sink.context, item->notification);
                } catch (...) {  // a sink that throws loses its sample, not the thread
                }
                lock.lock();
                queue.pop();
            } else if (lossesToTell > 0) {
                --lossesToTell;
                const std::int32_t code = lossStatus;
                busy = Busy::Loss;
                lock.unlock();
                std::shared_ptr<const std::vector<ConnectionSink>> snapshot;
                {
                    std::lock_guard listening(listenersMutex);
                    snapshot = listeners;
                }
                for (const ConnectionSink& sink : *snapshot) {
                    try {
                        sink.function(sink.context, code);
                    } catch (...) {
                    }
                }
                lock.lock();
            } else {
                continue;
            }
            busy = Busy::Nothing;
            deliveryDone.notify_all();
        }
    }

    // Waits while the delivering thread runs a sink that `running` names, unless it is the
    // calling thread (a sink that calls the client).
    template <typename Running>
    void waitForSinks(Running running) {
        std::unique_lock lock(deliveryMutex);
        if (std::this_thread::get_id() == deliveryThreadId) return;
        deliveryDone.wait(lock, [&] { return !running(); });
    }

    bool startThreads() {
        if (watcher.joinable()) return true;
        stopping = deliveryStopping = false;
        try {
            watcher = std::thread([this] { watch(); });
            deliverer = std::thread([this] { deliver(); });
        } catch (const std::system_error&) {
            fail("the client's threads could not be started");
            stopThreads();
            return false;
        }
        std::lock_guard lock(deliveryMutex);
        deliveryThreadId = deliverer.get_id();
        return true;
    }

    void stopThreads() noexcept {
        {
            std::lock_guard lock(watchMutex);
            stopping = true;
        }
        wakeup.signal();
        watchChanged.notify_all();
        {
            std::lock_guard lock(deliveryMutex);
            deliveryStopping = true;
        }
        deliveryWork.notify_all();
        if (watcher.joinable()) watcher.join();
        if (deliverer.joinable()) deliverer.join();
    }

    // ---- Opening and closing ------------------------------------------------------------------

    // Through a router, gives the port back; then closes the connection, whatever the router
    // does.
    void closePort() {
        if (!settings.direct) {
            const net::Deadline until = deadline();
            const std::size_t size = frame::encodePortCloseRequest(tx, local.port);
            {
                // No sample of this port is delivered from now on.
                std::lock_guard lock(deliveryMutex);
                queue.clear();
            }
            // The port is given back whatever the router answers: a silent router is no
            // failure of AdsPortClose, and leaves the reason of the last failure as it was.
            if (transmit(size, until).status == net::IoStatus::Ok) {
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
        if (capture != nullptr) {
            captured = capture->startConnection(Capture::Side::Client, socket.localAddress(),
                                                socket.peerAddress());
        }
        const bool opened = (settings.direct ? openDirect() : askForPort(until)) && startThreads();
        if (!opened) {
            lostBecause = "AdsPortOpen failed: " + lastReason();
            dropConnection();
            return 0;
        }
        established = true;
        connected = true;
        startWatching();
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
        fail(reason::notConnected(peer(), lostBecause));
        return status::PortNotOpen;
    }

    std::int32_t invalidParameter(
        const char* what = "a null buffer with a length, or a length above 1 MiB") {
        fail(what);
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
        State::CallScope call(*state_);
        if (state_->isOpen()) state_->closePort();
    } catch (...) {  // a failing mutex, or no memory for a reason text
    }
    state_->stopThreads();
}

std::optional<AmsAddr> TcpRouterClient::sourceAddress() const {
    State::CallScope call(*state_);
    if (!state_->isOpen()) return std::nullopt;
    return state_->source;
}

bool TcpRouterClient::isDirect() const noexcept {
    return state_->settings.direct;
}

void TcpRouterClient::setCapture(Capture* capture) {
    State::CallScope call(*state_);
    state_->capture = capture;
}

std::string TcpRouterClient::lastError() const {
    return state_->lastReason();
}

std::uint64_t TcpRouterClient::droppedNotifications() const {
    std::lock_guard lock(state_->deliveryMutex);
    return state_->queue.dropped();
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
    state_->waitForSinks([&] { return state_->busy == State::Busy::Sample; });
    return status::NoError;
}

std::int32_t TcpRouterClient::AdsGetLocalAddress(AmsAddr* addr) {
    State::CallScope call(*state_);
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
    return state_->roundTrip(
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
    if ((readData == nullptr && readLength != 0) || (writeData == nullptr && writeLength != 0) ||
        readLength > kMaxDataLength || writeLength > kMaxDataLength) {
        return state_->invalidParameter();  // a buffer we cannot trust to hold `readLength` bytes
    }
    const std::size_t size =
        frame::frameSizeForAmsData(frame::kReadWriteRequestDataSize + writeLength);
    Request request{frame::cmd::ReadWrite, readLength, readData, size};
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
            std::lock_guard lock(state_->deliveryMutex);
            state_->queue.add(*handle, sink, settings.length);
        });
}

std::int32_t TcpRouterClient::AdsSyncDelDeviceNotificationReq(const AmsAddr* addr,
                                                              std::uint32_t handle) {
    std::int32_t result = status::NoError;
    bool wasRegistered = false;
    {
        std::lock_guard lock(state_->deliveryMutex);
        wasRegistered = state_->queue.remove(handle);  // no sample of it is queued from now on
    }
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
    state_->waitForSinks(
        [&] { return state_->busy == State::Busy::Sample && state_->busyHandle == handle; });
    return result;
}

std::int32_t TcpRouterClient::AdsGetConnectionState(bool* connected) {
    if (connected == nullptr) {
        return state_->invalidParameter("AdsGetConnectionState without a flag to fill");
    }
    *connected = state_->connected.load();
    return status::NoError;
}

std::int32_t TcpRouterClient::AdsAddConnectionListener(ConnectionSink sink) {
    if (sink.function == nullptr) return state_->invalidParameter("a listener without a function");
    std::lock_guard lock(state_->listenersMutex);
    const auto& current = *state_->listeners;
    if (std::find(current.begin(), current.end(), sink) != current.end()) return status::NoError;
    auto next = std::make_shared<std::vector<ConnectionSink>>(current);
    next->push_back(sink);
    state_->listeners = std::move(next);
    return status::NoError;
}

std::int32_t TcpRouterClient::AdsRemoveConnectionListener(ConnectionSink sink) {
    {
        std::lock_guard lock(state_->listenersMutex);
        const auto& current = *state_->listeners;
        if (std::find(current.begin(), current.end(), sink) == current.end()) {
            return state_->invalidParameter("a listener that was not added");
        }
        auto next = std::make_shared<std::vector<ConnectionSink>>();
        std::copy_if(current.begin(), current.end(), std::back_inserter(*next),
                     [&](const ConnectionSink& s) { return !(s == sink); });
        state_->listeners = std::move(next);
    }
    // Once this returns the sink is not called, also not from a snapshot taken before.
    state_->waitForSinks([&] { return state_->busy == State::Busy::Loss; });
    return status::NoError;
}

}  // namespace tarsen::ads
