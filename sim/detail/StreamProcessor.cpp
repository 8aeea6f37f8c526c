/*
 * Received bytes gather in one buffer while consumed_ marks how far the session has handled them,
 * so next() answers frame after frame from that mark and moves nothing until it runs short of a
 * whole frame.
 */
#include "sim/detail/StreamProcessor.h"

#include "wire/Frame.h"

namespace tarsen::sim {

namespace frames = ads::frame;

StreamProcessor::StreamProcessor(const SessionContext& context, std::uint32_t maxPayloadLength)
    : session_(context), maxPayloadLength_(maxPayloadLength) {}

void StreamProcessor::append(Bytes received) {
    buffer_.insert(buffer_.end(), received.begin(), received.end());
}

StreamProcessor::Step StreamProcessor::next(std::vector<std::uint8_t>& reply) {
    const Bytes pending = Bytes(buffer_).subspan(consumed_);
    const frames::FrameSize size = frames::measureFrame(pending, maxPayloadLength_);
    if (size.status == frames::FrameStatus::TooLong) return Step::Broken;
    if (size.status == frames::FrameStatus::Incomplete) {
        // The handled bytes go only here, once per batch, which brings the unfinished frame to the
        // front. pending views buffer_, so it must not be used after this erase.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
        return Step::NeedMore;
    }
    const Session::After after = session_.handleFrame(pending.first(size.frameSize), reply);
    consumed_ += size.frameSize;
    return after == Session::After::Close ? Step::Close : Step::Answered;
}

StreamProcessor::Step StreamProcessor::process(Bytes received, std::vector<std::uint8_t>& reply) {
    append(received);
    for (;;) {
        const Step step = next(reply);
        if (step != Step::Answered) return step;
    }
}

}  // namespace tarsen::sim
