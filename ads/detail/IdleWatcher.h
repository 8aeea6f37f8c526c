// The router client's idle watcher: between calls, a thread of the client watches the
// connection, so that notifications and the end of the connection are noticed while no call
// reads it. It waits for readability without holding anything, and hands the read side to the
// client's idle reader only when no call wants it: it keeps off the connection while calls come,
// until none has started for a moment (kQuietBeforeWatching), so that a run of requests pays
// nothing for it.
//
// The socket is the client's; it is watched only between startWatching() and stopWatching(),
// which the client calls before it closes or replaces the socket. Its lock, `mutex_`, comes after
// the client's connection lock: the client calls in here holding it, the watcher takes the
// connection lock (in the idle reader) with its own released.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <thread>

#include "ads/detail/ClientMutex.h"
#include "wire/Socket.h"

namespace tarsen::ads {

class IdleWatcher {
  public:
    // Takes what has arrived on the connection while idle, without waiting, taking the
    // connection lock itself (a try-lock: a call that holds it reads the connection anyway).
    // True when it stopped with frames perhaps left in its buffer, where no wait would see them.
    struct IdleReader {
        bool (*function)(void* context);
        void* context;
    };

    IdleWatcher(net::Socket& socket, IdleReader reader) noexcept;
    ~IdleWatcher();
    IdleWatcher(const IdleWatcher&) = delete;
    IdleWatcher& operator=(const IdleWatcher&) = delete;

    // Starts the thread unless it runs; false when it could not be started.
    bool start();
    void stop() noexcept;

    // The socket may be watched from now on.
    void startWatching();
    // Takes the socket back: wakes the watcher and returns once it no longer waits on it.
    void stopWatching() noexcept;

    // A call begins (before it takes the connection lock) and ends (after it released it).
    void callBegins() noexcept {
        callsStarted_.fetch_add(1, std::memory_order_relaxed);
        callsActive_.fetch_add(1);
    }
    void callEnds() noexcept { callsActive_.fetch_sub(1); }
    // Whether a call wants or holds the connection now: the idle reader then gives it up.
    bool callWaiting() const noexcept { return callsActive_.load() != 0; }

  private:
    void run();
    // Waits for the socket with `lock` released; false when it did not become readable.
    bool waitReadable(std::unique_lock<ClientMutex>& lock);

    net::Socket& socket_;
    const IdleReader reader_;

    // Calls that began, and calls that want or hold the connection lock now.
    std::atomic<std::uint64_t> callsStarted_{0};
    std::atomic<int> callsActive_{0};

    ClientMutex mutex_;
    std::condition_variable_any changed_;
    bool open_ = false;     // whether the socket may be watched
    bool polling_ = false;  // whether the watcher waits on the socket now
    bool stopping_ = false;
    net::Wakeup wakeup_;

    std::thread thread_;
};

}  // namespace tarsen::ads
