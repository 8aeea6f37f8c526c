// One connection's received byte stream, cut into frames and run through its Session: bytes in,
// reply bytes out, no socket. The server feeds it what it receives; a fuzzer or a test can do the
// same with plain byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/detail/Session.h"

namespace tarsen::sim {

// The largest AMS/TCP payload the server accepts; a longer one breaks the stream.
inline constexpr std::uint32_t kMaxPayloadLength = 64 * 1024;

class StreamProcessor {
  public:
    explicit StreamProcessor(const SessionContext& context,
                             std::uint32_t maxPayloadLength = kMaxPayloadLength);

    enum class Step {
        NeedMore,  // no whole frame is buffered
        Answered,  // one frame was handled (its reply, if any, was appended)
        Close,     // the connection is to be closed after sending what was appended
        Broken,    // the stream cannot be trusted (a length above the limit): close at once
    };

    // Buffers received bytes. The buffer never holds more than one frame of at most the limit
    // beyond what the caller hands in at once.
    void append(Bytes received);
    // Handles at most one buffered frame.
    Step next(std::vector<std::uint8_t>& reply);
    // append() and next() until NeedMore, Close or Broken, which it returns.
    Step process(Bytes received, std::vector<std::uint8_t>& reply);

    // Part of a frame is buffered (the connection is mid-frame).
    bool midFrame() const noexcept { return buffer_.size() > consumed_; }
    Session& session() noexcept { return session_; }
    const Session& session() const noexcept { return session_; }

  private:
    Session session_;
    std::uint32_t maxPayloadLength_;
    std::vector<std::uint8_t> buffer_;
    std::size_t consumed_ = 0;  // bytes at the front of buffer_ already handled
};

}  // namespace tarsen::sim
