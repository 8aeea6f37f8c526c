// The socket seam over FakeRouterStream: connect always succeeds, receive hands out the next
// chunk of the stream (and at its end reports a time-out or a closed connection at once),
// sendAll records the bytes. Listener is not needed by the router client and not defined here.
#include "fuzz/FakeSocket.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "wire/Socket.h"

namespace tarsen::fuzz {

FakeRouterStream& fakeRouterStream() {
    static FakeRouterStream stream;
    return stream;
}

}  // namespace tarsen::fuzz

namespace tarsen::ads::net {

namespace {
constexpr NativeHandle kFakeHandle = 3;
}

Socket Socket::connect(const std::string&, std::uint16_t, std::chrono::milliseconds,
                       ConnectError& why, Lookup) {
    why = ConnectError::None;
    return Socket(kFakeHandle);
}

std::optional<Ipv4Address> Socket::localAddress() const noexcept {
    return Ipv4Address{127, 0, 0, 1};
}

std::optional<Ipv4Address> Socket::peerAddress() const noexcept {
    return Ipv4Address{127, 0, 0, 1};
}

IoResult Socket::sendAll(std::span<const std::uint8_t> data, Deadline) noexcept {
    if (!valid()) return {IoStatus::Error, 0};
    fuzz::fakeRouterStream().sent.emplace_back(data.begin(), data.end());
    return {IoStatus::Ok, data.size()};
}

IoResult Socket::receive(std::span<std::uint8_t> into, Deadline) noexcept {
    if (!valid()) return {IoStatus::Error, 0};
    auto& stream = fuzz::fakeRouterStream();
    const std::size_t left = stream.incoming.size() - stream.position;
    if (left == 0) return {stream.closeAtEnd ? IoStatus::Closed : IoStatus::Timeout, 0};
    if (into.empty()) return {IoStatus::Error, 0};
    const std::size_t n = std::min({left, stream.chunk, into.size()});
    std::memcpy(into.data(), stream.incoming.data() + stream.position, n);
    stream.position += n;
    return {IoStatus::Ok, n};
}

// The stream is read by the calls alone, so that the model can follow it: a watching thread is
// never told that bytes are there, and only leaves at its deadline or when woken.
Readiness Socket::waitReadable(Deadline deadline, Wakeup* wakeup) const noexcept {
    for (;;) {
        if (wakeup != nullptr && wakeup->signalled_.exchange(false)) return Readiness::Woken;
        if (Clock::now() >= deadline) return Readiness::Timeout;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::optional<std::uint64_t> openFilesLimit() noexcept {
    return std::nullopt;
}

Wakeup::Wakeup() noexcept = default;
Wakeup::~Wakeup() = default;

void Wakeup::signal() noexcept {
    signalled_.store(true);
}

void Socket::shutdown() noexcept {}

void Socket::close() noexcept {
    handle_ = kNoHandle;
}

}  // namespace tarsen::ads::net
