#include "sim/VirtualPlc.h"

#include <array>

namespace tarsen::sim {

namespace net = ads::net;

namespace {

constexpr std::size_t kReceiveChunk = 4096;
constexpr auto kAcceptWait = std::chrono::milliseconds(500);
constexpr auto kSendTimeout = std::chrono::seconds(5);
// How long a connection waits for data when no time limit applies; it then just waits again.
constexpr auto kQuietWait = std::chrono::hours(1);
// A full server closes an idle connection to admit a new one only when it has been idle this
// long: a connection accepted a moment ago may have its first frame on the way, still unread.
constexpr auto kEvictionGrace = std::chrono::milliseconds(100);

}  // namespace

struct VirtualPlc::Connection {
    // What the connection's thread is doing, as the accept thread sees it when the server is full:
    // only a connection that waits for data and holds no handle may be closed to make room.
    enum class Activity : std::uint8_t {
        Busy,         // handling a frame (or not yet waiting for the first one)
        IdleFree,     // waiting for data, holding no handle
        IdleHolding,  // waiting for data, holding handles
        Evicted,      // closed by the accept thread to admit another connection
    };

    Connection(net::Socket s, const SessionContext& context, std::uint64_t n)
        : socket(std::move(s)), processor(context), number(n) {}

    // Called by the connection's thread before it waits for data.
    void waitingForData() {
        Activity busy = Activity::Busy;
        const Activity idle =
            processor.session().handleCount() == 0 ? Activity::IdleFree : Activity::IdleHolding;
        activity.compare_exchange_strong(busy, idle);
    }
    // Called by the connection's thread when data came; false when it was evicted meanwhile.
    bool dataCame() {
        lastData = net::Clock::now().time_since_epoch().count();
        Activity now = activity.load();
        while (now != Activity::Evicted)
            if (activity.compare_exchange_weak(now, Activity::Busy)) return true;
        return false;
    }
    // Called by the accept thread: takes the connection over for closing if it is idle and free.
    bool evict() {
        Activity idle = Activity::IdleFree;
        if (!activity.compare_exchange_strong(idle, Activity::Evicted)) return false;
        socket.shutdown();
        return true;
    }
    net::Clock::duration idleFor(net::Clock::time_point now) const {
        return now - net::Clock::time_point(net::Clock::duration(lastData.load()));
    }
    bool evicted() const { return activity.load() == Activity::Evicted; }

    net::Socket socket;  // closed only when the connection is reaped, after its thread ended
    StreamProcessor processor;
    std::uint64_t number;
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<Activity> activity{Activity::Busy};
    // When the last bytes came (at first, when the connection was accepted), in Clock ticks.
    std::atomic<net::Clock::rep> lastData{net::Clock::now().time_since_epoch().count()};
};

VirtualPlc::VirtualPlc(ServerOptions options)
    : options_(std::move(options)),
      runtime_(options_.stage, options_.log),
      context_{options_.netId, runtime_, faults_, ports_, options_.log, options_.routes} {}

VirtualPlc::~VirtualPlc() {
    stop();
}

bool VirtualPlc::start() {
    if (running_) return false;
    listener_ = net::Listener::listen(options_.host, options_.port);
    if (!listener_) return false;
    port_ = listener_.port();
    stopping_ = false;
    running_ = true;
    cycleThread_ = std::thread([this] { cycleLoop(); });
    acceptThread_ = std::thread([this] { acceptLoop(); });
    log("listening on " + options_.host + ":" + std::to_string(port_));
    if (options_.routes.empty())
        log("no route given: AMS frames from any sender are served without port connect");
    for (const Route& route : options_.routes) log("route " + formatRoute(route));
    return true;
}

void VirtualPlc::stop() {
    if (!running_) return;
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    listener_.shutdown();
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard lock(connectionsMutex_);
        for (auto& connection : connections_) connection->socket.shutdown();
    }
    for (auto& connection : connections_)
        if (connection->thread.joinable()) connection->thread.join();
    {
        std::lock_guard lock(connectionsMutex_);
        connections_.clear();
    }
    if (cycleThread_.joinable()) cycleThread_.join();
    listener_.close();
    running_ = false;
    log("stopped");
}

void VirtualPlc::acceptLoop() {
    while (!stopping_) {
        net::Socket socket = listener_.accept(kAcceptWait);
        reapFinished();
        if (stopping_) break;
        if (!socket) continue;
        std::lock_guard lock(connectionsMutex_);
        const std::size_t live = liveConnections();
        if (live >= options_.maxConnections && !evictLongestIdle()) {
            ++connectionsRefused_;
            log("connection refused: " + std::to_string(live) + " connections already");
            continue;  // the socket closes here
        }
        auto connection =
            std::make_unique<Connection>(std::move(socket), context_, ++connectionsAccepted_);
        Connection& added = *connection;
        connections_.push_back(std::move(connection));
        added.thread = std::thread([this, &added] { serve(added); });
    }
}

std::size_t VirtualPlc::liveConnections() const {
    std::size_t live = 0;
    for (const auto& connection : connections_)
        live += connection->done || connection->evicted() ? 0 : 1;
    return live;
}

bool VirtualPlc::evictLongestIdle() {
    const auto now = net::Clock::now();
    Connection* longest = nullptr;
    for (const auto& connection : connections_) {
        if (connection->done || connection->activity != Connection::Activity::IdleFree) continue;
        if (connection->idleFor(now) < kEvictionGrace) continue;
        if (!longest || connection->idleFor(now) > longest->idleFor(now))
            longest = connection.get();
    }
    if (!longest || !longest->evict()) return false;
    ++connectionsEvicted_;
    return true;
}

void VirtualPlc::reapFinished() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(connectionsMutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto next = std::next(it);
            if ((*it)->done) finished.splice(finished.end(), connections_, it);
            it = next;
        }
    }
    for (auto& connection : finished) connection->thread.join();
}

void VirtualPlc::cycleLoop() {
    const auto period = options_.stage.cycle;
    auto next = std::chrono::steady_clock::now();
    std::unique_lock lock(stopMutex_);
    while (!stopping_) {
        next += period;
        if (stopSignal_.wait_until(lock, next, [this] { return stopping_.load(); })) break;
        lock.unlock();
        runtime_.cycle();
        lock.lock();
        // After a long stall (a debugger, an overloaded machine) the stage goes on from now
        // rather than racing through the missed cycles.
        const auto now = std::chrono::steady_clock::now();
        if (now - next > 10 * period) next = now;
    }
}

bool VirtualPlc::pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) return !stopping_;
    std::unique_lock lock(stopMutex_);
    return !stopSignal_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

void VirtualPlc::serve(Connection& connection) {
    const std::string name = "connection " + std::to_string(connection.number);
    const auto peer = connection.socket.peerAddress();
    connection.processor.session().setPeerAddress(peer);
    log(name + " opened" + (peer ? " from " + formatIpv4(*peer) : std::string()));
    std::array<std::uint8_t, kReceiveChunk> chunk{};
    std::vector<std::uint8_t> reply;
    auto lastData = net::Clock::now();
    // The connection is half-open until its first whole frame has come, and again while a frame
    // has begun; either must end within the frame time-out, counted from the accept or from the
    // frame's first byte.
    auto frameBegan = lastData;
    bool greeted = false;
    std::string why = "closed by the client";
    bool open = true;
    while (open && !stopping_) {
        const bool halfOpen = !greeted || connection.processor.midFrame();
        auto deadline = lastData + kQuietWait;
        if (halfOpen)
            deadline = frameBegan + options_.frameTimeout;
        else if (options_.idleTimeout.count() > 0)
            deadline = lastData + options_.idleTimeout;
        connection.waitingForData();
        const net::IoResult received = connection.socket.receive(chunk, deadline);
        if (received.status == net::IoStatus::Timeout) {
            if (halfOpen) {
                why = greeted ? "closed: a frame stayed incomplete" : "closed: no frame came";
                break;
            }
            if (options_.idleTimeout.count() > 0) {
                why = "closed: idle";
                break;
            }
            lastData = net::Clock::now();
            continue;
        }
        if (received.status != net::IoStatus::Ok || !connection.dataCame()) break;
        const bool wasMidFrame = connection.processor.midFrame();
        bool frameEnded = false;
        lastData = net::Clock::now();
        connection.processor.append(std::span(chunk).first(received.bytes));
        for (;;) {
            reply.clear();
            const StreamProcessor::Step step = connection.processor.next(reply);
            if (step == StreamProcessor::Step::NeedMore) break;
            frameEnded = greeted = true;
            if (step == StreamProcessor::Step::Broken) {
                why = "closed: a frame length beyond the limit";
                open = false;
                break;
            }
            if (!reply.empty()) {
                if (!pause(faults_.replyDelay())) {
                    open = false;
                    break;
                }
                const auto sent =
                    connection.socket.sendAll(reply, net::Clock::now() + kSendTimeout);
                if (sent.status != net::IoStatus::Ok) {
                    why = "closed: the reply could not be sent";
                    open = false;
                    break;
                }
            }
            if (step == StreamProcessor::Step::Close) {
                why = "closed by the server";
                open = false;
                break;
            }
        }
        if (greeted && connection.processor.midFrame() && (frameEnded || !wasMidFrame))
            frameBegan = lastData;
    }
    if (connection.evicted()) why = "closed: idle the longest while the server was full";
    if (stopping_) why = "closed: the server stops";
    connection.socket.shutdown();
    connection.processor.session().end();
    log(name + " " + why);
    connection.done = true;
}

void VirtualPlc::log(const std::string& line) const {
    if (options_.log) options_.log(line);
}

std::size_t VirtualPlc::connectionCount() const {
    std::lock_guard lock(connectionsMutex_);
    return liveConnections();
}

std::size_t VirtualPlc::handleCount() const {
    std::lock_guard lock(connectionsMutex_);
    std::size_t total = 0;
    for (const auto& connection : connections_)
        if (!connection->done) total += connection->processor.session().handleCount();
    return total;
}

std::size_t VirtualPlc::handleCount(std::uint16_t amsPort) const {
    std::lock_guard lock(connectionsMutex_);
    for (const auto& connection : connections_) {
        const Session& session = connection->processor.session();
        if (!connection->done && session.amsPort() == amsPort) return session.handleCount();
    }
    return 0;
}

std::vector<std::uint16_t> VirtualPlc::clientPorts() const {
    std::lock_guard lock(connectionsMutex_);
    std::vector<std::uint16_t> ports;
    for (const auto& connection : connections_) {
        const std::uint16_t port = connection->processor.session().amsPort();
        if (!connection->done && port != 0) ports.push_back(port);
    }
    return ports;
}

ServerStats VirtualPlc::stats() const {
    std::lock_guard lock(connectionsMutex_);
    ServerStats stats;
    for (const auto& connection : connections_) {
        stats.connections += connection->done || connection->evicted() ? 0 : 1;
        stats.handles += connection->processor.session().handleCount();
    }
    stats.connectionRecords = connections_.size();
    stats.amsPorts = ports_.inUse();
    stats.accepted = connectionsAccepted_;
    stats.refused = connectionsRefused_;
    stats.evicted = connectionsEvicted_;
    return stats;
}

}  // namespace tarsen::sim
