// The mutex of every lock of the router client. In a debug build it counts, per thread, the
// client's locks that the thread holds, so that a sink or a connection listener called with one
// of them held is found by an assertion at the call, before it can deadlock (a sink may call the
// client, and the client's calls take its locks). A release build counts nothing.
#pragma once

#include <cassert>
#include <mutex>

namespace tarsen::ads {

class ClientMutex {
  public:
    void lock() {
        mutex_.lock();
        count(+1);
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        count(+1);
        return true;
    }
    void unlock() {
        count(-1);
        mutex_.unlock();
    }

    // How many locks of a client (of any client) the calling thread holds; 0 in a release build.
    static int heldByThisThread() noexcept {
#ifdef NDEBUG
        return 0;
#else
        return held();
#endif
    }

  private:
#ifdef NDEBUG
    static void count(int) noexcept {}
#else
    static int& held() noexcept {
        thread_local int locks = 0;
        return locks;
    }
    static void count(int change) noexcept {
        held() += change;
    }
#endif

    std::mutex mutex_;
};

// Before every call of a sink or a listener: none of the client's locks may be held there.
inline void assertNoClientLockHeld() noexcept {
    assert(ClientMutex::heldByThisThread() == 0 &&
           "a sink or listener is called with a lock of the router client held");
}

}  // namespace tarsen::ads
