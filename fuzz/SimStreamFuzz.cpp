// Fuzz target: the virtual PLC's handling of one connection's byte stream (StreamProcessor and
// Session, no socket), request bytes in, reply bytes out.
//
// Input: byte 0 is the size of the pieces the stream arrives in (0 = all at once), the rest is
// the stream. The stream is walked frame by frame beside the processor, and each frame's reply
// is checked: at most one whole frame, of at most the longest reply (the symbol upload's); every
// AMS request answered once, as a reply (flags 0x0005) with the request's command and invoke id to
// the request's source; nothing answered that is not a request; a port close answered and the
// connection closed; the stream broken exactly where a length above the limit stands. After each
// frame the notifications due on a clock that steps 1 ms a frame are collected and checked: whole
// notification frames (flags 0x0004, one stamp, a stream the codec accepts) of at most the largest
// notification frame, with no more samples than notifications held. The same stream fed in one
// piece must give the same reply bytes.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "fuzz/Check.h"
#include "sim/Faults.h"
#include "sim/detail/Runtime.h"
#include "sim/detail/StreamProcessor.h"
#include "sim/detail/SymbolTable.h"
#include "wire/Frame.h"

namespace {

using namespace tarsen;
namespace fr = ads::frame;
using Bytes = fr::Bytes;
using ByteVector = std::vector<std::uint8_t>;

constexpr ads::AmsNetId kPlcNetId{{5, 21, 69, 109, 1, 1}};
constexpr std::size_t kLongestReply =
    fr::frameSizeForAmsData(fr::kReadResponseDataSize + sim::kMaxSymbolUploadSize);

bool sameAddr(const ads::AmsAddr& a, const ads::AmsAddr& b) {
    return std::memcmp(a.netId.b, b.netId.b, 6) == 0 && a.port == b.port;
}

// Checks the reply of one request frame.
void checkReply(Bytes request, Bytes reply, sim::StreamProcessor::Step step) {
    FUZZ_CHECK(reply.size() <= kLongestReply);
    if (!reply.empty()) {
        const auto size = fr::measureFrame(reply, kLongestReply);
        FUZZ_CHECK(size.status == fr::FrameStatus::Complete && size.frameSize == reply.size());
    }
    const auto header = fr::decodeTcpHeader(request);
    if (header->command == fr::tcp::AmsPacket) {
        const auto ams = fr::decodeAmsHeader(request.subspan(fr::kTcpHeaderSize));
        FUZZ_CHECK(step == sim::StreamProcessor::Step::Answered);
        if (!ams || (ams->stateFlags & fr::flags::Response) != 0) {
            FUZZ_CHECK(reply.empty());
            return;
        }
        const auto answer = fr::decodeAmsPacket(reply);
        FUZZ_CHECK(answer.has_value());
        FUZZ_CHECK(answer->header.stateFlags == fr::flags::Reply);
        FUZZ_CHECK(answer->header.commandId == ams->commandId);
        FUZZ_CHECK(answer->header.invokeId == ams->invokeId);
        FUZZ_CHECK(sameAddr(answer->header.target, ams->source));
        FUZZ_CHECK(sameAddr(answer->header.source, ams->target));
        if (answer->header.errorCode != 0) FUZZ_CHECK(answer->data.empty());
        return;
    }
    switch (header->command) {
        case fr::tcp::PortClose:
            FUZZ_CHECK(fr::decodePortCloseReply(reply));
            FUZZ_CHECK(step == sim::StreamProcessor::Step::Close);
            return;
        case fr::tcp::PortConnect:
            if (reply.empty()) return;  // a request of the wrong size, or no port left
            FUZZ_CHECK(fr::decodePortConnectReply(reply).has_value());
            return;
        case fr::tcp::GetLocalNetId:
            FUZZ_CHECK(fr::decodeGetLocalNetIdReply(reply).has_value());
            return;
        default:
            FUZZ_CHECK(reply.empty());
            return;
    }
}

// Checks what collectNotifications() appended: whole notification frames, back to back.
void checkNotifications(Bytes notes, std::size_t held) {
    while (!notes.empty()) {
        const auto size = fr::measureFrame(notes, sim::kMaxPayloadLength);
        FUZZ_CHECK(size.status == fr::FrameStatus::Complete);
        FUZZ_CHECK(size.frameSize <= sim::kMaxNotificationFrameSize);
        const auto packet = fr::decodeAmsPacket(notes.first(size.frameSize));
        FUZZ_CHECK(packet.has_value());
        FUZZ_CHECK(packet->header.commandId == fr::cmd::DeviceNotification);
        FUZZ_CHECK(packet->header.stateFlags == fr::flags::Request);
        FUZZ_CHECK(packet->header.errorCode == 0);
        const auto info = fr::checkNotificationStream(packet->data);
        FUZZ_CHECK(info.has_value());
        FUZZ_CHECK(info->stamps == 1 && info->samples >= 1 && info->samples <= held);
        notes = notes.subspan(size.frameSize);
    }
}

// One connection of a fresh virtual PLC: the stream arrives in pieces of `piece` bytes, each
// followed by as many frames as can be handled. Returns every reply byte, in order.
ByteVector runConnection(Bytes stream, std::size_t piece, bool check) {
    sim::Runtime runtime;
    sim::Faults faults;
    sim::AmsPortPool ports;
    std::size_t logged = 0;
    const sim::SessionContext context{kPlcNetId, runtime, faults, ports,
                                      [&](std::string_view line) { logged += line.size(); }};
    sim::StreamProcessor processor(context);

    ByteVector replies;
    ByteVector reply;
    ByteVector notes;
    // Ahead of every notification's first due time, which is the real clock's at its add.
    auto clock = sim::Session::Clock::now() + std::chrono::hours(1);
    std::size_t framePosition = 0;  // where the model's next frame starts in `stream`
    std::size_t received = 0;
    while (received < stream.size()) {
        const std::size_t n = std::min(piece, stream.size() - received);
        processor.append(stream.subspan(received, n));
        received += n;
        for (;;) {
            reply.clear();
            const auto step = processor.next(reply);
            const auto expected = fr::measureFrame(
                stream.subspan(framePosition, received - framePosition), sim::kMaxPayloadLength);
            if (check) {
                switch (expected.status) {
                    case fr::FrameStatus::TooLong:
                        FUZZ_CHECK(step == sim::StreamProcessor::Step::Broken);
                        break;
                    case fr::FrameStatus::Incomplete:
                        FUZZ_CHECK(step == sim::StreamProcessor::Step::NeedMore);
                        FUZZ_CHECK(processor.midFrame() == (received > framePosition));
                        break;
                    case fr::FrameStatus::Complete:
                        checkReply(stream.subspan(framePosition, expected.frameSize), reply, step);
                        break;
                }
                FUZZ_CHECK(processor.session().handleCount() <= sim::kMaxHandlesPerConnection);
            }
            replies.insert(replies.end(), reply.begin(), reply.end());
            if (step == sim::StreamProcessor::Step::NeedMore) break;
            if (step != sim::StreamProcessor::Step::Answered) return replies;
            framePosition += expected.frameSize;
            notes.clear();
            clock += std::chrono::milliseconds(1);
            processor.session().collectNotifications(clock, 0, notes);
            if (check) {
                const std::size_t held = processor.session().notificationCount();
                FUZZ_CHECK(held <= sim::kMaxNotificationsPerConnection);
                checkNotifications(notes, held);
            }
        }
    }
    return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const Bytes input(data, size);
    const Bytes stream = input.subspan(1);
    const std::size_t piece = input[0] == 0 ? stream.size() + 1 : input[0];
    const ByteVector inPieces = runConnection(stream, piece, true);
    const ByteVector atOnce = runConnection(stream, stream.size() + 1, false);
    FUZZ_CHECK(inPieces == atOnce);
    return 0;
}
