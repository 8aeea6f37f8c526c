/*
 * Accepts loopback connections on one thread and answers each from a thread of its own, which cuts
 * the received bytes into frames and sends a canned reply by command. The connection threads share
 * just the two atomic counters for ports and handles. The destructor ends the accepting first and
 * the connections after it.
 */
#include "bench/BareResponder.h"

#include <array>
#include <chrono>
#include <cstring>
#include <span>

#include "wire/Frame.h"

namespace tarsen::bench {

namespace {

namespace frame = ads::frame;
namespace net = ads::net;

constexpr ads::AmsNetId kNetId{{10, 0, 0, 1, 1, 1}};
constexpr std::uint32_t kMaxPayload = 4096;
constexpr auto kIdleWait = std::chrono::hours(1);  // a receive waits until stop wakes it

}  // namespace

BareResponder::BareResponder() : listener_(net::Listener::listen("127.0.0.1", 0)) {
    // Without a valid listener no thread starts, so the destructor has to test joinable().
    if (listener_.valid()) acceptor_ = std::thread([this] { acceptLoop(); });
}

BareResponder::~BareResponder() {
    stopping_ = true;
    listener_.shutdown();
    // Once the acceptor is joined the list can no longer grow, so the loops below reach every
    // connection.
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mutex_);
    // Wakes the threads out of receives that could otherwise wait an hour; joining before this
    // would hang. serve() never takes mutex_, so holding it here cannot deadlock.
    for (Connection& c : connections_) c.socket.shutdown();
    for (Connection& c : connections_) c.thread.join();
}

void BareResponder::acceptLoop() {
    while (!stopping_) {
        // The time limit makes the loop look at stopping_ again even when nobody connects.
        net::Socket socket = listener_.accept(std::chrono::milliseconds(200));
        if (!socket) continue;
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        Connection& c = connections_.emplace_back();
        c.socket = std::move(socket);
        // The thread keeps a reference to its list element, which std::list leaves in place as
        // others are added. The socket must be moved in before the thread starts.
        c.thread = std::thread([this, &c] { serve(c.socket); });
    }
}

void BareResponder::serve(net::Socket& socket) {
    std::array<std::uint8_t, 2 * kMaxPayload> rx{};
    std::array<std::uint8_t, kMaxPayload> tx{};
    std::size_t end = 0;
    for (;;) {
        auto got = socket.receive(std::span(rx).subspan(end), net::Clock::now() + kIdleWait);
        if (got.status != net::IoStatus::Ok) return;
        end += got.bytes;
        std::size_t begin = 0;
        // One receive may bring several frames or part of one; this answers every complete frame
        // before reading more.
        for (;;) {
            const frame::Bytes buffered(rx.data() + begin, end - begin);
            const auto size = frame::measureFrame(buffered, kMaxPayload);
            if (size.status == frame::FrameStatus::TooLong) return;
            if (size.status != frame::FrameStatus::Complete) break;
            const frame::Bytes whole = buffered.first(size.frameSize);
            begin += size.frameSize;

            // Zero means no reply: a packet or read request that does not decode is passed over
            // and the connection stays open.
            std::size_t replySize = 0;
            bool closeAfter = false;
            const auto header = frame::decodeTcpHeader(whole);
            if (header->command == frame::tcp::PortConnect) {
                replySize = frame::encodePortConnectReply(tx, {kNetId, ++lastPort_});
            } else if (header->command == frame::tcp::PortClose) {
                replySize = frame::encodePortCloseReply(tx);
                closeAfter = true;
            } else if (auto packet = frame::decodeAmsPacket(whole)) {
                const auto route = frame::replyRoute(packet->header);
                switch (packet->header.commandId) {
                    case frame::cmd::Read:
                        if (auto r = frame::decodeReadRequest(packet->data)) {
                            static const std::array<std::uint8_t, 1024> zeros{};
                            // A read of 4 bytes gets four zeros; one of 2000 exceeds the 1024
                            // available and gets error 0x705 without data.
                            replySize =
                                r->length <= zeros.size()
                                    ? frame::encodeReadResponse(
                                          tx, route, 0, frame::Bytes(zeros).first(r->length))
                                    : frame::encodeReadResponse(tx, route, 0x705, {});
                        }
                        break;
                    case frame::cmd::Write:
                        replySize = frame::encodeWriteResponse(tx, route, 0);
                        break;
                    case frame::cmd::ReadWrite: {
                        // Any ReadWrite counts as a handle request, whatever it asks for; the
                        // first handle is 1.
                        std::uint32_t handle = ++lastHandle_;
                        std::array<std::uint8_t, 4> bytes{};
                        std::memcpy(bytes.data(), &handle, bytes.size());
                        replySize = frame::encodeReadWriteResponse(tx, route, 0, bytes);
                        break;
                    }
                    default:
                        replySize =
                            frame::encodeErrorReply(tx, route, packet->header.commandId, 0x701);
                }
            }
            if (replySize != 0 &&
                socket.sendAll(std::span(tx).first(replySize), net::Clock::now() + kIdleWait)
                        .status != net::IoStatus::Ok) {
                return;
            }
            if (closeAfter) return;
        }
        // Moves the unfinished frame to the front: with begin 76 and end 100, 24 bytes move and
        // the next receive appends at 24. The ranges may overlap, hence memmove.
        std::memmove(rx.data(), rx.data() + begin, end - begin);
        end -= begin;
    }
}

}  // namespace tarsen::bench
