// The AMS ports that the virtual PLC's router gives its clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace tarsen::sim {

// One port per connection that makes port connect, from 32768 up. A port given back is handed
// out again only after the rest of the range has been used. Thread-safe.
class AmsPortPool {
  public:
    static constexpr std::uint16_t kFirst = 32768;

    std::optional<std::uint16_t> acquire();
    void release(std::uint16_t port);
    // Ports given out and not given back.
    std::size_t inUse() const;

  private:
    mutable std::mutex mutex_;
    std::vector<bool> inUse_ = std::vector<bool>(65536 - kFirst, false);
    std::size_t next_ = 0;
    std::size_t given_ = 0;
};

}  // namespace tarsen::sim
