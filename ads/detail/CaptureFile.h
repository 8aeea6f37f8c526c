// The file a capture writes into, as the operating system has it: a regular file, a pipe or a
// FIFO, a device. One implementation file per OS (CaptureFilePosix.cpp, CaptureFileWin32.cpp).
//
// Nothing of it waits without bound: opening never waits for a FIFO's reader (a FIFO that no
// process reads is not opened), and a write waits for a pipe's reader at most one slice. A pipe
// whose reader has gone fails the write (EPIPE) and never raises SIGPIPE in the process: the
// writing thread blocks the signal for its own life (blockSigpipe), so that the signal the
// write raises stays pending on that thread, where the write takes it. Used by one thread at a
// time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace tarsen::ads {

class CaptureFile {
  public:
    CaptureFile() noexcept = default;
    ~CaptureFile() { close(); }
    CaptureFile(CaptureFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
    CaptureFile& operator=(CaptureFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, -1);
        }
        return *this;
    }
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Makes the file at `path`, replacing one that is there. A closed one, with `why` set (the
    // system's text), when it cannot.
    static CaptureFile open(const std::string& path, std::string& why);

    explicit operator bool() const noexcept { return handle_ >= 0; }

    enum class Status {
        Done,     // every byte is written
        Waiting,  // a pipe's reader took nothing more within the slice: write the rest later
        Failed,   // the write failed; `why` says how
    };
    struct Written {
        Status status;
        std::size_t bytes;  // written before the status
        std::string why;
    };
    // Writes `bytes`, waiting at most `slice` for a pipe or FIFO to take more.
    Written write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds slice);

    void close() noexcept;

    // Called once by the thread that writes, before its first write (POSIX; nothing elsewhere).
    static void blockSigpipe() noexcept;

  private:
    explicit CaptureFile(std::intptr_t handle) noexcept : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

}  // namespace tarsen::ads
