// The reader of a pipe or a FIFO that takes some bytes and leaves, as `head -c N` does: on a
// thread of its own, which closes its end once it has read `bytes` (or nothing came for 10 s).
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <thread>
#include <vector>

namespace tarsen::test {

class LeavingReader {
  public:
    // Takes `fd`, a read end, and closes it when it leaves.
    LeavingReader(int fd, std::size_t bytes)
        : thread_([fd, bytes] {
              std::vector<char> chunk(512);
              std::size_t taken = 0;
              pollfd p{fd, POLLIN, 0};
              while (taken<bytes&& ::poll(&p, 1, 10'000)> 0) {
                  const ssize_t n = ::read(fd, chunk.data(), chunk.size());
                  if (n <= 0) break;
                  taken += static_cast<std::size_t>(n);
              }
              ::close(fd);
          }) {}
    ~LeavingReader() { thread_.join(); }
    LeavingReader(const LeavingReader&) = delete;
    LeavingReader& operator=(const LeavingReader&) = delete;

  private:
    std::thread thread_;
};

}  // namespace tarsen::test
