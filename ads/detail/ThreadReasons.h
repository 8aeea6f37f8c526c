// The reason of the last call of each thread on one router client, for lastError(): a failing
// call records its own reason, a call that succeeds clears it, and a call of another thread
// leaves it as it is (the stage watch may share the client with the link over the direct link).
// A thread that made no call on the client (one that only shows what others do) reads the reason
// of the last call made on it by any thread: empty when that one succeeded.
//
// Bounded whatever the number of threads: kThreads threads are remembered at once; a further
// thread takes the place of the one whose last call is the oldest, which then counts as a thread
// that made no call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "ads/detail/ClientMutex.h"

namespace tarsen::ads {

class ThreadReasons {
  public:
    static constexpr std::size_t kThreads = 8;

    // The calling thread's call failed for `why`.
    void record(std::string why);
    // The calling thread's call succeeded. Allocates nothing.
    void clear() noexcept;
    // The calling thread's reason (see above).
    std::string current() const;

  private:
    struct Slot {
        std::thread::id thread;    // no thread: free
        std::string why;           // empty: its last call succeeded
        std::uint64_t called = 0;  // when its last call ended, in calls of this client
    };

    // The calling thread's slot, taken for it when it has none.
    Slot& slotOfThisThread() noexcept;

    mutable ClientMutex mutex_;
    std::array<Slot, kThreads> slots_{};
    std::uint64_t calls_ = 0;
    std::string latest_;  // the reason of the last call of any thread
};

}  // namespace tarsen::ads
