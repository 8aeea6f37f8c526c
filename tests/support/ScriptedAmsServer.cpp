/*
 * Plays the router's side of AMS/TCP over a real loopback socket. One thread accepts connections
 * and either serves them itself or starts a thread for each. Received bytes are cut into frames,
 * and each frame is recorded and then handed to the test's handler, which answers through the Peer
 * it is given. One mutex guards the handlers, the records and the counters; handlers are copied
 * out under it and run without it, so they may call back into the server's getters. The free
 * functions at the end only build frames, for a test to send when it likes.
 */
#include "tests/support/ScriptedAmsServer.h"

#include <algorithm>
#include <stdexcept>

namespace tarsen::test {

namespace frame = ads::frame;
namespace net = ads::net;
using namespace std::chrono_literals;

namespace {
// A frame that measures longer than this 4 MiB limit ends its connection instead of being
// buffered.
constexpr std::uint32_t kMaxPayload = 1U << 22;
// Not a real limit: an accept that comes back without a socket is simply tried again, and stop()
// ends the wait by shutting the listener.
constexpr auto kForever = std::chrono::hours(1);
}  // namespace

void ScriptedAmsServer::Peer::send(std::span<const std::uint8_t> bytes) {
    if (!closed_) socket_.sendAll(bytes, net::Clock::now() + 5s);
}

// The batch holds whole frames until it reaches 64 KiB: a frame of 100 bytes goes in 656 times,
// 65,600 bytes. `frame` must not be empty, or the batch would never grow.
std::size_t ScriptedAmsServer::Peer::flood(std::span<const std::uint8_t> frame,
                                           std::chrono::milliseconds duration) {
    // Many frames a send, so that the router sends as fast as loopback carries them.
    ByteVector batch;
    while (batch.size() < 64 * 1024) batch.insert(batch.end(), frame.begin(), frame.end());
    const auto end = net::Clock::now() + duration;
    std::size_t sent = 0;
    while (!closed_ && net::Clock::now() < end) {
        // The nearer of the two deadlines counts, so the last send does not outlast `duration`. A
        // timeout alone does not end the loop, and the bytes it did send are still counted.
        const auto result = socket_.sendAll(batch, std::min(end, net::Clock::now() + 5s));
        sent += result.bytes;
        if (result.status == net::IoStatus::Closed || result.status == net::IoStatus::Error) {
            closed_ = true;  // the client has gone, or the router stops
        }
    }
    return sent;
}

void ScriptedAmsServer::Peer::reply(const frame::AmsPacket& request, std::uint32_t result,
                                    std::span<const std::uint8_t> data) {
    // Room for the longest of the three replies: a result and a length, four bytes each, ahead of
    // the data. A Write reply is shorter and ignores `data`, so only the encoded size is sent.
    ByteVector out(frame::frameSizeForAmsData(8 + data.size()));
    const auto route = frame::replyRoute(request.header);
    std::size_t size = 0;
    switch (request.header.commandId) {
        case frame::cmd::Read:
            size = frame::encodeReadResponse(out, route, result, data);
            break;
        case frame::cmd::ReadWrite:
            size = frame::encodeReadWriteResponse(out, route, result, data);
            break;
        case frame::cmd::Write:
            size = frame::encodeWriteResponse(out, route, result);
            break;
        default:
            // Handlers run on the server's threads, where nothing catches this, so it ends the
            // test process. Other commands are answered with errorReply or the frame builders
            // below.
            throw std::logic_error("no reply of this kind");
    }
    send(std::span(out).first(size));
}

void ScriptedAmsServer::Peer::errorReply(const frame::AmsPacket& request, std::uint32_t amsError) {
    ByteVector out(frame::frameSizeForAmsData(0));
    send(std::span(out).first(frame::encodeErrorReply(out, frame::replyRoute(request.header),
                                                      request.header.commandId, amsError)));
}

// Connection 0 is given port 30000, connection 2 port 30002. A frame that is neither a connect nor
// a close gets no answer.
void ScriptedAmsServer::answerRouterCommand(Peer& peer, std::span<const std::uint8_t> bytes) {
    ByteVector out(64);
    if (frame::decodePortConnectRequest(bytes)) {
        const ads::AmsAddr assigned{kNetId,
                                    static_cast<std::uint16_t>(kFirstPort + peer.connection())};
        peer.send(std::span(out).first(frame::encodePortConnectReply(out, assigned)));
    } else if (frame::decodePortCloseRequest(bytes)) {
        peer.send(std::span(out).first(frame::encodePortCloseReply(out)));
    }
}

// Port 0 lets the system choose a free port, which port() then reports. The thread starts in the
// body, once every member it uses is built. Clients can connect from then on, so handlers belong
// in place before the first one does.
ScriptedAmsServer::ScriptedAmsServer(Serving serving, std::chrono::milliseconds tick)
    : serving_(serving), tick_(tick), listener_(net::Listener::listen("127.0.0.1", 0)) {
    if (!listener_) throw std::runtime_error("cannot listen on loopback");
    if (serving_ == Serving::EachAtOnce)
        thread_ = std::thread([this] { runEachAtOnce(); });
    else
        thread_ = std::thread([this] { run(); });
}

ScriptedAmsServer::~ScriptedAmsServer() {
    stop();
}

// Must not be called from a handler, since it joins the thread that handler runs on. A second
// call, such as the destructor's after a test's own, finds nothing left to join.
void ScriptedAmsServer::stop() {
    {
        // The flag and the shutdowns share one lock with the accept loops, so a connection is
        // either seen here and shut, or its loop sees the flag and returns. The lock is released
        // before the joins because the serving threads need it to finish.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (current_ != nullptr) current_->shutdown();
        for (Connection& connection : connections_) connection.socket.shutdown();
    }
    listener_.shutdown();
    if (thread_.joinable()) thread_.join();
    // No connection is added once the accepting thread has ended.
    for (Connection& connection : connections_)
        if (connection.thread.joinable()) connection.thread.join();
}

void ScriptedAmsServer::onRequest(RequestHandler handler) {
    std::lock_guard lock(mutex_);
    requestHandler_ = std::move(handler);
}

void ScriptedAmsServer::onRouterCommand(RouterHandler handler) {
    std::lock_guard lock(mutex_);
    routerHandler_ = std::move(handler);
}

void ScriptedAmsServer::onAccept(AcceptHandler handler) {
    std::lock_guard lock(mutex_);
    acceptHandler_ = std::move(handler);
}

void ScriptedAmsServer::onFinished(ConnectionHandler handler) {
    std::lock_guard lock(mutex_);
    finishedHandler_ = std::move(handler);
}

// Each connection copies this handler once, when its frames begin, so a later change reaches only
// later connections. The request and router handlers are looked up anew for every frame.
void ScriptedAmsServer::onTick(ConnectionHandler handler) {
    std::lock_guard lock(mutex_);
    tickHandler_ = std::move(handler);
}

int ScriptedAmsServer::acceptedConnections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

std::vector<ScriptedAmsServer::Received> ScriptedAmsServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// Counts from the server's start, not from this call. A frame is recorded before its handler runs,
// so a true result does not mean that it has been answered.
bool ScriptedAmsServer::waitForFrames(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

bool ScriptedAmsServer::waitForFinishedConnections(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return finished_ >= count; });
}

int ScriptedAmsServer::finishedConnections() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void ScriptedAmsServer::run() {
    for (int connection = 0;; ++connection) {
        net::Socket socket = listener_.accept(kForever);
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (!socket) continue;
            current_ = &socket;
            ++accepted_;
        }
        serve(socket, connection);
        std::lock_guard lock(mutex_);
        // Cleared under the lock before `socket` goes out of scope, so stop() never follows a
        // dangling pointer.
        current_ = nullptr;
        ++finished_;
        changed_.notify_all();
    }
}

void ScriptedAmsServer::runEachAtOnce() {
    for (int connection = 0;; ++connection) {
        net::Socket socket = listener_.accept(kForever);
        // Held until the thread is stored, so stop() never finds an entry half made. The new
        // thread waits for this lock at its first handler lookup.
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (!socket) continue;
        ++accepted_;
        Connection& served = connections_.emplace_back();
        served.socket = std::move(socket);
        served.thread = std::thread([this, &served, connection] {
            serve(served.socket, connection);
            std::lock_guard done(mutex_);
            ++finished_;
            changed_.notify_all();
        });
    }
}

void ScriptedAmsServer::serve(net::Socket& socket, int connection) {
    Peer peer(socket, connection);
    if (const AcceptHandler atAccept = handlerOf(acceptHandler_)) atAccept(peer);
    serveFrames(peer, socket, connection);
    // Closed before the finished handler runs, so anything that handler sends is dropped.
    peer.close();
    if (const ConnectionHandler atEnd = handlerOf(finishedHandler_)) atEnd(peer);
}

// TCP keeps no frame borders. If one receive brings two and a half frames, both whole ones are
// dispatched in turn and the half stays at the front of the buffer for the next receive. Ticks
// follow a receive, so none falls between frames that arrived together.
void ScriptedAmsServer::serveFrames(Peer& peer, net::Socket& socket, int connection) {
    const ConnectionHandler tick = handlerOf(tickHandler_);
    ByteVector buffer;
    std::uint8_t chunk[4096];
    while (!peer.closed()) {
        auto size = frame::measureFrame(buffer, kMaxPayload);
        if (size.status == frame::FrameStatus::TooLong) return;
        if (size.status == frame::FrameStatus::Complete) {
            const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(size.frameSize);
            ByteVector frame(buffer.begin(), end);
            buffer.erase(buffer.begin(), end);
            {
                std::lock_guard lock(mutex_);
                received_.push_back({connection, frame});
                changed_.notify_all();
            }
            dispatch(peer, frame);
            continue;
        }
        auto got = socket.receive(chunk, net::Clock::now() + tick_);
        if (got.status == net::IoStatus::Ok) {
            // A timeout is no end of the connection, only the moment for a tick; any other failure
            // ends it.
            buffer.insert(buffer.end(), chunk, chunk + got.bytes);
        } else if (got.status != net::IoStatus::Timeout) {
            return;
        }
        if (tick && !peer.closed()) tick(peer);
    }
}

// The handler and the request's index are taken under one lock, so indexes stay unique when
// connections are served at once. The lock is dropped before the call because the mutex is not
// recursive and a handler may use received() or the wait functions.
void ScriptedAmsServer::dispatch(Peer& peer, const ByteVector& bytes) {
    std::unique_lock lock(mutex_);
    auto packet = frame::decodeAmsPacket(bytes);
    if (packet) {
        RequestHandler handler = requestHandler_;
        const int index = requests_++;
        lock.unlock();
        if (handler) handler(peer, *packet, index);
    } else {
        RouterHandler handler = routerHandler_;
        lock.unlock();
        if (handler) handler(peer, bytes);
    }
}

ByteVector routerNote() {
    ByteVector note(frame::kRouterNoteSize);
    frame::encodeRouterNote(note, 1);
    return note;
}

// Addressed to the port that connection 0 is given, so it fits only the first client.
ByteVector replyToNoRequest() {
    const ads::AmsAddr client{ScriptedAmsServer::kNetId, ScriptedAmsServer::kFirstPort};
    const ads::AmsAddr plc{ScriptedAmsServer::kNetId, 851};
    const ByteVector value{0, 0, 0x80, 0xBF};
    ByteVector out(frame::frameSizeForAmsData(8 + value.size()));
    out.resize(frame::encodeReadResponse(out, {client, plc, 0x7777}, 0, value));
    return out;
}

ByteVector notificationToNoOne() {
    return notificationFrame({ScriptedAmsServer::kNetId, ScriptedAmsServer::kFirstPort}, 1,
                             {{0x7777, ByteVector{1, 2, 3, 4}}});
}

// All samples share the one stamp and so the one time; values of different times need a frame
// each.
ByteVector notificationFrame(const ads::AmsAddr& client, std::uint64_t filetime,
                             const std::vector<std::pair<std::uint32_t, ByteVector>>& samples,
                             std::uint32_t invokeId) {
    std::vector<frame::NotificationSample> parts;
    for (const auto& [handle, value] : samples) parts.push_back({handle, value});
    const frame::NotificationStamp stamp{filetime, parts};
    const ads::AmsAddr plc{ScriptedAmsServer::kNetId, 851};
    ByteVector out(frame::frameSizeForAmsData(frame::notificationStreamSize(std::span(&stamp, 1))));
    out.resize(frame::encodeNotificationFrame(out, {client, plc, invokeId}, std::span(&stamp, 1)));
    return out;
}

// Returned, not sent, so a handler can hold the answer back or send a notification ahead of it.
ByteVector addNotificationReply(const frame::AmsPacket& request, std::uint32_t result,
                                std::uint32_t handle) {
    ByteVector out(frame::frameSizeForAmsData(frame::kAddNotificationResponseDataSize));
    out.resize(frame::encodeAddNotificationResponse(out, frame::replyRoute(request.header),
                                                    {result, handle}));
    return out;
}

// The command id is taken from the request, which lets one function answer any command; the four
// bytes are the result.
ByteVector resultReply(const frame::AmsPacket& request, std::uint32_t result) {
    ByteVector out(frame::frameSizeForAmsData(4));
    out.resize(frame::encodeResultOnlyReply(out, frame::replyRoute(request.header),
                                            request.header.commandId, result));
    return out;
}

}  // namespace tarsen::test
