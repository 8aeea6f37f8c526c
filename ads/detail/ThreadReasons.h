// The reason of the last call of each thread on one router client, for lastError(): a failing
// call records its own reason, a call that succeeds clears it, and a call of another thread
// leaves it as it is (the stage watch may share the client with the link over the direct link).
// A thread reads its own reason or none, never another thread's: one that made no call on the
// client reads none.
//
// Each thread is known by a number of its own, given at its first call on any client and never
// given again, so a thread that ends cannot hand its reason to a later thread with the same id.
// Bounded whatever the number of threads: kThreads threads are remembered at once; a further
// thread takes the place of the one whose last call is the oldest, which then reads none. (The
// reasons live in the client, not in storage of each thread: a thread's own storage with a
// destructor is not safe on every platform the library is built for.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ads/detail/ClientMutex.h"

namespace tarsen::ads {

class ThreadReasons {
  public:
    static constexpr std::size_t kThreads = 64;

    // The calling thread's call failed for `why`.
    void record(std::string why);
    // The calling thread's call succeeded. Allocates nothing.
    void clear() noexcept;
    // The calling thread's reason: that of its last call, empty when it succeeded, or when the
    // thread made none (or was forgotten, see above).
    std::string current() const;

  private:
    struct Slot {
        std::uint64_t thread = 0;  // the thread's number; 0: free
        std::string why;           // empty: its last call succeeded
        std::uint64_t called = 0;  // when its last call ended, in calls of this client
    };

    const Slot* find(std::uint64_t thread) const noexcept;
    // The thread's slot, taken for it when it has none.
    Slot& take(std::uint64_t thread) noexcept;

    mutable ClientMutex mutex_;
    std::array<Slot, kThreads> slots_{};
    std::uint64_t calls_ = 0;
};

}  // namespace tarsen::ads
