// Cuts one direction of a connection's byte stream, given in the chunks the socket moved, into
// the payloads of the capture's TCP segments: one whole AMS/TCP frame each, as the protocol
// analyzer wants them (its AMS decoder takes one frame per segment, and reassembles nothing).
// A frame longer than one segment can carry goes out in pieces of at most `maxSegment` bytes as
// it comes. What is held of a frame not yet whole is at most one segment; so nothing the wire
// says makes it hold more. Not thread-safe: the capture's lock covers it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

namespace tarsen::ads {

class FrameCutter {
  public:
    using Bytes = std::span<const std::uint8_t>;

    static constexpr std::size_t kHeaderSize = 6;  // u16 command, u32 length of what follows

    explicit FrameCutter(std::size_t maxSegment) noexcept : maxSegment_(maxSegment) {}

    // Room for the part of a frame held, so that holding one of up to `size` bytes allocates
    // nothing; a longer one makes it grow (up to one segment).
    void reserve(std::size_t size) { held_.reserve(std::min(size, maxSegment_)); }

    // Takes the next chunk of the stream and calls `emit(payload)` for each segment it completes,
    // in order. Should holding a part fail for want of memory, the stream goes on unframed: each
    // chunk as it came, in pieces of at most one segment.
    template <class Emit>
    void take(Bytes bytes, Emit emit) noexcept {
        while (!bytes.empty()) {
            if (!framed_) {
                bytes = emitPiece(bytes, bytes.size(), emit);
            } else if (pieceLeft_ > 0) {
                const std::size_t size =
                    static_cast<std::size_t>(std::min<std::uint64_t>(pieceLeft_, bytes.size()));
                pieceLeft_ -= size;
                bytes = emitPiece(bytes, size, emit);
            } else if (held_.empty()) {
                bytes = takeAtFrameStart(bytes, emit);
            } else {
                bytes = completeHeld(bytes, emit);
            }
        }
    }

    // At the end of the stream: what is held of a frame that never became whole.
    template <class Emit>
    void flush(Emit emit) noexcept {
        if (!held_.empty()) emit(Bytes(held_));
        held_.clear();
        pieceLeft_ = 0;
    }

  private:
    // The size of the frame whose header starts `bytes` (which holds at least the header).
    static std::uint64_t frameSizeOf(Bytes bytes) noexcept {
        std::uint64_t length = 0;
        for (std::size_t i = 0; i < 4; ++i) length |= std::uint64_t{bytes[2 + i]} << (8 * i);
        return kHeaderSize + length;
    }

    template <class Emit>
    Bytes emitPiece(Bytes bytes, std::size_t size, Emit& emit) noexcept {
        for (std::size_t at = 0; at < size; at += maxSegment_) {
            emit(bytes.subspan(at, std::min(maxSegment_, size - at)));
        }
        return bytes.subspan(size);
    }

    // At a frame's start: a whole frame goes out from the chunk itself, a part is held, a frame
    // too long for a segment goes out in pieces.
    template <class Emit>
    Bytes takeAtFrameStart(Bytes bytes, Emit& emit) noexcept {
        if (bytes.size() < kHeaderSize) return hold(bytes, emit);
        const std::uint64_t size = frameSizeOf(bytes);
        if (size > maxSegment_) {
            pieceLeft_ = size;
            return bytes;
        }
        if (size > bytes.size()) return hold(bytes, emit);
        emit(bytes.first(static_cast<std::size_t>(size)));
        return bytes.subspan(static_cast<std::size_t>(size));
    }

    // Adds to the part held until its frame is whole (or known to be too long for a segment).
    template <class Emit>
    Bytes completeHeld(Bytes bytes, Emit& emit) noexcept {
        if (held_.size() < kHeaderSize) {
            const std::size_t take = std::min(kHeaderSize - held_.size(), bytes.size());
            bytes = hold(bytes.first(take), emit).empty() ? bytes.subspan(take) : bytes;
            if (held_.size() < kHeaderSize || !framed_) return bytes;
        }
        const std::uint64_t size = frameSizeOf(held_);
        if (size > maxSegment_) {
            pieceLeft_ = size - held_.size();
            emit(Bytes(held_));
            held_.clear();
            return bytes;
        }
        const std::size_t take =
            std::min(static_cast<std::size_t>(size) - held_.size(), bytes.size());
        if (!hold(bytes.first(take), emit).empty()) return bytes;
        if (held_.size() == size) {
            emit(Bytes(held_));
            held_.clear();
        }
        return bytes.subspan(take);
    }

    // Holds `bytes`; gives back what it could not hold (all of them, once the stream went
    // unframed for want of memory: what was held is emitted first).
    template <class Emit>
    Bytes hold(Bytes bytes, Emit& emit) noexcept {
        try {
            held_.insert(held_.end(), bytes.begin(), bytes.end());
            return {};
        } catch (const std::bad_alloc&) {
            flush(emit);
            framed_ = false;
            return bytes;
        }
    }

    const std::size_t maxSegment_;
    std::vector<std::uint8_t> held_;  // the start of a frame not yet whole
    std::uint64_t pieceLeft_ = 0;     // bytes still to come of a frame too long for a segment
    bool framed_ = true;
};

}  // namespace tarsen::ads
