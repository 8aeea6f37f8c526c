// The virtual PLC's listener: its accept thread, the connections it admits (at most the cap, an
// idle one closed to make room), the reaping of those that ended, and what it counts of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/VirtualPlc.h"
#include "sim/detail/Connection.h"
#include "wire/Socket.h"

namespace tarsen::sim {

// A connection that has not ended, as the virtual PLC's counts see it.
struct ServedConnection {
    std::uint16_t amsPort = 0;  // 0 until it made port connect
    std::size_t handles = 0;
    bool evicted = false;  // closed to make room, and ending
};

class ConnectionListener {
  public:
    ConnectionListener(const SessionContext& context, const ConnectionServices& services);

    // Binds the options' address; false with `error` set when it cannot.
    bool listen(std::string* error);
    std::uint16_t port() const noexcept { return listener_.port(); }
    // Starts the accept thread.
    void start();
    // Wakes the accept thread, joins it, then ends every connection and joins their threads.
    void stop();
    // Closes the listening socket, after stop().
    void close() { listener_.close(); }

    // Closes every connection at a switch to config mode (from the cycle thread).
    void closeEveryConnectionForConfigMode();

    // The connections that have not ended, in the order they were admitted.
    std::vector<ServedConnection> served() const;
    // The stats of the connections; the caller adds what the server holds beside them.
    ServerStats stats() const;

  private:
    void acceptLoop();
    // Under mutex_: connections being served, not counting those ending.
    std::size_t liveConnections() const;
    // Under mutex_: closes the longest idle connection that may go; false if none.
    bool evictLongestIdle();
    void reapFinished();
    void log(const std::string& line) const;

    const SessionContext& context_;
    const ConnectionServices& services_;
    ads::net::Listener listener_;
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::uint64_t accepted_ = 0;
    std::uint64_t refused_ = 0;
    std::uint64_t evicted_ = 0;
};

}  // namespace tarsen::sim
