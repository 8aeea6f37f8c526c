// Writes the seed corpus of the client fuzz targets (fuzz/corpus/client_reply and
// fuzz/corpus/client_session) from the frame encoders: a valid reply of every kind and the
// malformed ones the client must turn down. Run it from the build tree to regenerate the seeds:
//     tarsen_fuzz_write_seeds <repo>/fuzz/corpus
// Findings of the fuzzers are added to the corpus as files of their own, not written here.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "ads/Frame.h"

namespace {

using namespace tarsen::ads;
using ByteVector = std::vector<std::uint8_t>;

constexpr AmsAddr kClient{{{192, 168, 0, 10, 1, 1}}, 30000};
constexpr AmsAddr kPlc{{{192, 168, 0, 10, 1, 1}}, 851};

frame::AmsRoute replyTo(std::uint32_t invokeId) {
    return {kClient, kPlc, invokeId};
}

template <typename Encode>
ByteVector encoded(std::size_t capacity, Encode encode) {
    ByteVector out(capacity);
    out.resize(encode(frame::Buffer(out)));
    return out;
}

ByteVector readReply(std::uint32_t invokeId, std::uint32_t result, const ByteVector& data) {
    return encoded(frame::frameSizeForAmsData(8 + data.size()), [&](frame::Buffer out) {
        return frame::encodeReadResponse(out, replyTo(invokeId), result, data);
    });
}
ByteVector readWriteReply(std::uint32_t invokeId, std::uint32_t result, const ByteVector& data) {
    return encoded(frame::frameSizeForAmsData(8 + data.size()), [&](frame::Buffer out) {
        return frame::encodeReadWriteResponse(out, replyTo(invokeId), result, data);
    });
}
ByteVector writeReply(std::uint32_t invokeId, std::uint32_t result) {
    return encoded(frame::frameSizeForAmsData(4), [&](frame::Buffer out) {
        return frame::encodeWriteResponse(out, replyTo(invokeId), result);
    });
}
ByteVector errorReply(std::uint32_t invokeId, std::uint16_t commandId, std::uint32_t amsError) {
    return encoded(frame::frameSizeForAmsData(0), [&](frame::Buffer out) {
        return frame::encodeErrorReply(out, replyTo(invokeId), commandId, amsError);
    });
}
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
    out[6 + 16] = static_cast<std::uint8_t>(commandId);
    return out;
}

void put32(ByteVector& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

ByteVector concat(std::initializer_list<ByteVector> parts) {
    ByteVector out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

void write(const std::filesystem::path& dir, const std::string& name, const ByteVector& bytes) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// client_reply: kind (0 Read, 1 Write, 2 ReadWrite, 3 port connect), read length, invoke id.
ByteVector replyInput(std::uint8_t kind, std::uint8_t readLength, std::uint32_t invokeId,
                      const ByteVector& frame) {
    ByteVector out{kind, readLength, 0, 0, 0, 0};
    put32(out, 2, invokeId);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

void writeReplySeeds(const std::filesystem::path& dir) {
    const ByteVector value{0x00, 0x00, 0x48, 0x41};
    const ByteVector handle{0x2A, 0x00, 0x00, 0x00};
    const ByteVector read = readReply(7, 0, value);

    write(dir, "read-ok", replyInput(0, 4, 7, read));
    write(dir, "read-empty-ok", replyInput(0, 0, 7, readReply(7, 0, {})));
    write(dir, "read-refused", replyInput(0, 4, 7, readReply(7, 0x710, {})));
    write(dir, "read-result-only",
          replyInput(0, 4, 7, resultOnlyReply(7, frame::cmd::Read, 0x710)));
    write(dir, "read-ams-error", replyInput(0, 4, 7, errorReply(7, frame::cmd::Read, 6)));
    write(dir, "read-shorter-than-asked", replyInput(0, 4, 7, readReply(7, 0, {1, 2, 3})));
    write(dir, "read-longer-than-asked", replyInput(0, 4, 7, readReply(7, 0, {1, 2, 3, 4, 5})));
    ByteVector lengthField = read;
    put32(lengthField, 6 + 32 + 4, 5);  // says 5 bytes, carries 4
    write(dir, "read-length-field-disagrees", replyInput(0, 4, 7, lengthField));
    ByteVector dataLength = read;
    put32(dataLength, 6 + 20, 100);  // AMS data length above what follows
    write(dir, "read-ams-length-disagrees", replyInput(0, 4, 7, dataLength));
    ByteVector tcpLength = read;
    put32(tcpLength, 2, 0xFFFFFFFF);
    write(dir, "read-tcp-length-huge", replyInput(0, 4, 7, tcpLength));
    ByteVector request = read;
    request[6 + 18] = 0x04;  // state flags of a request
    write(dir, "read-no-response-flag", replyInput(0, 4, 7, request));
    write(dir, "read-wrong-invoke-id", replyInput(0, 4, 8, read));
    write(dir, "read-answered-as-write", replyInput(0, 4, 7, writeReply(7, 0)));
    write(dir, "read-truncated", replyInput(0, 4, 7, ByteVector(read.begin(), read.end() - 1)));
    write(dir, "read-headers-only",
          replyInput(0, 4, 7, ByteVector(read.begin(), read.begin() + 38)));
    write(dir, "read-router-note", replyInput(0, 4, 7, routerNote()));

    write(dir, "write-ok", replyInput(1, 0, 9, writeReply(9, 0)));
    write(dir, "write-refused", replyInput(1, 0, 9, writeReply(9, 0x705)));
    write(dir, "write-ams-error", replyInput(1, 0, 9, errorReply(9, frame::cmd::Write, 7)));
    write(dir, "write-with-data", replyInput(1, 0, 9, [] {
              ByteVector r = readReply(9, 0, {});  // result and length: 8 bytes
              r[6 + 16] = frame::cmd::Write;
              return r;
          }()));
    write(dir, "write-answered-as-read", replyInput(1, 0, 9, [] {
              ByteVector r = writeReply(9, 0);
              r[6 + 16] = frame::cmd::Read;
              return r;
          }()));

    write(dir, "readwrite-ok", replyInput(2, 4, 3, readWriteReply(3, 0, handle)));
    write(dir, "readwrite-long-read-ok",
          replyInput(2, 32, 3, readWriteReply(3, 0, ByteVector(32, 7))));
    write(dir, "readwrite-not-found", replyInput(2, 4, 3, readWriteReply(3, 0x710, {})));
    write(dir, "readwrite-result-only",
          replyInput(2, 4, 3, resultOnlyReply(3, frame::cmd::ReadWrite, 0x710)));
    write(dir, "readwrite-no-more-handles", replyInput(2, 4, 3, readWriteReply(3, 0x716, {})));
    write(dir, "readwrite-ams-error", replyInput(2, 4, 3, errorReply(3, frame::cmd::ReadWrite, 6)));
    write(dir, "readwrite-longer-than-asked",
          replyInput(2, 4, 3, readWriteReply(3, 0, ByteVector(8, 1))));

    write(dir, "portconnect-ok", replyInput(3, 0, 0, portConnectReply(30000)));
    write(dir, "portconnect-port-0", replyInput(3, 0, 0, portConnectReply(0)));
    ByteVector shortConnect = portConnectReply(30000);
    shortConnect.resize(12);
    put32(shortConnect, 2, 6);
    write(dir, "portconnect-short", replyInput(3, 0, 0, shortConnect));
    write(dir, "portconnect-router-note", replyInput(3, 0, 0, routerNote()));
    write(dir, "empty", replyInput(0, 4, 0, {}));
}

// client_session: chunk size, flags (bit 0: the router closes at the end), request count,
// plan bytes (b % 3: 0 Read, 1 Write, 2 ReadWrite; b / 3: length), then the stream.
ByteVector sessionInput(std::uint8_t chunk, bool closeAtEnd, const ByteVector& plan,
                        const ByteVector& stream) {
    ByteVector out{chunk, static_cast<std::uint8_t>(closeAtEnd ? 1 : 0),
                   static_cast<std::uint8_t>(plan.size())};
    out.insert(out.end(), plan.begin(), plan.end());
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

constexpr std::uint8_t readOf(std::uint8_t length) {
    return static_cast<std::uint8_t>(3 * length);
}
constexpr std::uint8_t writeOf(std::uint8_t length) {
    return static_cast<std::uint8_t>(3 * length + 1);
}
constexpr std::uint8_t readWriteOf(std::uint8_t length) {
    return static_cast<std::uint8_t>(3 * length + 2);
}

void writeSessionSeeds(const std::filesystem::path& dir) {
    const ByteVector plan{readWriteOf(4), readOf(4), writeOf(1), readOf(4)};
    const ByteVector value{0x00, 0x00, 0x48, 0x41};
    const ByteVector goodSession = concat(
        {portConnectReply(30000), readWriteReply(1, 0, {0x2A, 0, 0, 0}), readReply(2, 0, value),
         writeReply(3, 0), readReply(4, 0, value), portCloseReply()});

    write(dir, "session-ok", sessionInput(0, false, plan, goodSession));
    write(dir, "session-ok-byte-by-byte", sessionInput(1, false, plan, goodSession));
    write(dir, "session-ok-in-odd-chunks", sessionInput(7, true, plan, goodSession));
    write(dir, "session-notes-and-late-replies",
          sessionInput(5, false, plan,
                       concat({routerNote(), portConnectReply(30000), routerNote(),
                               readWriteReply(1, 0, {0x2A, 0, 0, 0}), readReply(1, 0, value),
                               readReply(2, 0, value), writeReply(2, 0), writeReply(3, 0),
                               routerNote(), readReply(4, 0, value)})));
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
    put32(huge, 2, 0xFFFFFFF0);
    write(dir, "session-huge-length",
          sessionInput(0, false, plan, concat({portConnectReply(30000), huge})));
    write(dir, "session-stalled-after-connect",
          sessionInput(0, false, plan, portConnectReply(30000)));
    write(dir, "session-closed-after-connect",
          sessionInput(0, true, plan, portConnectReply(30000)));
    ByteVector halfReply = readWriteReply(1, 0, {1, 0, 0, 0});
    halfReply.resize(20);
    write(dir, "session-half-reply",
          sessionInput(3, true, plan, concat({portConnectReply(30000), halfReply})));
    write(dir, "session-no-port", sessionInput(0, false, plan, portConnectReply(0)));
    write(dir, "session-silent", sessionInput(0, false, plan, {}));
    write(dir, "session-garbage",
          sessionInput(2, true, plan, ByteVector{0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0x02, 0x03}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path corpus(argv[1]);
    writeReplySeeds(corpus / "client_reply");
    writeSessionSeeds(corpus / "client_session");
    return 0;
}
