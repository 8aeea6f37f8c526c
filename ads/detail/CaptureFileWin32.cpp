/*
 * Writes a capture through the C runtime's descriptors. The slice goes unused, so write() ends as
 * Done or Failed and not as Waiting, and blockSigpipe() has nothing to do.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include "ads/detail/CaptureFile.h"

namespace tarsen::ads {

CaptureFile CaptureFile::open(const std::string& path, std::string& why) {
    // Binary mode keeps the bytes as given; text mode would write each 0x0A as 0x0D 0x0A.
    const int fd = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                           _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        why = std::generic_category().message(errno);
        return {};
    }
    return CaptureFile(fd);
}

CaptureFile::Written CaptureFile::write(std::span<const std::uint8_t> bytes,
                                        std::chrono::milliseconds) {
    const int fd = static_cast<int>(handle_);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t left = bytes.size() - done;
        // _write takes an unsigned count but returns an int, so the chunk is capped at what the
        // result can express.
        const auto chunk = static_cast<unsigned>(left < INT_MAX ? left : INT_MAX);
        const int n = ::_write(fd, bytes.data() + done, chunk);
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            return {Status::Failed, done, std::generic_category().message(error)};
        }
        done += static_cast<std::size_t>(n);
    }
    return {Status::Done, done, {}};
}

void CaptureFile::close() noexcept {
    if (handle_ >= 0) ::_close(static_cast<int>(std::exchange(handle_, -1)));
}

void CaptureFile::blockSigpipe() noexcept {}

}  // namespace tarsen::ads
