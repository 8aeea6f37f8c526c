#include "app/StopSignal.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace tarsen::app {

namespace {

// The signal may arrive on any thread of the process (the server's own among them), so the
// flags are lock-free atomics rather than a volatile sig_atomic_t, which is safe for one thread.
std::atomic<bool> stopRequested{false};
std::atomic<int> stopSignals{0};
std::atomic<SecondSignal> second{SecondSignal::Ignored};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<SecondSignal>::is_always_lock_free,
              "used in a signal handler");

#if defined(_WIN32)

// Set by the handler (which Windows runs on a thread of its own), waited for by the main thread.
HANDLE wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);

void wake() noexcept {
    if (wakeEvent != nullptr) SetEvent(wakeEvent);
}

#else

// The self-pipe: a handler writes a byte, the waiting thread polls the other end.
int wakeFds[2] = {-1, -1};

void wake() noexcept {
    const int saved = errno;
    if (wakeFds[1] >= 0) {
        [[maybe_unused]] const ssize_t ignored = ::write(wakeFds[1], "x", 1);
    }
    errno = saved;
}

bool makeWakePipe() {
    if (wakeFds[0] >= 0) return true;
    if (::pipe(wakeFds) != 0) return false;
    for (int fd : wakeFds) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return true;
}

#endif

extern "C" void onStopSignal(int signal) {
    if (stopSignals.fetch_add(1) > 0 && second.load() == SecondSignal::ExitAtOnce)
        std::_Exit(128 + signal);
#if defined(_WIN32)
    // Windows puts the default action back before it calls a handler.
    if (second.load() != SecondSignal::DefaultAction) std::signal(signal, onStopSignal);
#endif
    stopRequested.store(true);
    wake();
}

void install(int signal, const StopSignalOptions& options) {
#if defined(_WIN32)
    (void)options;
    std::signal(signal, onStopSignal);
#else
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = (options.interruptCalls ? 0 : SA_RESTART) |
                      (options.second == SecondSignal::DefaultAction ? SA_RESETHAND : 0);
    ::sigaction(signal, &action, nullptr);
#endif
}

}  // namespace

const std::atomic<bool>& stopOnSignals(const StopSignalOptions& options) {
#if !defined(_WIN32)
    makeWakePipe();
#endif
    second = options.second;
    install(SIGINT, options);
    if (options.terminate) install(SIGTERM, options);
    return stopRequested;
}

bool waitForStop(std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    while (!stopRequested.load()) {
        const bool forever = deadline == Clock::time_point::max();
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (!forever && left.count() <= 0) break;
        // At most a day at a time, which fits every wait's int of milliseconds.
        const int ms =
            forever ? 86'400'000 : static_cast<int>(std::min<long long>(left.count(), 86'400'000));
#if defined(_WIN32)
        if (wakeEvent == nullptr) {
            Sleep(static_cast<DWORD>(ms < 100 ? ms : 100));  // no event: look now and then
            continue;
        }
        if (WaitForSingleObject(wakeEvent, static_cast<DWORD>(ms)) == WAIT_OBJECT_0) break;
#else
        pollfd p{wakeFds[0], POLLIN, 0};
        if (::poll(&p, 1, ms) > 0) {
            char drained[64];
            while (::read(wakeFds[0], drained, sizeof drained) > 0) {
            }
            break;
        }
#endif
    }
    return stopRequested.load();
}

void wakeStopWait() noexcept {
    wake();
}

}  // namespace tarsen::app
