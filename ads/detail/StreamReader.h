// The receive side of one AMS/TCP connection: the bytes received and not yet used, read frame by
// frame. The router client asks it for the frame at the head of the stream (peek) and marks
// frames as used (consume); a frame too large for the buffer is judged by its headers and its
// rest skipped as it arrives. Not thread-safe: the client's lock covers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ads/Capture.h"
#include "wire/Frame.h"
#include "wire/Socket.h"

namespace tarsen::ads {

class StreamReader {
  public:
    // Enough of a frame to see whose reply it is: the AMS/TCP and AMS headers.
    static constexpr std::size_t kPeekSize = frame::kTcpHeaderSize + frame::kAmsHeaderSize;

    // What the reader found at the head of the stream.
    enum class Next {
        Frame,      // a whole frame
        Oversized,  // the first kPeekSize bytes of a frame larger than the buffer
        Timeout,    // the deadline passed between two frames, with nothing more arrived
        Stalled,    // the deadline passed inside a frame, or with the peer's bytes still arriving
        Closed,     // the peer closed the connection
        Lost,       // the connection failed
        TooLong,    // a length field above the limit: the stream can no longer be trusted
    };
    struct Peeked {
        Next next;
        frame::Bytes head;  // Frame: the whole frame; Oversized: its first kPeekSize bytes
        std::size_t frameSize;
    };

    // `initialSize` bytes of buffer to start with; frames whose AMS/TCP length is above
    // `maxPayloadLength` are TooLong.
    StreamReader(std::size_t initialSize, std::uint32_t maxPayloadLength);

    // Reads from `socket` until the head of the stream is a whole frame (or an Oversized one's
    // headers), the deadline passes, or the stream fails. Consumes nothing. The deadline is
    // looked at on every turn, so that a peer that keeps the buffer full of frames to skip cannot
    // hold the caller past it.
    Peeked peek(net::Socket& socket, net::Deadline until) noexcept;

    // The same without waiting, for a connection read while no call is in flight: the frame at
    // the head when it is whole (or an Oversized one's headers) after at most one receive of what
    // has arrived; Timeout when none is yet, a part of one included (the rest may come later).
    Peeked peekArrived(net::Socket& socket) noexcept;

    // The frame at the head among the bytes already received, without a receive; Timeout when
    // none is whole there.
    Peeked peekBuffered() noexcept;

    // Marks `size` bytes at the head of the stream as used; those not received yet are skipped
    // as they arrive.
    void consume(std::size_t size) noexcept;

    // Makes the buffer hold at least `size` bytes. Allocates only for a frame larger than any
    // before.
    void reserve(std::size_t size);

    // Forgets everything received, for a new connection.
    void reset() noexcept;

    // Where every receive goes as the socket gave it, besides the buffer; null: nowhere.
    void captureInto(Capture::Connection* capture) noexcept { capture_ = capture; }

  private:
    std::optional<Peeked> atHead() noexcept;
    frame::Bytes buffered() const noexcept;
    bool midFrame() const noexcept;
    void dropSkipped() noexcept;
    net::IoStatus fill(net::Socket& socket, net::Deadline until) noexcept;
    Next timedOut(net::Socket& socket) noexcept;

    const std::uint32_t maxPayloadLength_;
    // Received bytes not yet consumed are rx_[begin_, end_). `skip_` counts bytes of a frame too
    // large for rx_ that are still to be read and dropped.
    std::vector<std::uint8_t> rx_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t skip_ = 0;
    Capture::Connection* capture_ = nullptr;
};

}  // namespace tarsen::ads
