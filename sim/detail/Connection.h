// One client connection of the virtual PLC: its socket, its thread, and the I/O of that thread
// (receive, answer each frame through its StreamProcessor, send notifications when due, end on a
// time limit or a close).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ads/Capture.h"
#include "sim/Faults.h"
#include "sim/Logger.h"
#include "sim/VirtualPlc.h"
#include "sim/detail/ChangeSignal.h"
#include "sim/detail/Runtime.h"
#include "sim/detail/ServerStop.h"
#include "sim/detail/StreamProcessor.h"
#include "wire/Socket.h"

namespace tarsen::sim {

// What every connection of one server shares.
struct ConnectionServices {
    const ServerOptions& options;
    Runtime& runtime;
    Faults& faults;
    ServerStop& stop;
    const Logger& log;  // with the time of day before each line; empty for none
    // Times notifications were due for a client that had not taken the last ones.
    std::atomic<std::uint64_t>& notificationsDeferred;
};

class Connection {
  public:
    // What the connection's thread is doing, as the accept thread sees it when the server is full:
    // only a connection that waits for data and holds no handle may be closed to make room.
    enum class Activity : std::uint8_t {
        Busy,         // handling a frame (or not yet waiting for the first one)
        IdleFree,     // waiting for data, holding no handle
        IdleHolding,  // waiting for data, holding handles
        Evicted,      // closed by the accept thread to admit another connection
    };

    Connection(ads::net::Socket socket, const SessionContext& context,
               const ConnectionServices& services, std::uint64_t number);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts the connection's thread; join() waits for its end.
    void start();
    void join();

    // Called by other threads.
    // The thread has ended its work (it may still be joined).
    bool done() const noexcept { return done_.load(); }
    Activity activity() const noexcept { return activity_.load(); }
    // Takes the connection over for closing if it is idle and free.
    bool evict();
    bool evicted() const { return activity_.load() == Activity::Evicted; }
    ads::net::Clock::duration idleFor(ads::net::Clock::time_point now) const;
    // Called by the cycle thread when the PLC goes to config mode.
    void closeForConfigMode();
    bool closedForConfigMode() const noexcept { return closedForConfigMode_.load(); }
    // Wakes the connection's thread out of its wait, to end.
    void shutdown() { socket_.shutdown(); }
    const Session& session() const noexcept { return processor_.session(); }
    std::size_t unsentBytes() const noexcept { return unsentBytes_.load(); }

  private:
    // The steps of the connection's thread.
    void serve();
    // Half-open: until the first whole frame has come, and again while a frame has begun.
    bool halfOpen() const { return !greeted_ || processor_.midFrame(); }
    // Called before the thread waits for data.
    void waitingForData();
    // Called when data came, at `now`; false when it was evicted meanwhile.
    bool dataCame(ads::net::Clock::time_point now);
    // When a time limit of the connection runs out.
    ads::net::Deadline limitDeadline() const;
    // When the connection's thread must wake: a limit, or a notification that can be due.
    ads::net::Deadline wakeDeadline() const;
    // Has the runtime's changes wake the connection's thread while it holds notifications, and
    // not otherwise.
    void watchChanges();
    ads::net::IoResult receiveUntil(std::span<std::uint8_t> into, ads::net::Deadline wake);
    // Sends the notifications that are due; why the connection must close, if it must.
    std::optional<std::string> sendNotifications();
    // Sends what is unsent until `deadline`; why the connection must close, if it must.
    std::optional<std::string> flush(ads::net::Deadline deadline);
    // Why the connection closes at a time-out, if it does.
    std::optional<std::string> whyTimedOut();
    // Answers the frames that `received` completes, which came at `now`.
    std::optional<std::string> answerBuffered(std::span<const std::uint8_t> received,
                                              ads::net::Clock::time_point now);
    // Sends the reply built; `changes` holds what the frame changed until then.
    std::optional<std::string> sendReply(ChangeSignal::Hold& changes);
    void finish(std::string why);
    void log(const std::string& line) const;

    const ConnectionServices& services_;
    ads::net::Socket socket_;  // closed only when the connection is reaped, after its thread ended
    ads::Capture::Connection captured_;  // its stream in the server's capture, if any
    // While the connection holds notifications, its thread waits on this beside the socket, and
    // the runtime's changes signal it. Used by the connection's thread only.
    std::unique_ptr<ads::net::Wakeup> wakeup_;
    StreamProcessor processor_;
    std::string name_;  // as the log calls it
    std::thread thread_;
    // Used by the connection's thread only. A half-open connection must have its frame complete
    // within the frame time-out, counted from the accept or from the frame's first byte.
    ads::net::Clock::time_point lastReceived_ = ads::net::Clock::now();
    ads::net::Clock::time_point frameBegan_ = lastReceived_;
    bool greeted_ = false;  // a whole frame has come
    std::vector<std::uint8_t> reply_;
    // Bytes sent in part: the tail that the client has not taken yet. New notifications wait
    // until it is gone, so a client that does not read holds at most a frame of them here.
    std::vector<std::uint8_t> unsent_;
    std::atomic<std::size_t> unsentBytes_{0};  // unsent_.size(), for stats() from other threads
    std::atomic<bool> done_{false};
    std::atomic<bool> closedForConfigMode_{false};
    std::atomic<Activity> activity_{Activity::Busy};
    // When the last bytes came (at first, when the connection was accepted), in Clock ticks.
    std::atomic<ads::net::Clock::rep> lastData_{ads::net::Clock::now().time_since_epoch().count()};
};

}  // namespace tarsen::sim
