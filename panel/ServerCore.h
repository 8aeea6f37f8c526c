// What the panel's server shares with its sessions: the operator's controls, the limits, the gate,
// the connections in the order they came, and whether it stops. The server accepts and admits
// each connection (at the cap the oldest without the token makes room), hands it to an HTTP
// session, and ends them all at stop; a session that becomes a WebSocket takes the HTTP session's
// place among the connections. Everything here runs on the server's thread, but the connection
// count (read by any thread) and the waker (called by the publishing thread).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "panel/Beast.h"
#include "panel/Controls.h"
#include "panel/EventHub.h"
#include "panel/Gate.h"
#include "panel/Server.h"

namespace tarsen::panel {

class Session;
struct ServerCore;

// One place among the server's connections, from the accept until the socket is gone: counted
// while it lives, and moved from the HTTP session to the WebSocket session at the upgrade, so
// that a connection is counted once through both.
class Admission {
  public:
    explicit Admission(std::atomic<std::size_t>& open) noexcept : open_(&open) { ++*open_; }
    Admission(Admission&& other) noexcept : open_(std::exchange(other.open_, nullptr)) {}
    Admission& operator=(Admission&&) = delete;
    ~Admission() {
        if (open_ != nullptr) --*open_;
    }

  private:
    std::atomic<std::size_t>* open_;
};

// Wakes the server's thread after a publish; outlives the server for as long as a publishing
// thread still holds it, and does nothing once the server has let go of it.
struct Waker {
    std::mutex mutex;
    ServerCore* server = nullptr;  // guarded by mutex
    std::atomic<bool> pending{false};
    static void wake(const std::shared_ptr<void>& target);
};

struct ServerCore {
    ServerCore(Controls& controls_, ServerLimits limits_) : controls(controls_), limits(limits_) {}

    Controls& controls;
    const ServerLimits limits;
    boost::asio::io_context io{1};
    boost::asio::ip::tcp::acceptor acceptor{io};
    boost::asio::steady_timer retry{io};
    boost::asio::steady_timer flushLimit{io};
    std::optional<Gate> gate;  // the server's thread's; replaced tokens are posted to it
    mutable std::mutex tokensMutex;
    PanelTokens tokens;  // guarded by tokensMutex: the gate's, for the printed addresses
#if TARSEN_PANEL_TLS
    std::optional<ssl::context> tls;  // set: every connection is served over TLS
#endif
    bool hsts = false;  // over TLS, told to browsers to come back only so
    std::string host;
    std::uint16_t port = 0;
    std::thread thread;
    std::list<std::weak_ptr<Session>> sessions;  // in the order their connections came
    std::atomic<std::size_t> openConnections{0};
    bool stopping = false;
    std::shared_ptr<Waker> waker = std::make_shared<Waker>();
    EventHub::Listener listener;
    std::mutex endMutex;
    std::condition_variable ended;
    bool threadEnded = false;

    void accept();
    void admit(boost::asio::ip::tcp::socket socket);
    void deliverEvents();
    void beginStop();
    // At the upgrade: `next` takes the place of `previous` among the connections.
    void replace(const Session& previous, const std::shared_ptr<Session>& next);
    // While stopping: when the last connection has closed, the flush time need not run out.
    void sessionClosed();
};

}  // namespace tarsen::panel
