// Fuzz target: the router client (the real TcpRouterClient, linked with the fake socket of
// FakeSocket.cpp) over a router byte stream taken from the input, delivered in chunks of a size
// the input chooses.
//
// Input: byte 0 is the chunk size (0 = everything at once), byte 1 bit 0 says whether the router
// closes the connection after the last byte (else it goes quiet), bit 1 whether the client runs
// in direct mode (no port connect: replies must be addressed to its own NetId and port, which the
// fake socket's local address 127.0.0.1 gives), byte 2 (mod 8) is the number of
// requests, one plan byte each (b % 3: 0 Read, 1 Write, 2 ReadWrite; b / 3: the read length, or
// the write length of a Write). The rest is the stream.
//
// The session: AdsPortOpen, AdsGetLocalAddress, the planned requests, AdsPortClose (which in
// direct mode sends nothing). A model
// walks the same stream frame by frame (ignoring how it is chunked and buffered) and says what
// each call must return: frames that are not ours are skipped, the first that is ours is judged
// by checkReply(), silence between frames is a time-out, a partial frame (or a router that
// closed) a lost connection, a length above the client's limit drops the connection. The client
// must agree with the model on every status, every byte copied out, and zero-fill its read buffer
// on failure.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ads/Status.h"
#include "ads/TcpRouterClient.h"
#include "ads/detail/ReplyCheck.h"
#include "fuzz/Check.h"
#include "fuzz/FakeSocket.h"
#include "wire/Frame.h"

namespace {

using namespace tarsen::ads;
using frame::Bytes;

// The client drops the stream on a length above any frame it can be sent: a reply with 1 MiB of
// data, or a notification with one sample of 1 MiB.
constexpr std::uint32_t kClientMaxPayload =
    static_cast<std::uint32_t>(frame::kAmsHeaderSize + frame::kNotificationStreamHeaderSize +
                               frame::kNotificationStampHeaderSize +
                               frame::kNotificationSampleHeaderSize) +
    (1U << 20);

constexpr AmsAddr kTarget{{{127, 0, 0, 1, 1, 1}}, 851};
// Our address in direct mode: the fake socket's local address followed by .1.1, the default port.
constexpr AmsAddr kDirectSource{{{127, 0, 0, 1, 1, 1}}, TcpRouterClient::kDefaultDirectPort};

struct Outcome {
    std::int32_t status;
    Bytes data;
};

// The client as the stream says it must behave.
class Model {
  public:
    Model(Bytes stream, bool closeAtEnd, bool direct)
        : stream_(stream), closeAtEnd_(closeAtEnd), direct_(direct) {}

    bool open() const { return open_; }
    // Once the model cannot tell what the client will do, it stops judging.
    bool certain() const { return certain_; }
    const AmsAddr& local() const { return local_; }

    std::int32_t portOpen() {
        if (direct_) {  // nothing is read: our address is the client's own
            open_ = true;
            local_ = kDirectSource;
            return local_.port;
        }
        for (;;) {
            const Next next = peek();
            if (next.kind != Next::Whole) return 0;
            const auto header = frame::decodeTcpHeader(next.frame);
            position_ += next.frame.size();
            if (header->command == frame::tcp::PortConnect) {
                const auto addr = checkPortConnectReply(next.frame);
                if (!addr) return 0;
                open_ = true;
                local_ = *addr;
                return addr->port;
            }
            if (header->command != frame::tcp::RouterNote &&
                header->command != frame::tcp::AmsPacket) {
                return 0;
            }
        }
    }

    // Only called while open: a request goes out with the next invoke id.
    std::optional<Outcome> request(std::uint16_t commandId, std::uint32_t readLength) {
        const ExpectedReply expected{commandId, ++lastInvokeId_, readLength};
        for (;;) {
            const Next next = peek();
            switch (next.kind) {
                case Next::TooLong:
                    open_ = false;
                    return Outcome{status::InvalidResponse, {}};
                case Next::Partial:
                    // A partial frame of ours longer than any fitting reply may be turned down
                    // before the rest arrives or not, depending on the client's buffer size.
                    if (next.frame.size() >= frame::kTcpHeaderSize + frame::kAmsHeaderSize &&
                        next.size > longestFittingReply(expected) &&
                        matchReply(next.frame, expected.invokeId,
                                   direct_ ? &kDirectSource : nullptr) == ReplyMatch::Ours) {
                        certain_ = false;
                        return std::nullopt;
                    }
                    // A frame begun and never finished drops the connection, as does a
                    // router that closes; silence between frames is a time-out.
                    if (closeAtEnd_ || !next.frame.empty()) {
                        open_ = false;
                        return Outcome{status::SocketError, {}};
                    }
                    return Outcome{status::Timeout, {}};
                case Next::Whole:
                    break;
            }
            position_ += next.frame.size();
            if (matchReply(next.frame, expected.invokeId, direct_ ? &kDirectSource : nullptr) ==
                ReplyMatch::Other) {
                continue;
            }
            const ReplyVerdict verdict = checkReply(next.frame, expected);
            return Outcome{verdict.status, verdict.data};
        }
    }

    void portClose() { open_ = false; }
    std::uint32_t lastInvokeId() const { return lastInvokeId_; }

  private:
    struct Next {
        enum Kind { Whole, Partial, TooLong } kind;
        Bytes frame;       // Whole: the frame; Partial: what there is of it
        std::size_t size;  // the frame's full size, once its header is there
    };

    Next peek() const {
        const Bytes rest = stream_.subspan(position_);
        const auto size = frame::measureFrame(rest, kClientMaxPayload);
        switch (size.status) {
            case frame::FrameStatus::TooLong:
                return {Next::TooLong, {}, 0};
            case frame::FrameStatus::Incomplete:
                return {Next::Partial, rest, size.frameSize};
            case frame::FrameStatus::Complete:
                break;
        }
        return {Next::Whole, rest.first(size.frameSize), size.frameSize};
    }

    Bytes stream_;
    bool closeAtEnd_;
    bool direct_;
    std::size_t position_ = 0;
    bool open_ = false;
    bool certain_ = true;
    AmsAddr local_{};
    std::uint32_t lastInvokeId_ = 0;
};

struct PlannedRequest {
    std::uint16_t commandId;
    std::uint32_t length;
};

void checkSentRequest(std::uint16_t commandId, std::uint32_t invokeId) {
    const auto& sent = tarsen::fuzz::fakeRouterStream().sent;
    FUZZ_CHECK(!sent.empty());
    const auto packet = frame::decodeAmsPacket(sent.back());
    FUZZ_CHECK(packet && packet->header.commandId == commandId);
    FUZZ_CHECK(packet->header.invokeId == invokeId);
}

void runRequest(TcpRouterClient& client, Model& model, const PlannedRequest& plan) {
    const bool wasOpen = model.open();
    // A Write sends `length` bytes, a ReadWrite always 4 (a short name).
    const std::vector<std::uint8_t> writeData(std::max<std::size_t>(plan.length, 4), 0x5A);
    const std::uint32_t readLength = plan.commandId == frame::cmd::Write ? 0 : plan.length;
    std::vector<std::uint8_t> readBuffer(readLength, 0xAA);

    std::int32_t status = 0;
    switch (plan.commandId) {
        case frame::cmd::Read:
            status = client.AdsSyncReadReq(&kTarget, 0xF005, 1, readLength, readBuffer.data());
            break;
        case frame::cmd::Write:
            status = client.AdsSyncWriteReq(&kTarget, 0xF005, 1, plan.length, writeData.data());
            break;
        default:
            status = client.AdsSyncReadWriteReq(&kTarget, 0xF003, 0, readLength, readBuffer.data(),
                                                4, writeData.data());
            break;
    }

    if (!model.certain()) return;
    if (!wasOpen) {
        FUZZ_CHECK(status == status::PortNotOpen);
        FUZZ_CHECK(
            std::all_of(readBuffer.begin(), readBuffer.end(), [](auto b) { return b == 0; }));
        return;
    }
    const auto expected = model.request(plan.commandId, readLength);
    checkSentRequest(plan.commandId, model.lastInvokeId());
    if (!expected) return;
    FUZZ_CHECK(status == expected->status);
    if (status == status::NoError) {
        FUZZ_CHECK(std::equal(readBuffer.begin(), readBuffer.end(), expected->data.begin(),
                              expected->data.end()));
    } else {
        FUZZ_CHECK(
            std::all_of(readBuffer.begin(), readBuffer.end(), [](auto b) { return b == 0; }));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const Bytes input(data, size);
    const std::size_t requestCount = input[2] % 8;
    if (size < 3 + requestCount) return 0;

    std::vector<PlannedRequest> plan;
    for (std::size_t i = 0; i < requestCount; ++i) {
        constexpr std::uint16_t kinds[] = {frame::cmd::Read, frame::cmd::Write,
                                           frame::cmd::ReadWrite};
        const std::uint8_t b = input[3 + i];
        plan.push_back({kinds[b % 3], static_cast<std::uint32_t>(b / 3)});
    }
    const Bytes stream = input.subspan(3 + requestCount);
    const bool closeAtEnd = (input[1] & 1) != 0;

    auto& fake = tarsen::fuzz::fakeRouterStream();
    fake = {};
    fake.incoming = stream;
    fake.chunk = input[0] == 0 ? stream.size() + 1 : input[0];
    fake.closeAtEnd = closeAtEnd;

    const bool direct = (input[1] & 2) != 0;
    Model model(stream, closeAtEnd, direct);
    {
        TcpRouterClient::Direct settings;
        settings.host = "127.0.0.1";
        TcpRouterClient client =
            direct ? TcpRouterClient(settings)
                   : TcpRouterClient("127.0.0.1", 48898, std::chrono::milliseconds(5000));
        const std::int32_t port = client.AdsPortOpen();
        FUZZ_CHECK(port == model.portOpen());

        AmsAddr local{};
        const std::int32_t localStatus = client.AdsGetLocalAddress(&local);
        if (model.open()) {
            FUZZ_CHECK(localStatus == status::NoError);
            FUZZ_CHECK(local.port == model.local().port);
        } else {
            FUZZ_CHECK(localStatus == status::PortNotOpen);
        }

        for (const auto& request : plan) runRequest(client, model, request);

        const std::size_t sentBeforeClose = tarsen::fuzz::fakeRouterStream().sent.size();
        const std::int32_t closeStatus = client.AdsPortClose();
        if (direct) FUZZ_CHECK(tarsen::fuzz::fakeRouterStream().sent.size() == sentBeforeClose);
        if (model.certain()) {
            FUZZ_CHECK(closeStatus == (model.open() ? status::NoError : status::PortNotOpen));
        }
        model.portClose();
        FUZZ_CHECK(client.AdsPortClose() == status::PortNotOpen);
    }
    fake = {};
    return 0;
}
