// A stand-in for the socket seam (wire/Socket.h) in the client session fuzz target: the
// router client is linked with FakeSocket.cpp in place of the OS implementation, so that it reads
// the fuzz input as the router's byte stream, with no network and no waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarsen::fuzz {

struct FakeRouterStream {
    std::span<const std::uint8_t> incoming;  // what the router sends, in order
    std::size_t position = 0;                // bytes of `incoming` handed out so far
    std::size_t chunk = 1;                   // the most one receive() hands out
    bool closeAtEnd = false;  // after the last byte: the router closes (else: it goes quiet)
    std::vector<std::vector<std::uint8_t>> sent;  // every sendAll(), in order
};

// The stream that every fake socket reads from; the target sets it up for each input.
FakeRouterStream& fakeRouterStream();

}  // namespace tarsen::fuzz
