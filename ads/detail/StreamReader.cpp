#include "ads/detail/StreamReader.h"

#include <algorithm>
#include <cstring>

namespace tarsen::ads {

StreamReader::StreamReader(std::size_t initialSize, std::uint32_t maxPayloadLength)
    : maxPayloadLength_(maxPayloadLength), rx_(initialSize) {}

StreamReader::Peeked StreamReader::peek(net::Socket& socket, net::Deadline until) noexcept {
    for (;;) {
        if (auto head = atHead()) return *head;
        if (net::Clock::now() >= until) return {timedOut(socket), {}, 0};
        switch (fill(socket, until)) {
            case net::IoStatus::Ok:
                break;
            case net::IoStatus::Timeout:
                return {midFrame() ? Next::Stalled : Next::Timeout, {}, 0};
            case net::IoStatus::Closed:
                return {Next::Closed, {}, 0};
            case net::IoStatus::Error:
                return {Next::Lost, {}, 0};
        }
    }
}

StreamReader::Peeked StreamReader::peekArrived(net::Socket& socket) noexcept {
    if (auto head = atHead()) return *head;
    switch (fill(socket, net::Clock::now())) {
        case net::IoStatus::Ok:
            break;
        case net::IoStatus::Timeout:
            return {Next::Timeout, {}, 0};
        case net::IoStatus::Closed:
            return {Next::Closed, {}, 0};
        case net::IoStatus::Error:
            return {Next::Lost, {}, 0};
    }
    if (auto head = atHead()) return *head;
    return {Next::Timeout, {}, 0};
}

StreamReader::Peeked StreamReader::peekBuffered() noexcept {
    if (auto head = atHead()) return *head;
    return {Next::Timeout, {}, 0};
}

// What the bytes already received hold at the head: a whole frame, an Oversized one's headers,
// a length above the limit; nothing when more must be received.
std::optional<StreamReader::Peeked> StreamReader::atHead() noexcept {
    dropSkipped();
    if (skip_ != 0) return std::nullopt;
    auto size = frame::measureFrame(buffered(), maxPayloadLength_);
    if (size.status == frame::FrameStatus::TooLong) return Peeked{Next::TooLong, {}, 0};
    if (size.status == frame::FrameStatus::Complete) {
        return Peeked{Next::Frame, buffered().first(size.frameSize), size.frameSize};
    }
    if (size.frameSize > rx_.size() && end_ - begin_ >= kPeekSize) {
        return Peeked{Next::Oversized, buffered().first(kPeekSize), size.frameSize};
    }
    return std::nullopt;
}

void StreamReader::consume(std::size_t size) noexcept {
    const std::size_t available = end_ - begin_;
    if (size < available) {
        begin_ += size;
        return;
    }
    skip_ = size - available;
    begin_ = end_ = 0;
}

void StreamReader::reserve(std::size_t size) {
    if (rx_.size() >= size) return;
    std::vector<std::uint8_t> larger(size);
    std::copy(rx_.begin() + static_cast<std::ptrdiff_t>(begin_),
              rx_.begin() + static_cast<std::ptrdiff_t>(end_), larger.begin());
    end_ -= begin_;
    begin_ = 0;
    rx_.swap(larger);
}

void StreamReader::reset() noexcept {
    begin_ = end_ = skip_ = 0;
}

frame::Bytes StreamReader::buffered() const noexcept {
    return frame::Bytes(rx_).subspan(begin_, end_ - begin_);
}

bool StreamReader::midFrame() const noexcept {
    return skip_ > 0 || end_ > begin_;
}

// Drops what has arrived of a frame too large to hold.
void StreamReader::dropSkipped() noexcept {
    if (skip_ == 0) return;
    const std::size_t dropped = std::min(skip_, end_ - begin_);
    skip_ -= dropped;
    begin_ += dropped;
    if (begin_ == end_) begin_ = end_ = 0;
}

// Receives more bytes, waiting no longer than `until`.
net::IoStatus StreamReader::fill(net::Socket& socket, net::Deadline until) noexcept {
    if (end_ == rx_.size()) {  // make room: move the unconsumed bytes to the front
        std::memmove(rx_.data(), rx_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    auto got = socket.receive(std::span(rx_).subspan(end_), until);
    if (got.status != net::IoStatus::Ok) return got.status;
    if (capture_ != nullptr) capture_->received(std::span(rx_).subspan(end_, got.bytes));
    end_ += got.bytes;
    return got.status;
}

// What the deadline found: between frames with nothing more arrived (Timeout), or inside a frame
// or with bytes still arriving (Stalled). A receive with a passed deadline takes only what has
// already arrived; it does not wait.
StreamReader::Next StreamReader::timedOut(net::Socket& socket) noexcept {
    if (midFrame()) return Next::Stalled;
    switch (fill(socket, net::Clock::now())) {
        case net::IoStatus::Ok:
            return Next::Stalled;
        case net::IoStatus::Timeout:
            return Next::Timeout;
        case net::IoStatus::Closed:
            return Next::Closed;
        case net::IoStatus::Error:
            break;
    }
    return Next::Lost;
}

}  // namespace tarsen::ads
