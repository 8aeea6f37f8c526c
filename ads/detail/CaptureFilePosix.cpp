/*
 * Writes a capture through a non-blocking POSIX descriptor. write() hands over bytes until the
 * system takes no more, waits in poll(), tries again, and reports how far it came so that the
 * caller can go on from there. A broken pipe shows as EPIPE, and the SIGPIPE raised with it is
 * then taken off the thread, which relies on blockSigpipe() having run there first.
 */
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>

#include "ads/detail/CaptureFile.h"

namespace tarsen::ads {

namespace {

std::string systemText(int error) {
    return std::generic_category().message(error);
}

// Takes the SIGPIPE that a write on this thread raised, so that it is not left pending.
void takePendingSigpipe() noexcept {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) != 1) return;
    const timespec now{0, 0};
    // The zero time-out makes this a mere check: it returns at once if the signal is already gone,
    // and only an interruption repeats it.
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
    }
}

}  // namespace

CaptureFile CaptureFile::open(const std::string& path, std::string& why) {
    // Non-blocking: a FIFO with no reader fails at once (ENXIO) instead of waiting for one, and a
    // pipe's writes wait in poll() for a slice, never in write().
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        why = errno == ENXIO ? "no process reads this FIFO" : systemText(errno);
        return {};
    }
    return CaptureFile(fd);
}

CaptureFile::Written CaptureFile::write(std::span<const std::uint8_t> bytes,
                                        std::chrono::milliseconds slice) {
    const int fd = static_cast<int>(handle_);
    std::size_t done = 0;
    bool waited = false;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            // Progress earns a new wait, so the slice bounds each stall and not the whole call.
            waited = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Refused again after a wait, with nothing written in between. If 4 of 10 bytes went
            // out before, this returns Waiting with 4, and the rest starts at byte 4.
            if (waited) return {Status::Waiting, done, {}};
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(slice.count())) < 0 && errno != EINTR)
                return {Status::Failed, done, systemText(errno)};
            waited = true;
            continue;
        }
        // A write that returns 0 sets no errno, so EIO is reported instead of a stale value.
        const int error = n < 0 ? errno : EIO;
        if (error == EPIPE) {
            takePendingSigpipe();
            return {Status::Failed, done,
                    "the process reading it has ended (" + systemText(EPIPE) + ")"};
        }
        return {Status::Failed, done, systemText(error)};
    }
    return {Status::Done, done, {}};
}

void CaptureFile::close() noexcept {
    if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

void CaptureFile::blockSigpipe() noexcept {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace tarsen::ads
