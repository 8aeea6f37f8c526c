// The capture file: one lock over the file and every stream's numbers, so that blocks go out
// whole and in the order their bytes went through the sockets. Blocks are built in a buffer made
// at the start, large enough for the longest write (the handshake, or an acknowledgement and a
// segment of the largest size), so that capturing allocates nothing once it runs (a stream holds
// the part of a frame that a receive cut, in room made when it starts, which grows only for a
// frame longer than 4 KiB). The file is unbuffered: each write is one write to the OS.
#include "ads/Capture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ads/detail/Pcapng.h"
#include "wire/FrameCutter.h"

namespace tarsen::ads {

namespace {

namespace flag = pcapng::tcpflag;

// The most one IPv4 packet carries after its IPv4 and TCP headers.
constexpr std::size_t kMaxSegmentPayload =
    0xFFFF - pcapng::kIpv4HeaderSize - pcapng::kTcpHeaderSize;
// An end whose next segment would take the bytes the other end has not acknowledged past the
// window (65535, unscaled) is acknowledged first by a segment of the other end's own, as a
// receiver would: the bytes in flight never fill the window.
constexpr std::uint32_t kWindow = 0xFFFF;
// Room for the part of a frame that a receive cut, made when a stream starts: as large as every
// request and reply of the link, so that the steady state allocates nothing.
constexpr std::size_t kHeldAtStart = 4096;
// The ports the capture gives the client end of its connections: 49152 upward.
constexpr std::uint16_t kFirstClientPort = 49152;
constexpr std::uint32_t kClientPorts = 65536 - kFirstClientPort;
constexpr std::size_t kBufferSize =
    pcapng::packetBlockSize(kMaxSegmentPayload) + 4 * pcapng::packetBlockSize(0);

constexpr Capture::Ipv4Address kLoopback{127, 0, 0, 1};

std::uint64_t nowNs() noexcept {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// A size as a person reads it: whole MiB, or bytes.
std::string sizeText(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Initial sequence numbers that differ between streams and ends, spread over the number space.
std::uint32_t initialSeq(std::uint32_t stream, bool client) noexcept {
    return (stream + 1) * 0x9E3779B1U ^ (client ? 0U : 0x5BD1E995U);
}

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// One end of a stream: its address, where its bytes have got to, the frame it has begun.
struct End {
    Capture::Ipv4Address address{};
    std::uint16_t port = 0;
    std::uint32_t nextSeq = 0;  // the sequence number of its next byte
    std::uint32_t unacked = 0;  // bytes it sent that the other end has not acknowledged
    std::uint16_t ipId = 0;
    FrameCutter frames{kMaxSegmentPayload};
};

}  // namespace

struct Capture::Connection::Stream {
    End ours;
    End theirs;
};

struct Capture::Impl {
    Impl(std::string path_, CaptureOptions options_)
        : path(std::move(path_)), options(options_), blocks(kBufferSize) {}

    const std::string path;
    const CaptureOptions options;

    // ---- Under `mutex`: the file, its size, the blocks of the next write, every stream -------

    mutable std::mutex mutex;
    File file;
    std::atomic<bool> open{false};  // read without the lock, so that a stopped capture costs none
    std::uint64_t size = 0;
    bool stopped = false;
    std::string problem;
    std::vector<std::uint8_t> blocks;
    std::size_t pending = 0;  // bytes of `blocks` to write
    std::uint32_t streams = 0;
    // The time of the blocks being built, in ns since the epoch: read under the lock, so that the
    // times go up in the order of the file (unless the wall clock is set back).
    std::uint64_t blockTime = 0;

    // ---- The notice, told once from a thread of its own ---------------------------------------

    std::condition_variable noticeDue;
    bool noticePending = false;
    bool noticeStopping = false;
    std::thread notifier;

    void start() {
        file.reset(std::fopen(path.c_str(), "wb"));
        if (!file) {
            stop("cannot write the capture " + path + ": " +
                 std::generic_category().message(errno));
            return;
        }
        std::setvbuf(file.get(), nullptr, _IONBF, 0);
        open = true;
        pending = pcapng::encodeSectionHeader(blocks);
        pending += pcapng::encodeInterface(std::span(blocks).subspan(pending));
        write();
    }

    // Stops writing for `why`, told once. The file keeps what was written: whole blocks.
    void stop(std::string why) noexcept {
        if (stopped) return;
        stopped = true;
        problem = std::move(why);
        open = false;
        file.reset();
        noticePending = true;
        noticeDue.notify_one();
    }

    // Writes the blocks built since the last write, in one write, when they fit the limit.
    void write() noexcept {
        const std::size_t bytes = std::exchange(pending, 0);
        if (!open || bytes == 0) return;
        try {
            if (size + bytes > options.limitBytes) {
                stop("the capture " + path + " reached its limit of " +
                     sizeText(options.limitBytes) + ": later frames are not in it");
            } else if (std::fwrite(blocks.data(), 1, bytes, file.get()) != bytes) {
                stop("writing the capture " + path + " failed: " +
                     std::generic_category().message(errno) + ": later frames are not in it");
            } else {
                size += bytes;
            }
        } catch (...) {  // no memory for the text: a short one, which needs none
            stop("out of memory");
        }
    }

    // Adds the block of one segment from `sender` to `receiver`, moving their numbers on.
    void add(End& sender, End& receiver, std::uint8_t flags,
             std::span<const std::uint8_t> payload = {}) noexcept {
        const pcapng::Segment segment{sender.address, receiver.address, sender.port,
                                      receiver.port,  sender.nextSeq,   receiver.nextSeq,
                                      flags,          sender.ipId++,    payload};
        pending += pcapng::encodePacket(std::span(blocks).subspan(pending), blockTime, segment);
        const bool takesASequenceNumber = (flags & (flag::Syn | flag::Fin)) != 0;
        sender.nextSeq +=
            static_cast<std::uint32_t>(payload.size()) + (takesASequenceNumber ? 1 : 0);
        sender.unacked += static_cast<std::uint32_t>(payload.size());
        if ((flags & flag::Ack) != 0) receiver.unacked = 0;
    }

    // Writes one segment of data from `sender`, acknowledged first when the window asks for it.
    void addData(End& sender, End& receiver, std::span<const std::uint8_t> payload) noexcept {
        if (!open) return;
        if (sender.unacked != 0 && sender.unacked + payload.size() > kWindow) {
            add(receiver, sender, flag::Ack);
        }
        add(sender, receiver, flag::Push | flag::Ack, payload);
        write();
    }

    void tellNotice() {
        std::unique_lock lock(mutex);
        noticeDue.wait(lock, [&] { return noticePending || noticeStopping; });
        if (!noticePending) return;
        noticePending = false;
        try {
            const std::string text = problem;
            lock.unlock();
            options.notice.function(options.notice.context, text);
        } catch (...) {  // the notice's own failure has nobody to go to
        }
    }
};

Capture::Capture(std::string path, CaptureOptions options)
    : impl_(std::make_unique<Impl>(std::move(path), options)) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->start();
    }
    if (options.notice.function == nullptr) return;
    try {
        impl_->notifier = std::thread([impl = impl_.get()] { impl->tellNotice(); });
    } catch (const std::system_error&) {  // told by the destructor instead
    }
}

Capture::~Capture() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->noticeStopping = true;
    }
    impl_->noticeDue.notify_one();
    if (impl_->notifier.joinable()) impl_->notifier.join();
    if (impl_->noticePending && impl_->options.notice.function != nullptr) {
        try {
            impl_->options.notice.function(impl_->options.notice.context, impl_->problem);
        } catch (...) {  // a destructor lets nothing out
        }
    }
}

Capture::Connection Capture::startConnection(Side ourSide, std::optional<Ipv4Address> ourAddress,
                                             std::optional<Ipv4Address> peerAddress) noexcept {
    if (!impl_->open) return {};
    std::unique_ptr<Connection::Stream> stream;
    try {
        stream = std::make_unique<Connection::Stream>();
        stream->ours.frames.reserve(kHeldAtStart);
        stream->theirs.frames.reserve(kHeldAtStart);
    } catch (const std::bad_alloc&) {  // this connection goes uncaptured
        return {};
    }
    std::lock_guard lock(impl_->mutex);
    if (!impl_->open) return {};
    const std::uint32_t number = impl_->streams++;
    const auto clientPort = static_cast<std::uint16_t>(kFirstClientPort + number % kClientPorts);
    const bool weAreClient = ourSide == Side::Client;
    End& ours = stream->ours;
    End& theirs = stream->theirs;
    ours.address = ourAddress.value_or(kLoopback);
    ours.port = weAreClient ? clientPort : kAmsTcpPort;
    ours.nextSeq = initialSeq(number, weAreClient);
    theirs.address = peerAddress.value_or(kLoopback);
    theirs.port = weAreClient ? kAmsTcpPort : clientPort;
    theirs.nextSeq = initialSeq(number, !weAreClient);
    End& client = weAreClient ? ours : theirs;
    End& router = weAreClient ? theirs : ours;
    impl_->blockTime = nowNs();
    impl_->add(client, router, flag::Syn);
    impl_->add(router, client, flag::Syn | flag::Ack);
    impl_->add(client, router, flag::Ack);
    impl_->write();
    if (!impl_->open) return {};
    return Connection(this, std::move(stream));
}

void Capture::transfer(Connection::Stream& stream, bool fromUs,
                       std::span<const std::uint8_t> bytes) noexcept {
    if (!impl_->open || bytes.empty()) return;
    std::lock_guard lock(impl_->mutex);
    End& sender = fromUs ? stream.ours : stream.theirs;
    End& receiver = fromUs ? stream.theirs : stream.ours;
    impl_->blockTime = nowNs();
    sender.frames.take(bytes, [&](std::span<const std::uint8_t> frame) {
        impl_->addData(sender, receiver, frame);
    });
}

void Capture::finish(Connection::Stream& stream) noexcept {
    if (!impl_->open) return;
    std::lock_guard lock(impl_->mutex);
    impl_->blockTime = nowNs();
    for (End* sender : {&stream.ours, &stream.theirs}) {
        End& receiver = sender == &stream.ours ? stream.theirs : stream.ours;
        sender->frames.flush(
            [&](std::span<const std::uint8_t> part) { impl_->addData(*sender, receiver, part); });
    }
    if (!impl_->open) return;
    impl_->add(stream.ours, stream.theirs, flag::Fin | flag::Ack);
    impl_->add(stream.theirs, stream.ours, flag::Fin | flag::Ack);
    impl_->add(stream.ours, stream.theirs, flag::Ack);
    impl_->write();
}

bool Capture::writing() const {
    return impl_->open;
}

std::string Capture::problem() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->problem;
}

std::uint64_t Capture::size() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->size;
}

const std::string& Capture::path() const noexcept {
    return impl_->path;
}

// ---- Connection -------------------------------------------------------------------------------

Capture::Connection::Connection() noexcept = default;

Capture::Connection::Connection(Capture* capture, std::unique_ptr<Stream> stream) noexcept
    : capture_(capture), stream_(std::move(stream)) {}

Capture::Connection::~Connection() {
    end();
}

Capture::Connection::Connection(Connection&& other) noexcept
    : capture_(std::exchange(other.capture_, nullptr)), stream_(std::move(other.stream_)) {}

Capture::Connection& Capture::Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        end();
        capture_ = std::exchange(other.capture_, nullptr);
        stream_ = std::move(other.stream_);
    }
    return *this;
}

void Capture::Connection::sent(std::span<const std::uint8_t> bytes) noexcept {
    if (capture_ != nullptr) capture_->transfer(*stream_, true, bytes);
}

void Capture::Connection::received(std::span<const std::uint8_t> bytes) noexcept {
    if (capture_ != nullptr) capture_->transfer(*stream_, false, bytes);
}

void Capture::Connection::end() noexcept {
    if (capture_ == nullptr) return;
    std::exchange(capture_, nullptr)->finish(*stream_);
    stream_.reset();
}

}  // namespace tarsen::ads
