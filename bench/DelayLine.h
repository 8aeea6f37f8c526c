// A line with latency, for figures that depend on it: a TCP relay on loopback that holds every
// chunk of bytes for a fixed time in each direction before passing it on, so that a client
// connected to it sees its server at twice that round trip more. Each connection it accepts is
// relayed to the server's port on loopback; stopped and joined by the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "wire/Socket.h"

namespace tarsen::bench {

class DelayLine {
  public:
    DelayLine(std::uint16_t serverPort, std::chrono::milliseconds oneWay);
    ~DelayLine();
    DelayLine(const DelayLine&) = delete;
    DelayLine& operator=(const DelayLine&) = delete;

    bool listening() const noexcept { return listener_.valid(); }
    std::uint16_t port() const noexcept { return listener_.port(); }

  private:
    class Relay;
    void acceptLoop();

    const std::uint16_t serverPort_;
    const std::chrono::milliseconds oneWay_;
    std::atomic<bool> stopping_{false};
    ads::net::Listener listener_;
    std::mutex lock_;  // guards relays_
    std::vector<std::unique_ptr<Relay>> relays_;
    std::thread acceptor_;
};

}  // namespace tarsen::bench
