// A capture of the AMS/TCP frames of this process's connections, written as a pcapng file that a
// protocol analyzer opens and decodes as AMS with no option: what a support engineer asks for
// when a link misbehaves, without a capture driver or administrator rights on the operator PC.
//
//     tarsen::ads::Capture capture("link.pcapng");         // the file is made at once
//     tarsen::ads::TcpRouterClient router;
//     router.setCapture(&capture);                          // before AdsPortOpen
//     ... the link's session ...
//     if (!capture.problem().empty()) show(capture.problem());
//
// What the file holds. One raw-IPv4 interface. Each connection is a TCP stream of its own,
// between the IPv4 addresses of its two ends, with the router (or PLC) on port 48898 whatever
// port the connection really used, and the other end on a port the capture gives each connection
// (49152 upward), so that a connection made anew after a loss is a new stream even when the OS
// gave it the same port again. A stream starts with SYN, SYN-ACK, ACK and ends with a FIN from
// each side; its segments carry consistent sequence and acknowledgement numbers and correct
// checksums. Each segment holds one whole AMS/TCP frame, as it was sent or received: the bytes
// the socket moved, cut at the frames' bounds (a frame that came in two receives is one segment,
// two frames in one receive are two), because the analyzer's AMS decoder takes one frame per
// segment and reassembles none. A frame longer than one IPv4 packet holds (65,495 bytes of
// payload) goes in pieces, which the analyzer does not decode. Bytes of a frame that never
// became whole, when a connection ends, go in one last segment. Times are the wall clock's, in
// nanoseconds. Nothing else of the host goes into the file: no host name, no user, no
// interface, no other traffic.
//
// Bounded, and safe to stop at any moment. A call of the link copies its segments (their
// numbers, time and bytes) into memory made at the start and goes on: it makes no system call
// and waits for nothing but the capture's lock (held by other calls while they hand over
// theirs). The capture's own thread encodes their blocks and writes them, a few milliseconds'
// worth in one write to the OS, whole blocks only, so a process that ends at any point (Ctrl-C,
// SIGTERM, a crash, a lost link) leaves a valid file of whole blocks; one killed leaves out the
// blocks of its last few milliseconds, unless waitWritten() returned since. (A signal that ends the
// process while the OS is in the middle of that write may cut the last block at a page of the file;
// the analyzer then says so and shows every block before it.) Once the next block would take the
// file past the limit, the capture stops taking blocks, and says so once; so it does when the file
// cannot be made or a write fails, with the reason, and when the file takes the blocks so slowly
// that the memory for them is full. Any kind of file will do: a pipe or a FIFO whose reader leaves
// ends the capture (never the process: no SIGPIPE reaches it, and no signal's disposition is
// changed), a FIFO that no process reads is not opened (nothing waits for a reader), a full device
// ends it. A stopped capture costs the link nothing more, and nothing of the capture ever throws
// into a call of the link or waits on the file in one.
//
// Thread-safe: several clients, each with its threads, may share one capture; the blocks of all
// its connections are written in the order their bytes went through the sockets. A Connection is
// used by one thread at a time (the router client's lock covers it). The capture must outlive
// every client and Connection that uses it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tarsen::ads {

// Told once, when the capture stops writing (the limit, a file that cannot be made or written),
// with the text that problem() gives from then on, once the blocks before the stop are in the
// file. Called on the capture's thread, with no lock held, never on a thread of a link.
struct CaptureNotice {
    void (*function)(void* context, const std::string& text) = nullptr;
    void* context = nullptr;
    friend bool operator==(const CaptureNotice&, const CaptureNotice&) = default;
};

struct CaptureOptions {
    // The file's size in bytes at most; the block that would go past it is not written.
    std::uint64_t limitBytes = std::uint64_t{64} << 20;
    CaptureNotice notice;  // none: the host reads problem() itself
};

class Capture {
  public:
    static constexpr std::uint16_t kAmsTcpPort = 48898;
    using Ipv4Address = std::array<std::uint8_t, 4>;

    // Which end of a connection this process is: the client (the router is the peer), or the
    // router (a server such as the virtual PLC: the client is the peer).
    enum class Side { Client, Router };

    // One connection's stream in the file. A default one captures nothing. Ended by end() or by
    // its destructor: then the FIN of both sides is written.
    class Connection {
      public:
        Connection() noexcept;
        ~Connection();
        Connection(Connection&& other) noexcept;
        Connection& operator=(Connection&& other) noexcept;
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        // The bytes this end handed to the OS, and the bytes the OS gave it, as they went.
        void sent(std::span<const std::uint8_t> bytes) noexcept;
        void received(std::span<const std::uint8_t> bytes) noexcept;
        // Writes the end of the stream; nothing is captured after it.
        void end() noexcept;

        bool capturing() const noexcept { return capture_ != nullptr; }

      private:
        friend class Capture;
        struct Stream;  // the two ends' numbers and the frames they have begun
        Connection(Capture* capture, std::unique_ptr<Stream> stream) noexcept;

        Capture* capture_ = nullptr;
        std::unique_ptr<Stream> stream_;
    };

    // Makes the file at `path` (replacing one that is there) and has its header written. A file
    // that cannot be made, or a limit below the header, is said by problem() and the notice; the
    // capture then writes nothing (and makes no file for a limit below its header).
    explicit Capture(std::string path, CaptureOptions options = {});
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // A new stream, its handshake written at once. An address not known (not IPv4) is written as
    // 127.0.0.1. A capture that has stopped gives a Connection that captures nothing.
    Connection startConnection(Side ourSide, std::optional<Ipv4Address> ourAddress,
                               std::optional<Ipv4Address> peerAddress) noexcept;

    // Whether blocks still go into the file.
    bool writing() const;
    // Why the capture stopped, as a text to show: empty while it writes.
    std::string problem() const;
    // The bytes the OS has taken into the file.
    std::uint64_t size() const;
    // Waits until the blocks of every call that returned are in the file (taken by the OS), for
    // at most `within`; false when they are not by then.
    bool waitWritten(std::chrono::milliseconds within) const;
    const std::string& path() const noexcept;

  private:
    struct Impl;
    // The segments of `bytes` from one end of a stream; the stream's end.
    void transfer(Connection::Stream& stream, bool fromUs,
                  std::span<const std::uint8_t> bytes) noexcept;
    void finish(Connection::Stream& stream) noexcept;

    std::unique_ptr<Impl> impl_;
};

}  // namespace tarsen::ads
