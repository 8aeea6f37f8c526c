// The symbol handles one connection holds. A handle names a variable as the runtime knew it when
// the handle was made: a handle of an earlier runtime (before a restart or a new program) is
// stale, and requests by it answer 1809 instead of reaching the variable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "sim/Symbols.h"

namespace tarsen::sim {

class Runtime;

// Handles one connection may hold at once; the next handle request gets 1814.
inline constexpr std::size_t kMaxHandlesPerConnection = 2048;

class HandleTable {
  public:
    // A new handle (from the runtime, never given out before) for `id` of the runtime's
    // `generation`; 1814 when the connection holds the most it may, or the runtime has no number
    // left. Returns the ADS result.
    std::int32_t make(VarId id, std::uint64_t generation, Runtime& runtime, std::uint32_t& handle);
    // The variable of a handle held and made in `generation`.
    std::optional<VarId> find(std::uint32_t handle, std::uint64_t generation) const;
    // What a request by a handle that find() does not know gets: 1809 when it is held but was
    // made by an earlier runtime, else 1808.
    std::int32_t missing(std::uint32_t handle) const;
    // Forgets the handle, stale or not; false when it was not held.
    bool release(std::uint32_t handle);
    void clear();

    // Safe to call from other threads.
    std::size_t count() const noexcept { return count_.load(); }

  private:
    struct Held {
        VarId id;
        std::uint64_t generation;
    };
    std::unordered_map<std::uint32_t, Held> handles_;
    std::atomic<std::size_t> count_{0};
};

}  // namespace tarsen::sim
