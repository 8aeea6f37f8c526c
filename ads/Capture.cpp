// The capture: one lock over the segments being handed over and every stream's numbers, so that
// blocks go out whole and in the order their bytes went through the sockets. A call of the link
// copies its segments (their numbers, the time and the bytes) into the half of a double buffer
// that the writer is not working on, and goes on: no system call, no encoding, no wait but for
// that lock. The writer (the capture's own thread) takes the filled half in one swap, encodes its
// blocks (headers, checksums) and writes them, a piece of blocks in one write to the OS, then
// sleeps a few milliseconds while segments keep coming, so that a stream of requests never has to
// wake it; after some quiet it waits until a call wakes it. The buffers are made at the start, so
// capturing allocates nothing once it runs (a stream holds the part of a frame that a receive
// cut, in room made when it starts, which grows only for a frame longer than 4 KiB).
#include "ads/Capture.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ads/detail/CaptureFile.h"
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
// Each half of the double buffer of segments handed to the writer: room for more than a dozen
// of the largest, and for thousands of the link's frames (a second's worth of requests back to
// back, should the file stall for that long).
constexpr std::size_t kHalfSize = std::size_t{1} << 20;
// The writer encodes the blocks of a half in pieces of this size at most (one write each), which
// holds the block of the largest segment.
constexpr std::size_t kEncodedSize = 4 * pcapng::packetBlockSize(kMaxSegmentPayload);
// How long the writer sleeps between two writes while blocks come, and how long it goes on so
// after the last ones before it waits to be woken.
constexpr auto kWritePace = std::chrono::milliseconds(4);
constexpr auto kLinger = std::chrono::milliseconds(10);
// How long one write waits for a pipe's reader before the writer looks again at what it has to do.
constexpr auto kWriteSlice = std::chrono::milliseconds(100);
// How long the destructor lets the writer write what is left, for a pipe's reader that is slow.
constexpr auto kCloseLimit = std::chrono::seconds(1);

constexpr Capture::Ipv4Address kLoopback{127, 0, 0, 1};

using Clock = std::chrono::steady_clock;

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

// A segment as a call hands it to the writer: what its block says but the payload, whose bytes
// follow it in the buffer. The writer encodes the block (headers, checksums), not the call.
struct SegmentRecord {
    pcapng::SegmentHeader header;
    std::uint32_t payloadSize;
    std::uint64_t timeNs;
};

struct Capture::Impl {
    Impl(std::string path_, CaptureOptions options_)
        : path(std::move(path_)),
          options(options_),
          filling(kHalfSize),
          records(kHalfSize),
          outgoing(kEncodedSize) {}

    const std::string path;
    const CaptureOptions options;

    // ---- Under `mutex`: the segments being handed over, the stop and its notice, every stream -

    mutable std::mutex mutex;
    std::atomic<bool> open{false};  // read without the lock, so that a stopped capture costs none
    bool stopped = false;
    std::string problem;
    std::uint64_t accepted = 0;         // bytes of the blocks taken for the file, within the limit
    std::uint64_t written = 0;          // bytes the OS took into the file
    std::vector<std::uint8_t> filling;  // segment records, each followed by its payload
    std::size_t filled = 0;             // bytes of `filling` that hold records for the writer
    std::size_t building = 0;           // bytes of `filling` for the next unit, not yet taken
    std::uint64_t unitBlocks = 0;       // the size of the blocks of that unit, in the file
    bool overflow = false;              // a record of the unit did not fit the half
    std::uint32_t streams = 0;
    // The time of the blocks being built, in ns since the epoch: read under the lock, so that the
    // times go up in the order of the file (unless the wall clock is set back).
    std::uint64_t blockTime = 0;

    std::condition_variable wake;  // the writer waits on it after some quiet
    bool writerAsleep = false;
    bool noticePending = false;
    bool closing = false;
    Clock::time_point giveUpAt{};    // the writer's last moment, once closing
    Clock::time_point lastBlocks{};  // when the writer last took blocks
    std::thread writer;
    // The writer's half and the encoded blocks, written under the lock only before the writer
    // starts and when it is dropped; read by waitWritten().
    std::vector<std::uint8_t> records;
    std::size_t recordsFrom = 0;
    std::size_t recordsTo = 0;
    std::vector<std::uint8_t> outgoing;
    std::size_t outgoingFrom = 0;
    std::size_t outgoingTo = 0;

    // ---- The writer's own --------------------------------------------------------------------

    CaptureFile file;            // opened before the writer starts; then the writer's alone
    bool readerStalled = false;  // the last write waited a whole slice for a pipe's reader

    // Opens the file and has its header written first, before the writer starts.
    void start() {
        const std::size_t header = pcapng::encodeSectionHeader(outgoing);
        const std::size_t size =
            header + pcapng::encodeInterface(std::span(outgoing).subspan(header));
        if (size > options.limitBytes) {
            stop("the capture " + path + " was not made: its limit of " +
                 sizeText(options.limitBytes) + " is below its first blocks (" + sizeText(size) +
                 ")");
            return;
        }
        std::string why;
        file = CaptureFile::open(path, why);
        if (!file) {
            stop("cannot write the capture " + path + ": " + why);
            return;
        }
        open = true;
        accepted = size;
        outgoingTo = size;
    }

    // Stops taking segments for `why`, told once when what was taken before is in the file. The
    // file keeps what was written: whole blocks.
    void stop(std::string why) noexcept {
        building = filled;
        unitBlocks = 0;
        if (stopped) return;
        stopped = true;
        problem = std::move(why);
        open = false;
        noticePending = true;
    }

    // Hands the segments since the last commit to the writer, when their blocks fit the limit and
    // they fit the half; true when the writer must be woken.
    bool commit() noexcept {
        const std::uint64_t bytes = std::exchange(unitBlocks, 0);
        if (!open || building == filled) return false;
        try {
            if (overflow) {
                overflow = false;
                stop("the capture " + path + " fell behind: its file took " + sizeText(kHalfSize) +
                     " of frames too slowly, later frames are not in it");
            } else if (accepted + bytes > options.limitBytes) {
                stop("the capture " + path + " reached its limit of " +
                     sizeText(options.limitBytes) + ": later frames are not in it");
            } else {
                accepted += bytes;
                filled = building;
            }
        } catch (...) {  // no memory for the text: a short one, which needs none
            stop("out of memory");
        }
        return std::exchange(writerAsleep, false);
    }

    // Hands over one segment from `sender` to `receiver`, moving their numbers on.
    void add(End& sender, End& receiver, std::uint8_t flags,
             std::span<const std::uint8_t> payload = {}) noexcept {
        const SegmentRecord record{{sender.address, receiver.address, sender.port, receiver.port,
                                    sender.nextSeq, receiver.nextSeq, flags, sender.ipId++},
                                   static_cast<std::uint32_t>(payload.size()),
                                   blockTime};
        if (building + sizeof record + payload.size() > filling.size()) {
            overflow = true;
        } else {
            std::memcpy(filling.data() + building, &record, sizeof record);
            if (!payload.empty())
                std::memcpy(filling.data() + building + sizeof record, payload.data(),
                            payload.size());
            building += sizeof record + payload.size();
            unitBlocks += pcapng::packetBlockSize(payload.size());
        }
        const bool takesASequenceNumber = (flags & (flag::Syn | flag::Fin)) != 0;
        sender.nextSeq +=
            static_cast<std::uint32_t>(payload.size()) + (takesASequenceNumber ? 1 : 0);
        sender.unacked += static_cast<std::uint32_t>(payload.size());
        if ((flags & flag::Ack) != 0) receiver.unacked = 0;
    }

    // Hands over one segment of data from `sender`, acknowledged first when the window asks.
    bool addData(End& sender, End& receiver, std::span<const std::uint8_t> payload) noexcept {
        if (!open) return false;
        if (sender.unacked != 0 && sender.unacked + payload.size() > kWindow) {
            add(receiver, sender, flag::Ack);
        }
        add(sender, receiver, flag::Push | flag::Ack, payload);
        return commit();
    }

    void wakeWriter() { wake.notify_one(); }

    // Every segment handed over is in the file (or dropped by a stop).
    bool allWritten() const noexcept {
        return filled == 0 && recordsFrom == recordsTo && outgoingFrom == outgoingTo;
    }

    // The writer's thread: encodes and writes what the calls handed over, and tells the notice
    // once.
    void writeLoop() {
        CaptureFile::blockSigpipe();
        std::unique_lock lock(mutex);
        for (;;) {
            if (noticePending && readerStalled) {
                tellNotice(lock);  // a reader that takes nothing holds back no notice
            } else if (outgoingFrom < outgoingTo) {
                writeOutgoing(lock);
            } else if (recordsFrom < recordsTo) {
                encodeRecords();
            } else if (filled > 0) {
                takeFilled();
            } else if (noticePending) {
                tellNotice(lock);
            } else if (closing) {
                return;
            } else {
                waitForBlocks(lock);
            }
        }
    }

    // Under the lock: the filled half becomes the writer's. Every unit is handed over whole
    // under the lock, so nothing is half built here.
    void takeFilled() noexcept {
        lastBlocks = Clock::now();  // the writer's clock: a call reads none but the blocks' time
        filling.swap(records);
        recordsFrom = 0;
        recordsTo = filled;
        filled = building = 0;
    }

    // Encodes the blocks of the writer's records, as many as the encoding buffer holds.
    void encodeRecords() noexcept {
        outgoingFrom = outgoingTo = 0;
        while (recordsFrom < recordsTo) {
            SegmentRecord r{};
            std::memcpy(&r, records.data() + recordsFrom, sizeof r);
            if (outgoingTo + pcapng::packetBlockSize(r.payloadSize) > outgoing.size()) break;
            const auto payload = std::span<const std::uint8_t>(records).subspan(
                recordsFrom + sizeof r, r.payloadSize);
            outgoingTo += pcapng::encodePacket(std::span(outgoing).subspan(outgoingTo), r.timeNs,
                                               r.header, payload);
            recordsFrom += sizeof r + r.payloadSize;
        }
    }

    // Writes the encoded blocks with the lock released; a failure stops the capture.
    void writeOutgoing(std::unique_lock<std::mutex>& lock) {
        if (closing && Clock::now() >= giveUpAt) {
            stop("the capture " + path + " took nothing for a second at its end: its last " +
                 "frames are not in it");
            dropAll();
            return;
        }
        const auto bytes = std::span(outgoing).subspan(outgoingFrom, outgoingTo - outgoingFrom);
        lock.unlock();
        const auto result = file.write(bytes, kWriteSlice);
        lock.lock();
        outgoingFrom += result.bytes;
        written += result.bytes;
        readerStalled = result.status == CaptureFile::Status::Waiting;
        if (result.status == CaptureFile::Status::Failed) {
            stop("writing the capture " + path + " failed: " + result.why +
                 ": later frames are not in it");
            dropAll();
            file.close();
            return;
        }
        if (result.status == CaptureFile::Status::Done && recordsFrom == recordsTo && !closing) {
            // Segments keep coming while the link is busy: take them a pace later, in one write.
            lock.unlock();
            std::this_thread::sleep_for(kWritePace);
            lock.lock();
        }
    }

    void dropAll() noexcept {
        outgoingFrom = outgoingTo = 0;
        recordsFrom = recordsTo = 0;
        filled = building = 0;
    }

    void waitForBlocks(std::unique_lock<std::mutex>& lock) {
        if (Clock::now() - lastBlocks < kLinger) {
            lock.unlock();
            std::this_thread::sleep_for(kWritePace);
            lock.lock();
            return;
        }
        writerAsleep = true;
        wake.wait(lock, [&] { return filled > 0 || noticePending || closing; });
        writerAsleep = false;
    }

    void tellNotice(std::unique_lock<std::mutex>& lock) {
        noticePending = false;
        if (options.notice.function == nullptr) return;
        try {
            const std::string text = problem;
            lock.unlock();
            options.notice.function(options.notice.context, text);
        } catch (...) {  // the notice's own failure has nobody to go to
        }
        if (!lock.owns_lock()) lock.lock();
    }
};

Capture::Capture(std::string path, CaptureOptions options)
    : impl_(std::make_unique<Impl>(std::move(path), options)) {
    std::lock_guard lock(impl_->mutex);
    impl_->start();
    try {
        impl_->writer = std::thread([impl = impl_.get()] { impl->writeLoop(); });
    } catch (const std::system_error&) {
        impl_->stop("the capture " + impl_->path +
                    " could not start its writer: nothing is captured");
        impl_->dropAll();
    }
}

Capture::~Capture() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closing = true;
        impl_->giveUpAt = Clock::now() + kCloseLimit;
    }
    impl_->wakeWriter();
    if (impl_->writer.joinable()) {
        impl_->writer.join();
    } else if (impl_->noticePending && impl_->options.notice.function != nullptr) {
        try {  // no writer to tell it
            impl_->options.notice.function(impl_->options.notice.context, impl_->problem);
        } catch (...) {  // a destructor lets nothing out
        }
    }
}

bool Capture::waitWritten(std::chrono::milliseconds within) const {
    const auto deadline = Clock::now() + within;
    for (;;) {
        {
            std::lock_guard lock(impl_->mutex);
            if (impl_->allWritten()) return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kWritePace);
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
    bool wake = false;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->open) return {};
        const std::uint32_t number = impl_->streams++;
        const auto clientPort =
            static_cast<std::uint16_t>(kFirstClientPort + number % kClientPorts);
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
        wake = impl_->commit();
    }
    if (wake) impl_->wakeWriter();
    if (!impl_->open) return {};
    return Connection(this, std::move(stream));
}

void Capture::transfer(Connection::Stream& stream, bool fromUs,
                       std::span<const std::uint8_t> bytes) noexcept {
    if (!impl_->open || bytes.empty()) return;
    bool wake = false;
    {
        std::lock_guard lock(impl_->mutex);
        End& sender = fromUs ? stream.ours : stream.theirs;
        End& receiver = fromUs ? stream.theirs : stream.ours;
        impl_->blockTime = nowNs();
        sender.frames.take(bytes, [&](std::span<const std::uint8_t> frame) {
            wake = impl_->addData(sender, receiver, frame) || wake;
        });
    }
    if (wake) impl_->wakeWriter();
}

void Capture::finish(Connection::Stream& stream) noexcept {
    if (!impl_->open) return;
    bool wake = false;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->blockTime = nowNs();
        for (End* sender : {&stream.ours, &stream.theirs}) {
            End& receiver = sender == &stream.ours ? stream.theirs : stream.ours;
            sender->frames.flush([&](std::span<const std::uint8_t> part) {
                wake = impl_->addData(*sender, receiver, part) || wake;
            });
        }
        if (impl_->open) {
            impl_->add(stream.ours, stream.theirs, flag::Fin | flag::Ack);
            impl_->add(stream.theirs, stream.ours, flag::Fin | flag::Ack);
            impl_->add(stream.ours, stream.theirs, flag::Ack);
            wake = impl_->commit() || wake;
        }
    }
    if (wake) impl_->wakeWriter();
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
    return impl_->written;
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
