// Frame encoding and decoding alone, no I/O: the work each side does for one value-by-handle
// write (a 1-byte value) and one value-by-handle read (a 4-byte REAL).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "wire/Frame.h"

namespace {

namespace frame = tarsen::ads::frame;
using tarsen::ads::AmsAddr;

constexpr std::uint32_t kMaxPayload = 64 * 1024;
constexpr std::uint32_t kValueByHandle = 0xF005;

// One fixed route for all the benchmarks, so that each pass handles the same bytes.
const frame::AmsRoute kRequestRoute{AmsAddr{{{10, 1, 2, 3, 1, 1}}, 851},
                                    AmsAddr{{{10, 1, 2, 3, 1, 1}}, 32768}, 7};

using FrameBuffer = std::array<std::uint8_t, 128>;

void BM_Frame_EncodeWriteRequest(benchmark::State& state) {
    FrameBuffer out{};
    const std::uint8_t value = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        const std::size_t size =
            frame::encodeWriteRequest(out, kRequestRoute, {kValueByHandle, 0x1234, {&value, 1}});
        benchmark::DoNotOptimize(size);
        // Keeping size alone would not keep the bytes written to out; this makes the compiler
        // treat memory as read, so the stores are carried out in each pass.
        benchmark::ClobberMemory();
    }
}

// What a server does with a received write request: find the frame, the packet, the request.
void BM_Frame_DecodeWriteRequest(benchmark::State& state) {
    FrameBuffer in{};
    const std::uint8_t value = 1;
    // Encoded once outside the loop, so that only the decoding is timed.
    const std::size_t size =
        frame::encodeWriteRequest(in, kRequestRoute, {kValueByHandle, 0x1234, {&value, 1}});
    const frame::Bytes received(in.data(), size);
    for (auto _ : state) {
        // Makes the compiler assume the buffer may have changed, so it can't decode once and reuse
        // the result.
        benchmark::DoNotOptimize(in);
        const auto measured = frame::measureFrame(received, kMaxPayload);
        const auto packet = frame::decodeAmsPacket(received.first(measured.frameSize));
        const auto request = frame::decodeWriteRequest(packet->data);
        benchmark::DoNotOptimize(request);
    }
}

void BM_Frame_EncodeWriteResponse(benchmark::State& state) {
    FrameBuffer out{};
    // Stands for the header a server has decoded from the request; only the addresses and the
    // invoke id are filled in.
    frame::AmsHeader request{};
    request.target = kRequestRoute.target;
    request.source = kRequestRoute.source;
    request.invokeId = kRequestRoute.invokeId;
    for (auto _ : state) {
        benchmark::DoNotOptimize(request);
        // The route is worked out from the request in every pass, so its cost is part of the
        // figure, unlike in the request benchmarks, where it is ready-made.
        const std::size_t size = frame::encodeWriteResponse(out, frame::replyRoute(request), 0);
        benchmark::DoNotOptimize(size);
        benchmark::ClobberMemory();
    }
}

// What the client does with a received write reply.
void BM_Frame_DecodeWriteResponse(benchmark::State& state) {
    FrameBuffer in{};
    // The route is the request's, not turned round; none of the decoding calls below takes a
    // route, so it makes no difference to them.
    const std::size_t size = frame::encodeWriteResponse(in, kRequestRoute, 0);
    const frame::Bytes received(in.data(), size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(in);
        const auto measured = frame::measureFrame(received, kMaxPayload);
        const auto packet = frame::decodeAmsPacket(received.first(measured.frameSize));
        const auto result = frame::decodeWriteResponse(packet->data);
        benchmark::DoNotOptimize(result);
    }
}

// A read request carries no value, just the number of bytes wanted: 4, the size of the REAL.
void BM_Frame_EncodeReadRequest(benchmark::State& state) {
    FrameBuffer out{};
    for (auto _ : state) {
        const std::size_t size =
            frame::encodeReadRequest(out, kRequestRoute, {kValueByHandle, 0x1234, 4});
        benchmark::DoNotOptimize(size);
        benchmark::ClobberMemory();
    }
}

void BM_Frame_DecodeReadResponse(benchmark::State& state) {
    FrameBuffer in{};
    const std::array<std::uint8_t, 4> real{0x00, 0x00, 0x80, 0x3F};
    const std::size_t size = frame::encodeReadResponse(in, kRequestRoute, 0, real);
    // Covers the bytes of the frame, not the whole 128-byte buffer, and must not outlive that
    // buffer.
    const frame::Bytes received(in.data(), size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(in);
        const auto measured = frame::measureFrame(received, kMaxPayload);
        const auto packet = frame::decodeAmsPacket(received.first(measured.frameSize));
        const auto response = frame::decodeReadResponse(packet->data);
        benchmark::DoNotOptimize(response);
    }
}

}  // namespace

// With no unit or clock chosen, the library reports CPU time in nanoseconds, which suits short
// work that never waits.
BENCHMARK(BM_Frame_EncodeWriteRequest);
BENCHMARK(BM_Frame_DecodeWriteRequest);
BENCHMARK(BM_Frame_EncodeWriteResponse);
BENCHMARK(BM_Frame_DecodeWriteResponse);
BENCHMARK(BM_Frame_EncodeReadRequest);
BENCHMARK(BM_Frame_DecodeReadResponse);
