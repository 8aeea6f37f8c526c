// Writes the seed corpus of the fuzz targets (fuzz/corpus/client_reply, client_session,
// sim_stream and symbol_table) from the frame and symbol entry encoders: a valid frame of every
// kind and the malformed ones the client or the virtual PLC must turn down. Run it from the build
// tree to regenerate the seeds:
//     tarsen_fuzz_write_seeds <repo>/fuzz/corpus
// Findings of the fuzzers are added to the corpus as files of their own, not written here.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/detail/PlcVariables.h"
#include "wire/Frame.h"
#include "wire/SymbolEntry.h"

namespace {

using namespace tarsen::ads;
namespace symbols = tarsen::ads::symbols;
using ByteVector = std::vector<std::uint8_t>;

// Client and PLC share one NetId and differ only in their port, so swapping the two in a route
// shows in the port bytes alone.
constexpr AmsAddr kClient{{{192, 168, 0, 10, 1, 1}}, 30000};
constexpr AmsAddr kPlc{{{192, 168, 0, 10, 1, 1}}, 851};

// The route's order is target, source, invoke id. A reply travels from the PLC to the client, so
// the client comes first here, while requestRoute() below puts the PLC first.
frame::AmsRoute replyTo(std::uint32_t invokeId) {
    return {kClient, kPlc, invokeId};
}

// Gives the encoder a buffer of `capacity` bytes and keeps as many as it says it wrote. `capacity`
// must cover the whole frame; a generous one does no harm, because the resize cuts the zeros left
// behind the frame.
template <typename Encode>
ByteVector encoded(std::size_t capacity, Encode encode) {
    ByteVector out(capacity);
    out.resize(encode(frame::Buffer(out)));
    return out;
}

// The 8 bytes beside the data are the 4-byte result and the 4-byte length. With 4 data bytes the
// AMS data is 12 bytes and the frame 6 + 32 + 12 = 50, the sizes that the patched offsets in
// writeReplySeeds() count on. A refusal in this shape has a result and a length of 0, 46 bytes in
// all.
ByteVector readReply(std::uint32_t invokeId, std::uint32_t result, const ByteVector& data) {
    return encoded(frame::frameSizeForAmsData(8 + data.size()), [&](frame::Buffer out) {
        return frame::encodeReadResponse(out, replyTo(invokeId), result, data);
    });
}
// Same body as a read reply, result, length and data; the command in the AMS header is what tells
// the two apart.
ByteVector readWriteReply(std::uint32_t invokeId, std::uint32_t result, const ByteVector& data) {
    return encoded(frame::frameSizeForAmsData(8 + data.size()), [&](frame::Buffer out) {
        return frame::encodeReadWriteResponse(out, replyTo(invokeId), result, data);
    });
}
// A write is answered with its 4-byte result and no length field. resultOnlyReply() relies on that
// short body.
ByteVector writeReply(std::uint32_t invokeId, std::uint32_t result) {
    return encoded(frame::frameSizeForAmsData(4), [&](frame::Buffer out) {
        return frame::encodeWriteResponse(out, replyTo(invokeId), result);
    });
}
// Here the error stands in the AMS header and no data follows, unlike a refusal by result, whose
// header reports no error. The client has to handle both forms, so the seeds have both.
ByteVector errorReply(std::uint32_t invokeId, std::uint16_t commandId, std::uint32_t amsError) {
    return encoded(frame::frameSizeForAmsData(0), [&](frame::Buffer out) {
        return frame::encodeErrorReply(out, replyTo(invokeId), commandId, amsError);
    });
}
// The reply assigns the client an address: its NetId and `port`. Port 0 is passed for the seeds in
// which no port is handed out.
ByteVector portConnectReply(std::uint16_t port) {
    return encoded(frame::kPortConnectReplySize, [&](frame::Buffer out) {
        return frame::encodePortConnectReply(out, AmsAddr{kClient.netId, port});
    });
}
ByteVector portCloseReply() {
    return encoded(frame::kPortCloseReplySize, frame::encodePortCloseReply);
}
ByteVector routerNote() {
    return encoded(frame::kRouterNoteSize,
                   [](frame::Buffer out) { return frame::encodeRouterNote(out, 1); });
}
// A result-only reply of `commandId`: the 4-byte result, nothing more.
ByteVector resultOnlyReply(std::uint32_t invokeId, std::uint16_t commandId, std::uint32_t result) {
    ByteVector out = writeReply(invokeId, result);
    // Byte 6 + 16 is the low byte of the command id, behind the 6-byte TCP header and 16 bytes of
    // AMS addresses. The high byte keeps the write reply's value, so this works for command ids
    // below 256.
    out[6 + 16] = static_cast<std::uint8_t>(commandId);
    return out;
}

// A notification frame to the client: stamps of samples (handle, value).
struct SeedStamp {
    // Written to the frame as a plain 64-bit number. Apart from one full-width value the seeds use
    // small ones such as 1, 2 and 3.
    std::uint64_t filetime;
    // Samples in frame order. A handle may occur more than once in a stamp, and a value may be
    // empty.
    std::vector<std::pair<std::uint32_t, ByteVector>> samples;
};
// Builds the frame in two passes, first the samples of all stamps and then the stamps that refer
// to them. Both vectors live until the encoder has returned, so views into them stay valid while
// it runs.
ByteVector notification(std::uint32_t invokeId, const std::vector<SeedStamp>& stamps) {
    std::vector<std::vector<frame::NotificationSample>> samples;
    std::vector<frame::NotificationStamp> parts;
    for (const SeedStamp& stamp : stamps) {
        // The reference is good until the next emplace_back, which may move the outer vector's
        // elements; it is not used beyond its own turn of the loop.
        auto& these = samples.emplace_back();
        for (const auto& [handle, value] : stamp.samples) these.push_back({handle, value});
    }
    // Runs after `samples` has its final size, so no later growth can move what is passed to
    // `parts`. Merging the two loops would lose that.
    for (std::size_t i = 0; i < stamps.size(); ++i)
        parts.push_back({stamps[i].filetime, samples[i]});
    // The capacity is computed from the finished stamps, so it follows their number and the sizes
    // of their values.
    return encoded(frame::frameSizeForAmsData(frame::notificationStreamSize(parts)),
                   [&](frame::Buffer out) {
                       return frame::encodeNotificationFrame(out, {kClient, kPlc, invokeId}, parts);
                   });
}

// Overwrites four bytes in place, lowest byte first: 0xFFFFFFF0 at 2 becomes F0 FF FF FF in bytes
// 2 to 5. Nothing is inserted and no other length field is adjusted, which is how the seeds get
// lengths that disagree. `at` + 4 must not exceed the vector's size.
void put32(ByteVector& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Joins the parts in the order given, with nothing between them; an empty part adds nothing.
ByteVector concat(std::initializer_list<ByteVector> parts) {
    ByteVector out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Creates the directory when it is missing and replaces a file of the same name. Files with other
// names stay, so findings kept beside the seeds survive a new run. The temporary stream closes the
// file at the end of the statement.
void write(const std::filesystem::path& dir, const std::string& name, const ByteVector& bytes) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// client_reply: kind (0 Read, 1 Write, 2 ReadWrite, 3 port connect, ..., 9 ReadWrite answered up
// to its length), read length, invoke id.
ByteVector replyInput(std::uint8_t kind, std::uint8_t readLength, std::uint32_t invokeId,
                      const ByteVector& frame) {
    // Two single bytes, then four placeholders that put32() fills with the invoke id, so the reply
    // frame starts at byte 6 of the input.
    ByteVector out{kind, readLength, 0, 0, 0, 0};
    put32(out, 2, invokeId);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// Most malformed seeds start from a valid reply and change one thing, so the input passes the
// earlier checks and reaches the one it is meant for. The invoke id given to replyInput() is that
// of the waiting request; it equals the reply's except where a mismatch is the point.
void writeReplySeeds(const std::filesystem::path& dir) {
    // The little-endian bytes of the REAL 12.5: 0x41480000.
    const ByteVector value{0x00, 0x00, 0x48, 0x41};
    // Handle 42 (0x2A) as a little-endian 32-bit number.
    const ByteVector handle{0x2A, 0x00, 0x00, 0x00};
    const ByteVector read = readReply(7, 0, value);

    write(dir, "read-ok", replyInput(0, 4, 7, read));
    write(dir, "read-empty-ok", replyInput(0, 0, 7, readReply(7, 0, {})));
    // 0x710 is 1808, symbol not found. The reply still has its length field, set to 0; the next
    // seed carries the same result without that field.
    write(dir, "read-refused", replyInput(0, 4, 7, readReply(7, 0x710, {})));
    write(dir, "read-result-only",
          replyInput(0, 4, 7, resultOnlyReply(7, frame::cmd::Read, 0x710)));
    write(dir, "read-ams-error", replyInput(0, 4, 7, errorReply(7, frame::cmd::Read, 6)));
    // Well-formed frames whose data is one byte off the 4 asked for, 3 here and 5 in the next
    // seed. Their length fields are all consistent, so the frame alone gives no sign of it.
    write(dir, "read-shorter-than-asked", replyInput(0, 4, 7, readReply(7, 0, {1, 2, 3})));
    write(dir, "read-longer-than-asked", replyInput(0, 4, 7, readReply(7, 0, {1, 2, 3, 4, 5})));
    ByteVector lengthField = read;
    // Offset 42 lies behind both headers and the result: the read reply's own length field. The
    // TCP and AMS lengths stay right.
    put32(lengthField, 6 + 32 + 4, 5);  // says 5 bytes, carries 4
    write(dir, "read-length-field-disagrees", replyInput(0, 4, 7, lengthField));
    ByteVector dataLength = read;
    // Offset 26 is the AMS header's data length, which should be 12 here. The TCP length still
    // fits the bytes, so the two headers contradict each other.
    put32(dataLength, 6 + 20, 100);  // AMS data length above what follows
    write(dir, "read-ams-length-disagrees", replyInput(0, 4, 7, dataLength));
    ByteVector tcpLength = read;
    // The true value is 44. With the 6-byte TCP header added, 0xFFFFFFFF wraps round to 5 in
    // 32-bit arithmetic, so a size computed that way would look tiny instead of huge.
    put32(tcpLength, 2, 0xFFFFFFFF);
    write(dir, "read-tcp-length-huge", replyInput(0, 4, 7, tcpLength));
    ByteVector request = read;
    // Byte 24 is the low byte of the state flags. Without the response bit the frame is a request,
    // although the rest matches the awaited reply.
    request[6 + 18] = 0x04;  // state flags of a request
    write(dir, "read-no-response-flag", replyInput(0, 4, 7, request));
    // The frame is the untouched valid reply to request 7; the mismatch comes from the input
    // header, which has the client waiting for 8.
    write(dir, "read-wrong-invoke-id", replyInput(0, 4, 8, read));
    write(dir, "read-answered-as-write", replyInput(0, 4, 7, writeReply(7, 0)));
    // The last data byte is missing while all length fields still count it, so the frame is never
    // complete.
    write(dir, "read-truncated", replyInput(0, 4, 7, ByteVector(read.begin(), read.end() - 1)));
    // 38 bytes are the TCP header and the AMS header, 6 + 32. The lengths promise 12 more bytes
    // that do not come.
    write(dir, "read-headers-only",
          replyInput(0, 4, 7, ByteVector(read.begin(), read.begin() + 38)));
    write(dir, "read-router-note", replyInput(0, 4, 7, routerNote()));

    write(dir, "write-ok", replyInput(1, 0, 9, writeReply(9, 0)));
    write(dir, "write-refused", replyInput(1, 0, 9, writeReply(9, 0x705)));
    write(dir, "write-ams-error", replyInput(1, 0, 9, errorReply(9, frame::cmd::Write, 7)));
    // The command is Write, so the frame is addressed to the right kind of request, but its body
    // is 8 bytes where a write reply has 4.
    write(dir, "write-with-data", replyInput(1, 0, 9, [] {
              ByteVector r = readReply(9, 0, {});  // result and length: 8 bytes
              r[6 + 16] = frame::cmd::Write;
              return r;
          }()));
    // The opposite case: the command says Read, but the body stops after the result and lacks the
    // length a read reply has. The result is 0, so it cannot be taken for a short refusal.
    write(dir, "write-answered-as-read", replyInput(1, 0, 9, [] {
              ByteVector r = writeReply(9, 0);
              r[6 + 16] = frame::cmd::Read;
              return r;
          }()));

    write(dir, "readwrite-ok", replyInput(2, 4, 3, readWriteReply(3, 0, handle)));
    // ByteVector(32, 7) with round brackets is 32 bytes of value 7; curly brackets would give the
    // two bytes 32 and 7.
    write(dir, "readwrite-long-read-ok",
          replyInput(2, 32, 3, readWriteReply(3, 0, ByteVector(32, 7))));
    write(dir, "readwrite-not-found", replyInput(2, 4, 3, readWriteReply(3, 0x710, {})));
    write(dir, "readwrite-result-only",
          replyInput(2, 4, 3, resultOnlyReply(3, frame::cmd::ReadWrite, 0x710)));
    write(dir, "readwrite-no-more-handles", replyInput(2, 4, 3, readWriteReply(3, 0x716, {})));
    write(dir, "readwrite-ams-error", replyInput(2, 4, 3, errorReply(3, frame::cmd::ReadWrite, 6)));
    write(dir, "readwrite-longer-than-asked",
          replyInput(2, 4, 3, readWriteReply(3, 0, ByteVector(8, 1))));
    // Symbol information by name: the entry as long as it is, within the room asked for.
    write(dir, "readwrite-up-to-shorter-ok",
          replyInput(9, 64, 3, readWriteReply(3, 0, ByteVector(40, 7))));
    // The lower end of what kind 9 allows: success with no data at all, where 64 bytes of room
    // were offered.
    write(dir, "readwrite-up-to-empty-ok", replyInput(9, 64, 3, readWriteReply(3, 0, {})));
    // One byte more than the room of 64. The seeds of 40, 0 and 65 bytes cover the inside and both
    // edges of "up to its length".
    write(dir, "readwrite-up-to-longer-than-asked",
          replyInput(9, 64, 3, readWriteReply(3, 0, ByteVector(65, 7))));
    write(dir, "readwrite-up-to-not-found", replyInput(9, 64, 3, readWriteReply(3, 0x710, {})));

    // Port connect frames have no AMS header and so no invoke id; the 0 in the input is a filler.
    write(dir, "portconnect-ok", replyInput(3, 0, 0, portConnectReply(30000)));
    write(dir, "portconnect-port-0", replyInput(3, 0, 0, portConnectReply(0)));
    ByteVector shortConnect = portConnectReply(30000);
    // Cut to the 6-byte TCP header and the 6-byte NetId, without the 2-byte port. The length is
    // then set to 6 to match, so the frame is complete and wrong only in its size for this kind of
    // reply.
    shortConnect.resize(12);
    put32(shortConnect, 2, 6);
    write(dir, "portconnect-short", replyInput(3, 0, 0, shortConnect));
    write(dir, "portconnect-router-note", replyInput(3, 0, 0, routerNote()));
    // No frame at all: the input ends after its 6 header bytes.
    write(dir, "empty", replyInput(0, 4, 0, {}));

    // The 8 bytes are a 4-byte result and two 16-bit states.
    ByteVector state = encoded(frame::frameSizeForAmsData(8), [](frame::Buffer out) {
        return frame::encodeReadStateResponse(out, replyTo(5), {0, 5, 0});
    });
    write(dir, "readstate-ok", replyInput(4, 0, 5, state));
    write(dir, "readstate-refused",
          replyInput(4, 0, 5, resultOnlyReply(5, frame::cmd::ReadState, 0x701)));
    // Result 0 with the two states left out. The same short form as the refusal above, but
    // reporting success.
    write(dir, "readstate-result-only-ok",
          replyInput(4, 0, 5, resultOnlyReply(5, frame::cmd::ReadState, 0)));
    // 24 bytes of data: the result, version, revision, build and a 16-byte name. The empty braces
    // zero the name, so the five bytes behind the 11 copied characters are NULs.
    frame::DeviceInfoResponse info{0, 3, 1, 4024, {}};
    std::memcpy(info.name, "PLC Runtime", 11);
    write(dir, "deviceinfo-ok",
          replyInput(5, 0, 6, encoded(frame::frameSizeForAmsData(24), [&](frame::Buffer out) {
                         return frame::encodeReadDeviceInfoResponse(out, replyTo(6), info);
                     })));
    // Takes result and handle independently, so a success with handle 0 can be built. The invoke
    // id is fixed at 8, which the seeds below must pass on.
    const auto added = [](std::uint32_t result, std::uint32_t notificationHandle) {
        return encoded(frame::frameSizeForAmsData(8), [&](frame::Buffer out) {
            return frame::encodeAddNotificationResponse(out, replyTo(8),
                                                        {result, notificationHandle});
        });
    };
    write(dir, "add-notification-ok", replyInput(6, 0, 8, added(0, 0x1234)));
    write(dir, "add-notification-handle-0", replyInput(6, 0, 8, added(0, 0)));
    write(dir, "add-notification-refused",
          replyInput(6, 0, 8, resultOnlyReply(8, frame::cmd::AddDeviceNotification, 0x713)));
    write(dir, "delete-notification-ok",
          replyInput(7, 0, 9, resultOnlyReply(9, frame::cmd::DeleteDeviceNotification, 0)));
    write(dir, "delete-notification-refused",
          replyInput(7, 0, 9, resultOnlyReply(9, frame::cmd::DeleteDeviceNotification, 0x714)));

    // Notification frames (byte 1: handles 0 and 1 registered, a queue of 1 sample and 24
    // bytes), with the invoke id of the request in flight.
    const ByteVector one = notification(7, {{{0x01DB123456789ABCULL, {{0, {1, 2, 3, 4}}}}}});
    write(dir, "notification-one-sample", replyInput(8, 0x13, 7, one));
    // Handles 0 and 1 are registered and 2 is not, so known and unknown samples alternate inside
    // one frame. Value sizes run from 0 to 9 bytes, and there are more samples than the queue of
    // one can take.
    write(dir, "notification-several-stamps",
          replyInput(8, 0x13, 7,
                     notification(7, {{1, {{0, {1, 2, 3, 4}}, {1, {5}}, {2, {6, 6}}}},
                                      {2, {{0, {7, 7, 7, 7}}, {1, ByteVector(9, 1)}}},
                                      {3, {{1, {8}}, {0, {9, 9, 9, 9}}, {1, {}}}}})));
    ByteVector lengthDisagrees = one;
    // The first field of the notification stream is its length; one more than the truth makes it
    // disagree with the AMS data length.
    lengthDisagrees[frame::kTcpHeaderSize + frame::kAmsHeaderSize] += 1;
    write(dir, "notification-length-disagrees", replyInput(8, 0x13, 7, lengthDisagrees));
    ByteVector sizePastEnd = one;
    // Behind the stream's length and stamp count (8 bytes), the stamp's time and sample count (12)
    // and the sample's handle (4) stands the sample's size. It says 5, but 4 bytes are left in the
    // frame.
    sizePastEnd[frame::kTcpHeaderSize + frame::kAmsHeaderSize + 8 + 12 + 4] = 5;
    write(dir, "notification-size-past-the-end", replyInput(8, 0x13, 7, sizePastEnd));
    ByteVector countPastEnd = one;
    // The stamp count claims two stamps where the data ends after the first.
    countPastEnd[frame::kTcpHeaderSize + frame::kAmsHeaderSize + 4] = 2;
    write(dir, "notification-count-past-the-end", replyInput(8, 0x13, 7, countPastEnd));
}

// client_session: chunk size, flags (bit 0: the router closes at the end), request count,
// plan bytes (b % 3: 0 Read, 1 Write, 2 ReadWrite; b / 3: length), then the stream.
ByteVector sessionInput(std::uint8_t chunk, bool closeAtEnd, const ByteVector& plan,
                        const ByteVector& stream) {
    // The plan's size is stored in one byte, so a plan can hold at most 255 requests. The reader
    // needs that count to find where the plan ends and the stream begins.
    ByteVector out{chunk, static_cast<std::uint8_t>(closeAtEnd ? 1 : 0),
                   static_cast<std::uint8_t>(plan.size())};
    out.insert(out.end(), plan.begin(), plan.end());
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

// The three helpers invert the plan's b % 3 and b / 3. readOf(4) is 12: 12 % 3 = 0, a Read, and 12
// / 3 = 4 bytes. The largest length that fits in a byte is 85.
constexpr std::uint8_t readOf(std::uint8_t length) {
    return static_cast<std::uint8_t>(3 * length);
}
// writeOf(1) is 4: 4 % 3 = 1, a Write, and 4 / 3 = 1 byte. Lengths go up to 84; 85 would give 256
// and wrap to 0, a Read of nothing.
constexpr std::uint8_t writeOf(std::uint8_t length) {
    return static_cast<std::uint8_t>(3 * length + 1);
}
// readWriteOf(4) is 14: 14 % 3 = 2, a ReadWrite, and 14 / 3 = 4 bytes to read. Here too 84 is the
// longest.
constexpr std::uint8_t readWriteOf(std::uint8_t length) {
    return static_cast<std::uint8_t>(3 * length + 2);
}

// Direct mode (flags bit 1): the client names its own address, 127.0.0.1.1.1:32768 over the
// fake socket, and replies must be addressed to it.
ByteVector directInput(std::uint8_t chunk, bool closeAtEnd, const ByteVector& plan,
                       const ByteVector& stream) {
    ByteVector out = sessionInput(chunk, closeAtEnd, plan, stream);
    // Sets bit 1 of the flags byte and leaves bit 0 as sessionInput() wrote it, so a direct
    // session that closes at the end has flags 3.
    out[1] |= 2;
    return out;
}

// `reply` addressed to `to` instead of the router-mode client.
ByteVector addressedTo(ByteVector reply, const AmsAddr& to) {
    // The AMS header begins with the target, 6 bytes of NetId and the port with its low byte
    // first; port 32768 becomes 00 80. The source stays the PLC. `reply` is a copy, so the
    // caller's frame is unchanged.
    std::memcpy(reply.data() + frame::kTcpHeaderSize, to.netId.b, 6);
    reply[frame::kTcpHeaderSize + 6] = static_cast<std::uint8_t>(to.port);
    reply[frame::kTcpHeaderSize + 7] = static_cast<std::uint8_t>(to.port >> 8);
    return reply;
}

// Uses the same plan as the router-mode sessions, with replies numbered from 1 in plan order.
// There are no port connect or close frames in these streams, as the client brings its own
// address.
void writeDirectSessionSeeds(const std::filesystem::path& dir, const ByteVector& plan) {
    constexpr AmsAddr kUs{{{127, 0, 0, 1, 1, 1}}, 32768};
    const ByteVector value{0x00, 0x00, 0x48, 0x41};
    const auto toUs = [&](const ByteVector& reply) { return addressedTo(reply, kUs); };
    write(dir, "direct-session-ok",
          directInput(
              0, false, plan,
              concat({toUs(readWriteReply(1, 0, {0x2A, 0, 0, 0})), toUs(readReply(2, 0, value)),
                      toUs(writeReply(3, 0)), toUs(readReply(4, 0, value))})));
    // Request 1 first gets two replies with the right invoke id and command but the wrong address,
    // one by NetId, one by port. They carry handle 7 and the real one 0x2A, so a reply wrongly
    // taken would be visible. The reply to the router-mode client ahead of the write's is wrong in
    // address and command. Request 4 is left without an answer.
    write(dir, "direct-replies-to-other-addresses",
          directInput(
              9, false, plan,
              concat(
                  {addressedTo(readWriteReply(1, 0, {7, 0, 0, 0}), {{{127, 0, 0, 2, 1, 1}}, 32768}),
                   addressedTo(readWriteReply(1, 0, {7, 0, 0, 0}), {kUs.netId, 32769}),
                   toUs(readWriteReply(1, 0, {0x2A, 0, 0, 0})), toUs(readReply(2, 0, value)),
                   readReply(3, 0, value), toUs(writeReply(3, 0))})));
    write(dir, "direct-closed-before-any-reply", directInput(0, true, plan, {}));
}

void writeSessionSeeds(const std::filesystem::path& dir) {
    // A handle lookup, a read, a write of one byte and a read. Requests are numbered from 1 in
    // this order, so the replies below must carry invoke ids 1 to 4 with the matching commands;
    // changing the plan means changing the streams too.
    const ByteVector plan{readWriteOf(4), readOf(4), writeOf(1), readOf(4)};
    const ByteVector value{0x00, 0x00, 0x48, 0x41};
    const ByteVector goodSession = concat(
        {portConnectReply(30000), readWriteReply(1, 0, {0x2A, 0, 0, 0}), readReply(2, 0, value),
         writeReply(3, 0), readReply(4, 0, value), portCloseReply()});

    write(dir, "session-ok", sessionInput(0, false, plan, goodSession));
    // The same bytes as the seed before, delivered one at a time, so the client has to resume in
    // the middle of headers and fields.
    write(dir, "session-ok-byte-by-byte", sessionInput(1, false, plan, goodSession));
    write(dir, "session-ok-in-odd-chunks", sessionInput(7, true, plan, goodSession));
    // Replies to requests 1 and 2 turn up again after those were answered, and the second copy has
    // another command as well. The client has to pass over them and the router notes. The stream
    // has no port close reply.
    write(dir, "session-notes-and-late-replies",
          sessionInput(5, false, plan,
                       concat({routerNote(), portConnectReply(30000), routerNote(),
                               readWriteReply(1, 0, {0x2A, 0, 0, 0}), readReply(1, 0, value),
                               readReply(2, 0, value), writeReply(2, 0), writeReply(3, 0),
                               routerNote(), readReply(4, 0, value)})));
    // Notifications between the requests and their replies, one with the invoke id of the
    // request in flight, one larger than the client's first buffer: none is taken for a reply.
    write(dir, "session-notifications-among-replies",
          sessionInput(3, false, plan,
                       concat({portConnectReply(30000), notification(1, {{1, {{5, {1, 2, 3, 4}}}}}),
                               readWriteReply(1, 0, {0x2A, 0, 0, 0}),
                               notification(2, {{2, {{5, ByteVector(6000, 0xEE)}}}}),
                               readReply(2, 0, value), writeReply(3, 0),
                               notification(9, {{3, {{5, {1}}, {6, {2}}}}, {4, {{5, {3}}}}}),
                               readReply(4, 0, value)})));
    // Four ways of failing in one session: a result with a length of 0, a result alone, an error
    // in the AMS header, and a success with 2 bytes where 4 were asked.
    write(dir, "session-refusals",
          sessionInput(0, false, plan,
                       concat({portConnectReply(30000), readWriteReply(1, 0x710, {}),
                               resultOnlyReply(2, frame::cmd::Read, 0x710),
                               errorReply(3, frame::cmd::Write, 6), readReply(4, 0, {1, 2})})));
    // A late reply too large for the client's buffer, then the real one: the client must skip
    // exactly the large frame, arriving in pieces.
    write(dir, "session-oversized-late-reply",
          sessionInput(100, false, {readOf(4), readOf(4)},
                       concat({portConnectReply(30000), readReply(77, 0, ByteVector(6000, 0xEE)),
                               readReply(1, 0, value), readReply(2, 0, value)})));
    // Our own reply too large for the buffer: turned down, and the next request still works.
    write(dir, "session-oversized-own-reply",
          sessionInput(64, false, {readOf(4), readOf(4)},
                       concat({portConnectReply(30000), readReply(1, 0, ByteVector(6000, 0xEE)),
                               readReply(2, 0, value)})));
    ByteVector huge = readReply(1, 0, value);
    // Unlike 0xFFFFFFFF, this length does not wrap when the 6-byte header is added: the sum is
    // 0xFFFFFFF6, so it tests the bound itself rather than the addition.
    put32(huge, 2, 0xFFFFFFF0);
    write(dir, "session-huge-length",
          sessionInput(0, false, plan, concat({portConnectReply(30000), huge})));
    // This seed and the next have the same stream and differ in the close flag: first the router
    // goes quiet with the connection open, then it closes it.
    write(dir, "session-stalled-after-connect",
          sessionInput(0, false, plan, portConnectReply(30000)));
    write(dir, "session-closed-after-connect",
          sessionInput(0, true, plan, portConnectReply(30000)));
    ByteVector halfReply = readWriteReply(1, 0, {1, 0, 0, 0});
    // The whole reply has 50 bytes; 20 end inside the AMS header, before the invoke id, so the
    // client cannot yet tell whose reply it is when the connection closes.
    halfReply.resize(20);
    write(dir, "session-half-reply",
          sessionInput(3, true, plan, concat({portConnectReply(30000), halfReply})));
    write(dir, "session-no-port", sessionInput(0, false, plan, portConnectReply(0)));
    // Sessions that end in a flood of frames that are not the awaited answer, as a router that
    // keeps the client's buffer full would send them: router notes, replies to no request of
    // ours, and notes in place of the port-close reply.
    const auto repeated = [](const ByteVector& frame, int times) {
        ByteVector out;
        for (int i = 0; i < times; ++i) out.insert(out.end(), frame.begin(), frame.end());
        return out;
    };
    write(dir, "session-flood-of-notes",
          sessionInput(0, false, plan,
                       concat({portConnectReply(30000), repeated(routerNote(), 2000)})));
    // 0x7777 is no invoke id of the plan, so none of the 500 replies belongs to a request. Each is
    // 50 bytes long and the chunks are 61, so the frames keep shifting against the chunk borders.
    write(dir, "session-flood-of-other-replies",
          sessionInput(61, false, plan,
                       concat({portConnectReply(30000), readWriteReply(1, 0, {0x2A, 0, 0, 0}),
                               repeated(readReply(0x7777, 0, value), 500)})));
    // All four requests are answered first; the notes then stand where the port close reply is
    // due.
    write(dir, "session-flood-at-port-close",
          sessionInput(0, false, plan,
                       concat({portConnectReply(30000), readWriteReply(1, 0, {0x2A, 0, 0, 0}),
                               readReply(2, 0, value), writeReply(3, 0), readReply(4, 0, value),
                               repeated(routerNote(), 2000)})));
    write(dir, "session-silent", sessionInput(0, false, plan, {}));
    writeDirectSessionSeeds(dir, plan);
    write(dir, "session-garbage",
          sessionInput(2, true, plan, ByteVector{0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03}));
}

// sim_stream: piece size, then the request stream of one connection.
ByteVector streamInput(std::uint8_t piece, const ByteVector& stream) {
    // Piece size 0 makes the target deliver the stream at once; any other value is the number of
    // bytes appended at a time.
    ByteVector out{piece};
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

// The NetId must be the one the sim_stream target gives its virtual PLC (kPlcNetId there). With
// another, the requests would be turned down for their address before their content is looked at.
constexpr AmsAddr kToPlc{{{5, 21, 69, 109, 1, 1}}, 851};
// Same NetId as the PLC, told apart by port. portCloseRequest() names the same port 32768.
constexpr AmsAddr kFromClient{{{5, 21, 69, 109, 1, 1}}, 32768};

// Target first, then source: the direction opposite to replyTo(). The default target is the PLC's
// runtime port; callers override it to reach the system service or an address nobody serves.
frame::AmsRoute requestRoute(std::uint32_t invokeId, AmsAddr target = kToPlc) {
    return {target, kFromClient, invokeId};
}

// The 16 bytes ahead of the name are group, offset, read length and write length. The name goes
// out exactly as given, without a NUL unless the string contains one. The reply is a 4-byte
// handle, so a `readLength` below 4 asks for too little room.
ByteVector handleRequest(std::uint32_t invokeId, const std::string& name,
                         std::uint32_t readLength = 4) {
    const ByteVector bytes(name.begin(), name.end());
    return encoded(frame::frameSizeForAmsData(16 + bytes.size()), [&](frame::Buffer out) {
        return frame::encodeReadWriteRequest(out, requestRoute(invokeId),
                                             {ADSIGRP_SYM_HNDBYNAME, 0, readLength, bytes});
    });
}
ByteVector readWriteRequest(std::uint32_t invokeId, std::uint32_t group, const std::string& name,
                            std::uint32_t readLength, std::uint32_t offset = 0) {
    const ByteVector bytes(name.begin(), name.end());
    return encoded(frame::frameSizeForAmsData(16 + bytes.size()), [&](frame::Buffer out) {
        return frame::encodeReadWriteRequest(out, requestRoute(invokeId),
                                             {group, offset, readLength, bytes});
    });
}
// A read request has 12 bytes of data: group, offset and length. `target` can be replaced here,
// which the seeds for wrong addresses and for the system service use.
ByteVector readRequest(std::uint32_t invokeId, std::uint32_t group, std::uint32_t offset,
                       std::uint32_t length, AmsAddr target = kToPlc) {
    return encoded(frame::frameSizeForAmsData(12), [&](frame::Buffer out) {
        return frame::encodeReadRequest(out, requestRoute(invokeId, target),
                                        {group, offset, length});
    });
}
// 12 bytes of group, offset and length, followed by the data itself.
ByteVector writeRequest(std::uint32_t invokeId, std::uint32_t group, std::uint32_t offset,
                        const ByteVector& data) {
    return encoded(frame::frameSizeForAmsData(12 + data.size()), [&](frame::Buffer out) {
        return frame::encodeWriteRequest(out, requestRoute(invokeId), {group, offset, data});
    });
}
ByteVector portConnectRequest() {
    return encoded(frame::kPortConnectRequestSize,
                   [](frame::Buffer out) { return frame::encodePortConnectRequest(out, 0); });
}
ByteVector portCloseRequest() {
    return encoded(frame::kPortCloseRequestSize,
                   [](frame::Buffer out) { return frame::encodePortCloseRequest(out, 32768); });
}

// `handle` goes into the index offset field: with the default group it is a symbol handle, with
// another group a plain offset. The cycle is in units of 100 ns, so 1'000'000 is 100 ms and 10 is
// 1 microsecond. The field between mode and cycle is always sent as 0.
ByteVector addNotificationRequest(std::uint32_t invokeId, std::uint32_t handle,
                                  std::uint32_t length, std::uint32_t mode,
                                  std::uint32_t cycle100ns,
                                  std::uint32_t group = ADSIGRP_SYM_VALBYHND) {
    return encoded(
        frame::frameSizeForAmsData(frame::kAddNotificationRequestDataSize), [&](frame::Buffer out) {
            return frame::encodeAddNotificationRequest(
                out, requestRoute(invokeId), {group, handle, length, mode, 0, cycle100ns});
        });
}
// `handle` here is a notification's handle, from the reply to the add request, not a symbol's.
ByteVector deleteNotificationRequest(std::uint32_t invokeId, std::uint32_t handle) {
    return encoded(frame::frameSizeForAmsData(frame::kDeleteNotificationRequestDataSize),
                   [&](frame::Buffer out) {
                       return frame::encodeDeleteNotificationRequest(out, requestRoute(invokeId),
                                                                     handle);
                   });
}

// The program's description of its symbols, the symbol version and the data area, as the virtual
// PLC's stream takes them.
void writeSymbolStreamSeeds(const std::filesystem::path& dir) {
    // In this group a variable is addressed by its offset, so the requests below need no handle
    // first.
    constexpr std::uint32_t kDataArea = 0x4040;
    // The group that answers with the 8-byte form of the upload counts; ADSIGRP_SYM_UPLOADINFO2
    // has the 24-byte form.
    constexpr std::uint32_t kShortUploadInfo = 0xF00C;
    const std::string target = "GVL_VISU.grTargetPosition";
    // The order carries meaning: request 13 adds a notification on offset 0x1018 before request 14
    // writes there, so the value changes while it is watched. The target steps its clock 1 ms
    // after a frame, far more than the 1 microsecond cycle of request 13.
    const ByteVector symbols = concat({
        readWriteRequest(1, ADSIGRP_SYM_INFOBYNAMEEX, target, 0xFFFF),
        readWriteRequest(2, ADSIGRP_SYM_INFOBYNAMEEX, "gvl_visu.gbmovey_fw", 0xFFFF),
        readWriteRequest(3, ADSIGRP_SYM_INFOBYNAMEEX, target, 10),            // too short: 1797
        readWriteRequest(4, ADSIGRP_SYM_INFOBYNAMEEX, "GVL_VISU.x", 0xFFFF),  // 1808
        readWriteRequest(5, ADSIGRP_SYM_INFOBYNAMEEX, target, 0xFFFF, 1),     // offset 1: 1795
        readRequest(6, ADSIGRP_SYM_UPLOADINFO2, 0, 24),
        readRequest(7, kShortUploadInfo, 0, 8),
        readRequest(8, ADSIGRP_SYM_UPLOAD, 0, 0xFFFF),
        readRequest(9, ADSIGRP_SYM_UPLOAD, 0, 100),  // shorter than the table: 1797
        readRequest(10, ADSIGRP_SYM_VERSION, 0, 1),
        addNotificationRequest(11, 0, 1, frame::mode::ServerOnChange, 100'000, ADSIGRP_SYM_VERSION),
        addNotificationRequest(12, 0, 1, frame::mode::ServerCycle, 10, ADSIGRP_SYM_VERSION),
        addNotificationRequest(13, 0x1018, 4, frame::mode::ServerOnChange, 10, kDataArea),
        writeRequest(14, kDataArea, 0x1018, {0x00, 0x00, 0x48, 0x41}),
        readRequest(15, kDataArea, 0x1000, 1),
        readRequest(16, kDataArea, 0x1001, 4),  // another length: 1797
        readRequest(17, kDataArea, 0x1009, 4),  // inside a REAL: 1795
        encoded(frame::frameSizeForAmsData(0),
                [](frame::Buffer out) {
                    // State and device information are asked of the system service port as well as
                    // the runtime's. The last request shows the limit: the symbol version is not
                    // served on that port.
                    return frame::encodeReadStateRequest(
                        out, requestRoute(18, {kToPlc.netId, kSystemServicePort}));
                }),
        encoded(frame::frameSizeForAmsData(0),
                [](frame::Buffer out) {
                    return frame::encodeReadDeviceInfoRequest(
                        out, requestRoute(19, {kToPlc.netId, kSystemServicePort}));
                }),
        readRequest(20, ADSIGRP_SYM_VERSION, 0, 1, {kToPlc.netId, kSystemServicePort}),  // 1793
    });
    write(dir, "symbols", streamInput(0, symbols));
    // The same stream in pieces of 11 bytes, which cut headers and data at varying places.
    write(dir, "symbols-in-odd-pieces", streamInput(11, symbols));
}

void writeStreamSeeds(const std::filesystem::path& dir) {
    const ByteVector real{0x00, 0x00, 0x48, 0x41};
    // The stream is fixed in advance and cannot read handles from replies, so it names 1, 2 and 3
    // outright. They mean the three names looked up first only as long as a new connection numbers
    // its handles in that order; moving or adding a lookup changes what the later requests touch.
    // Request 3 sends its name with a trailing NUL and offers 8 bytes for the handle.
    const ByteVector session = concat({
        portConnectRequest(),
        encoded(frame::kGetLocalNetIdRequestSize, frame::encodeGetLocalNetIdRequest),
        handleRequest(1, "GVL_VISU.grTargetPosition"),
        handleRequest(2, "gvl_visu.gbmovex_fw"),
        handleRequest(3, std::string("GVL_VISU.grPosPin1X") + '\0', 8),
        writeRequest(4, ADSIGRP_SYM_VALBYHND, 1, real),
        writeRequest(5, ADSIGRP_SYM_VALBYHND, 2, {1}),
        readRequest(6, ADSIGRP_SYM_VALBYHND, 3, 4),
        readRequest(7, ADSIGRP_SYM_VALBYHND, 1, 4),
        writeRequest(8, ADSIGRP_SYM_RELEASEHND, 0, {1, 0, 0, 0}),
        readRequest(9, ADSIGRP_SYM_VALBYHND, 1, 4),  // released: 1808
        encoded(
            frame::frameSizeForAmsData(0),
            [](frame::Buffer out) { return frame::encodeReadStateRequest(out, requestRoute(10)); }),
        encoded(frame::frameSizeForAmsData(0),
                [](frame::Buffer out) {
                    return frame::encodeReadDeviceInfoRequest(out, requestRoute(11));
                }),
        portCloseRequest(),
    });
    write(dir, "session-all-at-once", streamInput(0, session));
    write(dir, "session-byte-by-byte", streamInput(1, session));
    write(dir, "session-in-odd-pieces", streamInput(13, session));

    ByteVector unknownCommand = readRequest(1, ADSIGRP_SYM_VALBYHND, 1, 4);
    unknownCommand[6 + 16] = 5;  // write control, a command this server does not serve
    ByteVector fromAClient = readRequest(2, ADSIGRP_SYM_VALBYHND, 1, 4);
    // With the response bit set the target expects no reply at all, not even an error; answering
    // replies could set two peers answering each other forever.
    fromAClient[6 + 18] = 0x05;  // a reply sent to the server
    ByteVector dataLength = readRequest(3, ADSIGRP_SYM_VALBYHND, 1, 4);
    // The true data length is 12. The TCP length is untouched, so the processor can still find the
    // next frame.
    put32(dataLength, 6 + 20, 11);  // AMS data length disagrees with the frame
    // The zeroed command field marks an AMS packet, and the 10 bytes behind the TCP header are
    // fewer than the 32 of an AMS header. With the length set to 10 the frame is complete, so it
    // must be skipped without a reply and the stream goes on.
    ByteVector headerless(frame::kTcpHeaderSize + 10, 0);
    put32(headerless, 2, 10);  // an AMS packet too short for its header
    // All refusals fit in one stream because a refused AMS request leaves the connection open.
    // Requests 7 and 8 differ from valid ones in their target alone, one by NetId and one by port
    // 852.
    write(dir, "refusals",
          streamInput(
              0, concat({portConnectRequest(), handleRequest(1, "GVL_VISU.NoSuchThing"),
                         handleRequest(2, "GVL_VISU.grTargetPosition", 2),
                         readRequest(3, 0x4020, 0, 4), readRequest(4, ADSIGRP_SYM_VALBYHND, 99, 4),
                         writeRequest(5, ADSIGRP_SYM_VALBYHND, 99, {1}),
                         writeRequest(6, ADSIGRP_SYM_RELEASEHND, 0, {1, 2}),
                         readRequest(7, ADSIGRP_SYM_VALBYHND, 1, 4, {{{1, 2, 3, 4, 5, 6}}, 851}),
                         readRequest(8, ADSIGRP_SYM_VALBYHND, 1, 4, {kToPlc.netId, 852}),
                         unknownCommand, fromAClient, dataLength, headerless, routerNote()})));
    ByteVector shortDelete = deleteNotificationRequest(9, 1);
    shortDelete.pop_back();
    // Both lengths are brought in line with the missing byte: the frame shrinks from 42 to 41
    // bytes, so the TCP length is 35 and the AMS data length 3. What remains wrong is the handle
    // itself, 3 bytes instead of 4.
    put32(shortDelete, 2, static_cast<std::uint32_t>(shortDelete.size() - 6));
    put32(shortDelete, 6 + 20, 3);
    // Two numberings meet here: add requests name symbol handles, delete requests notification
    // handles. Both are written as 1 and 2, counting on a new connection to hand them out in
    // order. Request 4 uses a 1 microsecond cycle, shorter than the 1 ms the target's clock steps
    // after a frame, so notifications flow between the replies.
    const ByteVector notifications = concat({
        handleRequest(1, "GVL_VISU.grPosPin1X"), handleRequest(2, "GVL_VISU.gbMoveX_FW"),
        addNotificationRequest(3, 1, 4, frame::mode::ServerOnChange, 1'000'000),
        addNotificationRequest(4, 2, 1, frame::mode::ServerCycle, 10),
        addNotificationRequest(5, 1, 1, frame::mode::ServerOnChange, 0),   // wrong length: 1797
        addNotificationRequest(6, 1, 4, 1, 0),                             // a client mode: 1811
        addNotificationRequest(7, 99, 4, frame::mode::ServerCycle, 0),     // no such handle: 1808
        deleteNotificationRequest(8, 1), deleteNotificationRequest(9, 1),  // deleted already: 1812
        shortDelete, writeRequest(10, ADSIGRP_SYM_RELEASEHND, 0, {2, 0, 0, 0}),
        deleteNotificationRequest(11, 2),  // its handle released: the notification stays
    });
    write(dir, "notifications", streamInput(0, notifications));
    write(dir, "notifications-in-odd-pieces", streamInput(7, notifications));
    writeSymbolStreamSeeds(dir);
    ByteVector tooLong(frame::kTcpHeaderSize, 0);
    // One byte above 64 KiB. The header alone is enough, as the stream is broken by the length
    // before any payload arrives. The port connect ahead of it shows that frames before the break
    // are still answered.
    put32(tooLong, 2, 64 * 1024 + 1);
    write(dir, "length-above-the-limit", streamInput(0, concat({portConnectRequest(), tooLong})));
    ByteVector huge(frame::kTcpHeaderSize, 0);
    // Adding the 6-byte header in 32 bits would wrap to 5, less than the bytes already received,
    // so this catches a size check done after such a sum.
    put32(huge, 2, 0xFFFFFFFF);
    write(dir, "length-0xffffffff", streamInput(0, huge));
    ByteVector half = handleRequest(1, "GVL_VISU.grTargetPosition");
    // The name has 25 characters, so the frame is 6 + 32 + 16 + 25 = 79 bytes and 39 are kept:
    // both headers and one byte of data. The processor must end up waiting in mid-frame, without a
    // reply.
    half.resize(half.size() / 2);
    write(dir, "half-frame", streamInput(5, concat({portConnectRequest(), half})));
    // Bytes 2 to 5, 54 20 2F 20, are read as the length 0x202F2054, far above the limit, so the
    // stream breaks at its first header.
    write(dir, "garbage",
          streamInput(3, ByteVector{0x47, 0x45, 0x54, 0x20, 0x2F, 0x20, 0x48, 0x54, 0x54, 0x50,
                                    0x2F, 0x31, 0x2E, 0x31}));
    // The piece byte alone: the stream is empty and the processor is never called.
    write(dir, "nothing", streamInput(0, {}));
}

// symbol_table: kind (0 entry, 1 upload, 2 upload counts, 3 a PLC program), then the bytes; a
// program has the table size of its counts (bit 31 clear: the table's own) and a failure first.
ByteVector symbolEntry(std::string_view name, std::string_view type, std::uint32_t size,
                       std::uint32_t dataType, std::string_view comment = "") {
    // The entry refers to the caller's texts through views, which is fine because it is encoded
    // before the function returns. Group, offset and flags are the same for all seeds.
    const symbols::SymbolEntry entry{0x4040, 0, size, dataType, 8, name, type, comment};
    ByteVector out(symbols::encodedSize(entry));
    out.resize(symbols::encodeSymbolEntry(out, entry));
    return out;
}

ByteVector symbolInput(std::uint8_t kind, const ByteVector& bytes) {
    ByteVector out{kind};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// The link's eleven variables with their right types, a variable of them as `changed` makes it,
// and a few symbols of the rest of the program.
ByteVector programTable(std::string_view changed = {}, const ByteVector& changedEntry = {}) {
    // With the default arguments `changed` is empty, matches no variable and leaves all of them
    // right.
    ByteVector out;
    for (const auto& variable : tarsen::detail::kPlcVariables) {
        const bool isBool = variable.type == tarsen::detail::PlcType::Bool;
        // The replacement takes the variable's place in the table and is not required to keep its
        // name, so it can stand for a wrong type or for a renamed symbol. An empty `changedEntry`
        // would drop the variable.
        const ByteVector entry =
            variable.name == changed
                ? changedEntry
                : symbolEntry(variable.name, isBool ? "BOOL" : "REAL", isBool ? 1 : 4,
                              isBool ? symbols::type::Bit : symbols::type::Real);
        out = concat({out, entry});
    }
    // Symbols the link does not use, so that a walk over the table meets names it has to pass over
    // and a type that is neither BOOL nor REAL.
    return concat({out, symbolEntry("GVL_VISU.gnMode", "INT", 2, symbols::type::Int),
                   symbolEntry("MAIN.fbAxisX", "FB_Axis", 120, symbols::type::Big, "axis")});
}

ByteVector programInput(const ByteVector& table, std::uint32_t tableBytes = 0,
                        std::uint8_t failure = 0) {
    ByteVector out{3, 0, 0, 0, 0, failure};
    // The table size follows the kind byte, in bytes 1 to 4, and the failure is byte 5. The target
    // strips the kind first, so it sees them one place lower. Both default to 0: the table's own
    // size and no failure.
    put32(out, 1, tableBytes);
    out.insert(out.end(), table.begin(), table.end());
    return out;
}

void writeSymbolSeeds(const std::filesystem::path& dir) {
    // 57 bytes: a 30-byte header, then "GVL_VISU.grPosPin1X" (19), "REAL" (4) and "x" (1), each
    // with its NUL. The offsets patched below depend on these lengths.
    const ByteVector good = symbolEntry("GVL_VISU.grPosPin1X", "REAL", 4, symbols::type::Real, "x");
    write(dir, "entry-ok", symbolInput(0, good));
    // The smallest entry there is: the header and three NULs, 33 bytes.
    write(dir, "entry-empty-texts", symbolInput(0, symbolEntry("", "", 0, 0)));
    ByteVector after = concat({good, ByteVector(8, 0x55)});
    // The entry's length grows from 57 to 65, so the extra bytes belong to the entry. It decodes,
    // but its texts account for 57 bytes only, and the target leaves out the comparison with a
    // re-encoded entry.
    put32(after, 0, static_cast<std::uint32_t>(after.size()));
    write(dir, "entry-data-after-comment", symbolInput(0, after));
    ByteVector shortLength = concat({good, ByteVector(4, 0)});
    // 56 is one less than the texts take, so the comment's NUL falls outside the entry although
    // the byte is present in the input.
    put32(shortLength, 0, static_cast<std::uint32_t>(good.size() - 1));
    write(dir, "entry-length-short-of-the-texts", symbolInput(0, shortLength));
    ByteVector longLength = good;
    // The entry claims 58 bytes and 57 are there.
    put32(longLength, 0, static_cast<std::uint32_t>(good.size() + 1));
    write(dir, "entry-length-above-the-bytes", symbolInput(0, longLength));
    ByteVector noNul = good;
    // Byte 49 is the NUL behind the 19 characters of the name; the name's length field still says
    // 19.
    noNul[30 + 19] = 'Y';
    write(dir, "entry-name-without-nul", symbolInput(0, noNul));
    ByteVector pastEntry = concat({good, good});
    // Byte 28 is the comment's length. The comment starts at 55, so a length of 3 puts its NUL at
    // byte 58, while the entry ends at 57. Byte 58 is in fact 0, part of the second entry's
    // length, so a bound taken from the input instead of the entry would accept it.
    pastEntry[28] = 3;  // the comment's NUL would lie in the next entry
    write(dir, "entry-comment-past-the-entry", symbolInput(0, pastEntry));

    const ByteVector table = programTable();
    write(dir, "upload-ok", symbolInput(1, table));
    write(dir, "upload-empty", symbolInput(1, {}));
    // The walk visits all of the good entries before it meets the bad one, so it must report an
    // incomplete end even though entries were delivered.
    write(dir, "upload-bad-last-entry", symbolInput(1, concat({table, noNul})));
    // The last entry's length now reaches 3 bytes past the input.
    write(dir, "upload-cut-short", symbolInput(1, ByteVector(table.begin(), table.end() - 3)));

    ByteVector counts(symbols::kUploadInfoSize);
    // Six different numbers, so a count read from the wrong place does not go unnoticed.
    symbols::encodeUploadInfo(counts, {11, 1234, 7, 900, 64, 3});
    write(dir, "counts-24", symbolInput(2, counts));
    write(dir, "counts-8", symbolInput(2, ByteVector(counts.begin(), counts.begin() + 8)));
    // 12 bytes is neither of the two accepted sizes, although the first 8 would make a valid short
    // form.
    write(dir, "counts-12", symbolInput(2, ByteVector(counts.begin(), counts.begin() + 12)));

    const std::string_view target = "GVL_VISU.grTargetPosition";
    write(dir, "program-fits", programInput(programTable()));
    write(
        dir, "program-lreal-target",
        programInput(programTable(target, symbolEntry(target, "LREAL", 8, symbols::type::Lreal))));
    write(dir, "program-int-flag",
          programInput(programTable("GVL_VISU.gbMoveX_FW", symbolEntry("GVL_VISU.gbMoveX_FW", "INT",
                                                                       2, symbols::type::Int))));
    // The target variable is missing and a similar name stands in its place: a lookup by name gets
    // 1808, and the table holds a close match to suggest.
    const ByteVector renamed =
        programTable(target, symbolEntry("GVL_VISU.grTargetPos", "REAL", 4, symbols::type::Real));
    write(dir, "program-renamed-target", programInput(renamed));
    // The last entry lacks its final 2 bytes, so the table's size is that of the cut table and the
    // walk over it cannot end whole.
    write(dir, "program-table-breaks-off",
          programInput(ByteVector(renamed.begin(), renamed.end() - 2)));
    // Bit 31 selects the given size: 0x80100001 & 0x1FFFFF is 0x100001, one byte above 1 MiB. The
    // fake PLC aborts on an upload longer than 1 MiB, so the check has to give up on reading the
    // table.
    write(dir, "program-table-above-the-bound", programInput(renamed, 0x80100001U));
    // The counts promise 0x1000, 4096 bytes. The fake PLC copies what the table has and leaves the
    // rest of the buffer as it was, so the walk runs past the real entries.
    write(dir, "program-table-larger-than-sent", programInput(renamed, 0x80001000U));
    // 77 % 7 = 0 picks the first status and (77 / 7) % 11 = 0 the first variable. A plain 0 would
    // work out the same but is reserved for no failure.
    write(dir, "program-no-symbol-information", programInput(programTable(), 0, 77));  // 1793
    // 44 % 7 = 2 picks 1861 and 44 / 7 = 6 the variable with index 6, so six lookups have been
    // answered before the failure.
    write(dir, "program-link-fails-midway", programInput(renamed, 0, 44));  // 1861 at the 7th
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument is required; anything else ends with status 2 before a file is written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path corpus(argv[1]);
    // Each directory name is the corpus of one target, and the first bytes of an input mean
    // something different to each of them, so seeds must not be moved between directories.
    writeReplySeeds(corpus / "client_reply");
    writeSessionSeeds(corpus / "client_session");
    writeStreamSeeds(corpus / "sim_stream");
    writeSymbolSeeds(corpus / "symbol_table");
    return 0;
}
