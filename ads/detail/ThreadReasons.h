// The reason of the last call of each thread on one router client, for lastError(): a failing
// call records its own reason, a call that succeeds clears it, and a call of another thread
// leaves it as it is (the stage watch may share the client with the link over the direct link).
// A thread reads its own reason or none, never another thread's: one that made no call on the
// client reads none.
//
// The reasons live with the threads, not with the client: each thread keeps, in storage of its
// own, the reasons of the last kClientsPerThread clients it called. So any number of threads
// may share one client, and no thread can be handed a slot that another thread (or a thread
// before it with the same id) left behind. A thread that called more clients than that forgets
// the one it called least recently, and reads none for it. Each client has an id of its own,
// never reused, so a client made where a destroyed one stood does not inherit its reasons. A
// thread's storage is made at its first failure and freed at its end; a call on it after that
// (a client destroyed at the process's end) keeps and reads none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarsen::ads {

class ThreadReasons {
  public:
    static constexpr std::size_t kClientsPerThread = 16;

    ThreadReasons() noexcept;
    ThreadReasons(const ThreadReasons&) = delete;
    ThreadReasons& operator=(const ThreadReasons&) = delete;

    // The calling thread's call failed for `why`.
    void record(std::string why);
    // The calling thread's call succeeded. Allocates nothing.
    void clear() noexcept;
    // The calling thread's reason: that of its last call on this client, empty when that call
    // succeeded or when it made none (or forgot it, see above).
    std::string current() const;

  private:
    const std::uint64_t id_;  // this client's key in each thread's storage
};

}  // namespace tarsen::ads
