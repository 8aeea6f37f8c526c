#include "ads/detail/IdleWatcher.h"

#include <mutex>

#include "ads/detail/ClientThread.h"

namespace tarsen::ads {

namespace {

// The watcher leaves the connection to the calls while they come, and reads it again once none
// has started for this long.
constexpr auto kQuietBeforeWatching = std::chrono::milliseconds(2);
// How long one wait for readability lasts; the watcher is woken sooner whenever it must be.
constexpr auto kWatchTick = std::chrono::seconds(1);

}  // namespace

IdleWatcher::IdleWatcher(net::Socket& socket, IdleReader reader) noexcept
    : socket_(socket), reader_(reader) {}

IdleWatcher::~IdleWatcher() {
    stop();
}

bool IdleWatcher::start() {
    if (thread_.joinable()) return true;
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    return startClientThread(thread_, [this] { run(); });
}

void IdleWatcher::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wakeup_.signal();
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void IdleWatcher::startWatching() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    changed_.notify_all();
}

void IdleWatcher::stopWatching() noexcept {
    std::unique_lock lock(mutex_);
    open_ = false;
    if (polling_) wakeup_.signal();
    changed_.wait(lock, [&] { return !polling_; });
}

void IdleWatcher::run() {
    std::uint64_t callsSeen = callsStarted_.load();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!open_) {
            changed_.wait(lock);
            continue;
        }
        const std::uint64_t started = callsStarted_.load();
        if (started != callsSeen || callWaiting()) {
            callsSeen = started;  // calls read the connection themselves
            changed_.wait_for(lock, kQuietBeforeWatching);
            continue;
        }
        if (!waitReadable(lock) || stopping_ || !open_) continue;
        lock.unlock();
        while (reader_.function(reader_.context)) {
        }
        lock.lock();
    }
}

bool IdleWatcher::waitReadable(std::unique_lock<ClientMutex>& lock) {
    polling_ = true;
    lock.unlock();
    const net::Readiness ready = socket_.waitReadable(net::Clock::now() + kWatchTick, &wakeup_);
    lock.lock();
    polling_ = false;
    changed_.notify_all();
    if (ready == net::Readiness::Error) changed_.wait_for(lock, kQuietBeforeWatching);
    return ready == net::Readiness::Readable;
}

}  // namespace tarsen::ads
