// An independent ADS client for tests: raw frames over a socket, nothing of the router client.
#pragma once

#include <chrono>
#include <optional>

#include "tests/sim/Frames.h"
#include "wire/Socket.h"

namespace tarsen::test {

class RawClient {
  public:
    explicit RawClient(std::uint16_t port,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
        : socket_(ads::net::Socket::connect("127.0.0.1", port, timeout)), timeout_(timeout) {}

    bool connected() const { return socket_.valid(); }

    bool send(const ByteVector& bytes) {
        return socket_.sendAll(bytes, ads::net::Clock::now() + timeout_).status ==
               ads::net::IoStatus::Ok;
    }

    // The next whole frame, or nothing when the connection closed or the time-out passed.
    std::optional<ByteVector> receiveFrame() { return receiveFrame(timeout_); }
    std::optional<ByteVector> receiveFrame(std::chrono::milliseconds timeout) {
        const auto deadline = ads::net::Clock::now() + timeout;
        for (;;) {
            const auto size = fr::measureFrame(buffer_, 1 << 20);
            if (size.status == fr::FrameStatus::Complete) {
                ByteVector frame(buffer_.begin(),
                                 buffer_.begin() + static_cast<std::ptrdiff_t>(size.frameSize));
                buffer_.erase(buffer_.begin(),
                              buffer_.begin() + static_cast<std::ptrdiff_t>(size.frameSize));
                return frame;
            }
            std::uint8_t chunk[1024];
            const auto got = socket_.receive(chunk, deadline);
            if (got.status != ads::net::IoStatus::Ok) {
                lastStatus_ = got.status;
                return std::nullopt;
            }
            buffer_.insert(buffer_.end(), chunk, chunk + got.bytes);
        }
    }

    // Sends a request and parses the AMS reply that comes back.
    Reply ask(const ByteVector& request) {
        EXPECT_TRUE(send(request));
        auto frame = receiveFrame();
        EXPECT_TRUE(frame) << "no reply";
        return frame ? parseReply(*frame) : Reply{};
    }

    // Port connect: the address the server assigned, or nothing when no valid reply came.
    std::optional<ads::AmsAddr> connectPort() {
        if (!send(encoded([](fr::Buffer out) { return fr::encodePortConnectRequest(out, 0); })))
            return std::nullopt;
        const auto reply = receiveFrame();
        return reply ? fr::decodePortConnectReply(*reply) : std::nullopt;
    }

    // True when the server closed the connection (within the time-out).
    bool closedByServer(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        if (receiveFrame(timeout)) return false;
        return lastStatus_ == ads::net::IoStatus::Closed;
    }

    void close() { socket_.close(); }

  private:
    ads::net::Socket socket_;
    std::chrono::milliseconds timeout_;
    ByteVector buffer_;
    ads::net::IoStatus lastStatus_ = ads::net::IoStatus::Ok;
};

}  // namespace tarsen::test
