// A router and PLC that do nothing but answer: every handle request gets a fresh handle, every
// read zeros, every write success. It stands beside the virtual PLC to separate what the router
// client costs from what the virtual PLC adds (the same requests, answered with no work).
// One thread per connection, like the virtual PLC; listens on 127.0.0.1 on a free port.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include "wire/Socket.h"

namespace tarsen::bench {

class BareResponder {
  public:
    BareResponder();
    ~BareResponder();
    BareResponder(const BareResponder&) = delete;
    BareResponder& operator=(const BareResponder&) = delete;

    bool listening() const noexcept { return listener_.valid(); }
    std::uint16_t port() const noexcept { return listener_.port(); }

  private:
    struct Connection {
        ads::net::Socket socket;
        std::thread thread;
    };

    void acceptLoop();
    void serve(ads::net::Socket& socket);

    ads::net::Listener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint32_t> lastHandle_{0};
    std::atomic<std::uint16_t> lastPort_{30000};
    std::mutex mutex_;  // guards connections_
    std::list<Connection> connections_;
    std::thread acceptor_;
};

}  // namespace tarsen::bench
