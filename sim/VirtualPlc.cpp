#include "sim/VirtualPlc.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "ads/Capture.h"
#include "sim/detail/AmsPortPool.h"
#include "sim/detail/Runtime.h"
#include "sim/detail/StreamProcessor.h"
#include "wire/Socket.h"

namespace tarsen::sim {

namespace net = ads::net;

namespace {

constexpr std::size_t kReceiveChunk = 4096;
// How soon a connection tries again to send notifications its client has not taken yet.
constexpr auto kUnsentRetry = std::chrono::milliseconds(10);
// How often the cycle thread looks at the PLC's life while the stage is at rest and nothing is
// written (a timed STOP or config mode that ends, a switch to config mode, a new program).
constexpr auto kLifeLook = std::chrono::milliseconds(100);
constexpr auto kAcceptWait = std::chrono::milliseconds(500);
constexpr auto kSendTimeout = std::chrono::seconds(5);
// How long a connection waits for data when no time limit applies; it then just waits again.
constexpr auto kQuietWait = std::chrono::hours(1);
// A full server closes an idle connection to admit a new one only when it has been idle this
// long: a connection accepted a moment ago may have its first frame on the way, still unread.
constexpr auto kEvictionGrace = std::chrono::milliseconds(100);

// The log of the options, each line preceded by the time of day (UTC, to the millisecond).
Logger stamped(Logger log) {
    if (!log) return {};
    return [log = std::move(log)](std::string_view line) {
        const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 86'400'000;
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%02lld:%02lld:%02lld.%03lld ", ms / 3'600'000,
                      ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
        log(std::string(stamp).append(line));
    };
}

// Now as a Windows FILETIME: 100 ns units since 1601-01-01 UTC.
std::uint64_t filetimeNow() {
    constexpr std::uint64_t kUnixEpochAsFiletime = 116'444'736'000'000'000ULL;
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    const auto sinceUnixEpoch =
        std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch());
    return kUnixEpochAsFiletime + static_cast<std::uint64_t>(sinceUnixEpoch.count());
}

// One client connection: its socket, its request handling and what its thread tracks.
struct Connection {
    // What the connection's thread is doing, as the accept thread sees it when the server is full:
    // only a connection that waits for data and holds no handle may be closed to make room.
    enum class Activity : std::uint8_t {
        Busy,         // handling a frame (or not yet waiting for the first one)
        IdleFree,     // waiting for data, holding no handle
        IdleHolding,  // waiting for data, holding handles
        Evicted,      // closed by the accept thread to admit another connection
    };

    Connection(net::Socket s, const SessionContext& context, std::uint64_t number)
        : socket(std::move(s)), processor(context), name("connection " + std::to_string(number)) {}

    // Half-open: until the first whole frame has come, and again while a frame has begun.
    bool halfOpen() const { return !greeted || processor.midFrame(); }

    // Called by the connection's thread before it waits for data.
    void waitingForData() {
        Activity busy = Activity::Busy;
        const Session& session = processor.session();
        const bool holds = session.handleCount() != 0 || session.notificationCount() != 0;
        const Activity idle = holds ? Activity::IdleHolding : Activity::IdleFree;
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
    // Called by the cycle thread when the PLC goes to config mode.
    void closeForConfigMode() {
        closedForConfigMode = true;
        socket.shutdown();
    }

    net::Socket socket;  // closed only when the connection is reaped, after its thread ended
    ads::Capture::Connection captured;  // its stream in the server's capture, if any
    // While the connection holds notifications, its thread waits on this beside the socket, and
    // the runtime's changes signal it. Used by the connection's thread only.
    std::unique_ptr<net::Wakeup> wakeup;
    StreamProcessor processor;
    std::string name;  // as the log calls it
    std::thread thread;
    // Used by the connection's thread only. A half-open connection must have its frame complete
    // within the frame time-out, counted from the accept or from the frame's first byte.
    net::Clock::time_point lastReceived = net::Clock::now();
    net::Clock::time_point frameBegan = lastReceived;
    bool greeted = false;  // a whole frame has come
    std::vector<std::uint8_t> reply;
    // Bytes sent in part: the tail that the client has not taken yet. New notifications wait
    // until it is gone, so a client that does not read holds at most a frame of them here.
    std::vector<std::uint8_t> unsent;
    std::atomic<std::size_t> unsentBytes{0};  // unsent.size(), for stats() from other threads
    std::atomic<bool> done{false};
    std::atomic<bool> closedForConfigMode{false};
    std::atomic<Activity> activity{Activity::Busy};
    // When the last bytes came (at first, when the connection was accepted), in Clock ticks.
    std::atomic<net::Clock::rep> lastData{net::Clock::now().time_since_epoch().count()};
};

}  // namespace

class VirtualPlc::Impl {
  public:
    explicit Impl(ServerOptions options);

    bool start();
    void stop();
    std::size_t connectionCount() const;
    std::size_t handleCount() const;
    std::size_t handleCount(std::uint16_t amsPort) const;
    std::vector<std::uint16_t> clientPorts() const;
    ServerStats stats() const;

    ServerOptions options_;
    Logger log_;  // options_.log with the time of day before each line
    Runtime runtime_;
    Faults faults_;
    std::uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::string lastError_;

  private:
    void acceptLoop();
    void cycleLoop();
    // On the cycle thread: closes every connection at a switch to config mode, and logs each
    // change of the PLC's life.
    void watchThePlcsLife();
    // The variables whose name or type the faults changed, one line each.
    void logTheProgram() const;
    void closeEveryConnectionForConfigMode();
    // Under connectionsMutex_: connections being served, not counting those ending.
    std::size_t liveConnections() const;
    // Under connectionsMutex_: closes the longest idle connection that may go; false if none.
    bool evictLongestIdle();
    void reapFinished();

    // The steps of one connection's thread.
    void serve(Connection& connection);
    // When a time limit of the connection runs out.
    net::Deadline limitDeadline(const Connection& connection) const;
    // When the connection's thread must wake: a limit, or a notification that can be due.
    net::Deadline wakeDeadline(const Connection& connection) const;
    // Has the runtime's changes wake the connection's thread while it holds notifications, and
    // not otherwise.
    void watchChanges(Connection& connection);
    // Receives what comes until `wake`; with notifications held, also until a change, after
    // which it returns Timeout.
    net::IoResult receiveUntil(Connection& connection, std::span<std::uint8_t> into,
                               net::Deadline wake);
    // Sends the notifications that are due, without waiting for the client to take them.
    std::optional<std::string> sendNotifications(Connection& connection);
    // Sends what is unsent, waiting for the client to take it until `deadline`; with a deadline
    // past, sends what the socket takes at once and keeps the rest.
    std::optional<std::string> flush(Connection& connection, net::Deadline deadline);
    // Why the connection closes when nothing came by its deadline; nothing when it waits again.
    std::optional<std::string> whyTimedOut(Connection& connection) const;
    // Handles the frames buffered with `received` and sends their replies; why it closes, if so.
    std::optional<std::string> answerBuffered(Connection& connection,
                                              std::span<const std::uint8_t> received);
    std::optional<std::string> sendReply(Connection& connection);
    void finish(Connection& connection, std::string why);

    // Sleeps for `delay` unless stop() comes first; false when stopping.
    bool pause(std::chrono::milliseconds delay);
    void log(const std::string& line) const;

    AmsPortPool ports_;
    SessionContext context_;

    net::Listener listener_;
    std::atomic<bool> stopping_{false};
    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    std::thread acceptThread_;
    std::thread cycleThread_;

    mutable std::mutex connectionsMutex_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::uint64_t connectionsAccepted_ = 0;
    std::uint64_t connectionsRefused_ = 0;
    std::uint64_t connectionsEvicted_ = 0;
    std::atomic<std::uint64_t> notificationsDeferred_{0};

    // What the cycle thread last saw of the PLC's life, to log its changes.
    struct LifeSeen {
        std::uint64_t restarts = 0;
        std::uint64_t downloads = 0;
        std::uint64_t configModes = 0;
        bool config = false;
        bool stopped = false;
        bool silent = false;
    } lifeSeen_;
};

VirtualPlc::Impl::Impl(ServerOptions options)
    : options_(std::move(options)),
      log_(stamped(options_.log)),
      runtime_(options_.stage, log_),
      context_{options_.netId, runtime_, faults_, ports_, log_, options_.routes} {}

bool VirtualPlc::Impl::start() {
    if (running_) {
        lastError_ = "it runs already";
        return false;
    }
    lastError_.clear();
    listener_ = net::Listener::listen(options_.host, options_.port, &lastError_);
    if (!listener_) return false;
    port_ = listener_.port();
    stopping_ = false;
    running_ = true;
    cycleThread_ = std::thread([this] { cycleLoop(); });
    acceptThread_ = std::thread([this] { acceptLoop(); });
    // The address itself is the tool's own first line ("listening on ..."), not repeated here.
    log("started: port " + std::to_string(port_) + ", NetId " + formatNetId(options_.netId));
    if (options_.routes.empty())
        log("no route given: AMS frames from any sender are served without port connect");
    for (const Route& route : options_.routes) log("route " + formatRoute(route));
    logTheProgram();
    return true;
}

void VirtualPlc::Impl::logTheProgram() const {
    const ProgramShape program = faults_.program();
    for (const Symbol& symbol : symbols()) {
        const auto i = static_cast<std::size_t>(symbol.id);
        if (program.names[i] != symbol.name)
            log(std::string(symbol.name) + " is named " + program.names[i]);
        if (program.types[i] != symbol.type)
            log(program.names[i] + " is declared " + std::string(plcTypeName(program.types[i])));
    }
}

void VirtualPlc::Impl::stop() {
    if (!running_) return;
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    runtime_.changes().interrupt();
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

void VirtualPlc::Impl::acceptLoop() {
    while (!stopping_) {
        net::Socket socket = listener_.accept(kAcceptWait);
        reapFinished();
        if (stopping_) break;
        if (!socket) continue;
        std::optional<std::size_t> fullAt;  // logged once the lock is released
        {
            std::lock_guard lock(connectionsMutex_);
            const std::size_t live = liveConnections();
            if (live >= options_.maxConnections && !evictLongestIdle()) {
                ++connectionsRefused_;
                fullAt = live;
            } else {
                auto connection = std::make_unique<Connection>(std::move(socket), context_,
                                                               ++connectionsAccepted_);
                Connection& added = *connection;
                connections_.push_back(std::move(connection));
                added.thread = std::thread([this, &added] { serve(added); });
            }
        }
        if (fullAt)  // the socket closes at the end of this turn
            log("connection refused: the virtual PLC is full (" + std::to_string(*fullAt) +
                " connections, none idle without handles)");
    }
}

std::size_t VirtualPlc::Impl::liveConnections() const {
    std::size_t live = 0;
    for (const auto& connection : connections_)
        live += connection->done || connection->evicted() ? 0 : 1;
    return live;
}

bool VirtualPlc::Impl::evictLongestIdle() {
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

void VirtualPlc::Impl::reapFinished() {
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

void VirtualPlc::Impl::cycleLoop() {
    const auto period = options_.stage.cycle;
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
        watchThePlcsLife();
        if (!faults_.runtimeStopped()) runtime_.cycle();
        const std::uint64_t seen = runtime_.changes().revision();
        if (runtime_.idle()) {
            // Nothing moves until a write sets a flag: sleep until a value changes, and look at
            // the PLC's life now and then. The next cycle runs as soon as a change comes.
            runtime_.changes().waitBeyond(seen, std::chrono::steady_clock::now() + kLifeLook,
                                          [this] { return stopping_.load(); });
            next = std::chrono::steady_clock::now();
            continue;
        }
        next += period;
        {
            std::unique_lock lock(stopMutex_);
            if (stopSignal_.wait_until(lock, next, [this] { return stopping_.load(); })) break;
        }
        // After a long stall (a debugger, an overloaded machine) the stage goes on from now
        // rather than racing through the missed cycles.
        const auto now = std::chrono::steady_clock::now();
        if (now - next > 10 * period) next = now;
    }
}

void VirtualPlc::Impl::watchThePlcsLife() {
    const LifeSeen now{faults_.restartCount(), faults_.downloadCount(),  faults_.configModeCount(),
                       faults_.inConfigMode(), faults_.runtimeStopped(), faults_.lineSilent()};
    if (now.restarts != lifeSeen_.restarts)
        log("runtime restarted: handles made before answer 1809, notifications are dropped");
    if (now.downloads != lifeSeen_.downloads)
        log("a new program is loaded: symbol version " +
            std::to_string(unsigned{faults_.symbolVersion()}) +
            ", handles made before answer 1809, notifications on variables are dropped");
    if (now.configModes != lifeSeen_.configModes)
        log("config mode: every connection is closed; the runtime's port is not found (AMS "
            "error 6) and the system service says state 15 until it ends");
    else if (lifeSeen_.config && !now.config)
        log("config mode ended: the runtime runs again, handles made before answer 1809");
    if (now.stopped != lifeSeen_.stopped)
        log(now.stopped ? "runtime in STOP: writes answer 1810, the stage stands still"
                        : "runtime in RUN again");
    if (now.silent != lifeSeen_.silent)
        log(now.silent ? "the line goes silent: nothing is answered" : "the line speaks again");
    // At the switch the router closes what is open, also for a config mode that began and ended
    // between two looks; then it accepts again.
    const bool entered = now.configModes != lifeSeen_.configModes;
    // A new runtime drops the notifications on variables, and a new program has its symbol
    // version: the connections look at theirs.
    const bool anew =
        entered || now.restarts != lifeSeen_.restarts || now.downloads != lifeSeen_.downloads;
    lifeSeen_ = now;
    if (entered) closeEveryConnectionForConfigMode();
    if (anew) runtime_.changes().raise();
}

void VirtualPlc::Impl::closeEveryConnectionForConfigMode() {
    std::lock_guard lock(connectionsMutex_);
    for (auto& connection : connections_)
        if (!connection->done && !connection->closedForConfigMode) connection->closeForConfigMode();
}

bool VirtualPlc::Impl::pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) return !stopping_;
    std::unique_lock lock(stopMutex_);
    return !stopSignal_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

void VirtualPlc::Impl::serve(Connection& connection) {
    const auto peer = connection.socket.peerAddress();
    connection.processor.session().setPeerAddress(peer);
    if (options_.capture) {
        connection.captured = options_.capture->startConnection(
            ads::Capture::Side::Router, connection.socket.localAddress(), peer);
    }
    log(connection.name + " opened" + (peer ? " from " + formatIpv4(*peer) : std::string()));
    std::array<std::uint8_t, kReceiveChunk> chunk{};
    std::optional<std::string> why;
    while (!why && !stopping_) {
        why = sendNotifications(connection);
        if (why) break;
        connection.waitingForData();
        watchChanges(connection);  // before the deadline: a change after it wakes the wait
        const net::IoResult received = receiveUntil(connection, chunk, wakeDeadline(connection));
        connection.captured.received(std::span(chunk).first(received.bytes));
        if (received.status == net::IoStatus::Timeout) {
            if (net::Clock::now() >= limitDeadline(connection)) why = whyTimedOut(connection);
        } else if (received.status != net::IoStatus::Ok || !connection.dataCame())
            why = "closed by the client";
        else
            why = answerBuffered(connection, std::span(chunk).first(received.bytes));
    }
    finish(connection, why.value_or(""));
}

net::Deadline VirtualPlc::Impl::wakeDeadline(const Connection& connection) const {
    const net::Deadline limit = limitDeadline(connection);
    // A silent line sends nothing, but looks again soon whether it speaks again.
    if (!connection.unsent.empty() || faults_.lineSilent())
        return std::min(limit, net::Clock::now() + kUnsentRetry);
    const auto due = connection.processor.session().nextNotificationDue();
    return due ? std::min(limit, *due) : limit;
}

void VirtualPlc::Impl::watchChanges(Connection& connection) {
    const bool holds = connection.processor.session().notificationCount() != 0;
    if (holds && !connection.wakeup) {
        connection.wakeup = std::make_unique<net::Wakeup>();
        runtime_.changes().watch(*connection.wakeup);
    } else if (!holds && connection.wakeup) {
        runtime_.changes().unwatch(*connection.wakeup);
        connection.wakeup.reset();
    }
}

net::IoResult VirtualPlc::Impl::receiveUntil(Connection& connection, std::span<std::uint8_t> into,
                                             net::Deadline wake) {
    // Without notifications one call waits for data; the receive time-out may end a little late,
    // which no limit minds.
    if (!connection.wakeup) return connection.socket.receive(into, wake);
    // What has arrived first, without waiting: a client that sends faster than it is answered
    // is read at once, as without notifications.
    const net::IoResult arrived = connection.socket.receive(into, net::Clock::now());
    if (arrived.status != net::IoStatus::Timeout) return arrived;
    switch (connection.socket.waitReadable(wake, connection.wakeup.get())) {
        case net::Readiness::Readable:
            return connection.socket.receive(into, net::Clock::now());
        case net::Readiness::Woken:
        case net::Readiness::Timeout:
            return {net::IoStatus::Timeout, 0};
        case net::Readiness::Error:
            break;
    }
    return {net::IoStatus::Error, 0};
}

std::optional<std::string> VirtualPlc::Impl::sendNotifications(Connection& connection) {
    if (faults_.lineSilent()) return std::nullopt;
    const auto now = net::Clock::now();
    if (connection.unsent.empty()) {
        Session& session = connection.processor.session();
        const auto due = session.nextNotificationDue();
        if (!due || *due > now) return std::nullopt;
        session.collectNotifications(now, filetimeNow(), connection.unsent);
    } else if (const auto due = connection.processor.session().nextNotificationDue();
               due && *due <= now) {
        ++notificationsDeferred_;  // its samples are dropped, or coalesced into a later one
    }
    return flush(connection, now);
}

std::optional<std::string> VirtualPlc::Impl::flush(Connection& connection, net::Deadline deadline) {
    if (connection.unsent.empty()) return std::nullopt;
    const auto sent = connection.socket.sendAll(connection.unsent, deadline);
    connection.captured.sent(std::span(connection.unsent).first(sent.bytes));
    const auto taken = static_cast<std::ptrdiff_t>(sent.bytes);
    connection.unsent.erase(connection.unsent.begin(), connection.unsent.begin() + taken);
    connection.unsentBytes = connection.unsent.size();
    if (sent.status == net::IoStatus::Ok || sent.status == net::IoStatus::Timeout)
        return std::nullopt;
    return "closed: what was sent could not be delivered";
}

net::Deadline VirtualPlc::Impl::limitDeadline(const Connection& connection) const {
    if (connection.halfOpen()) return connection.frameBegan + options_.frameTimeout;
    if (options_.idleTimeout.count() > 0) return connection.lastReceived + options_.idleTimeout;
    return connection.lastReceived + kQuietWait;
}

std::optional<std::string> VirtualPlc::Impl::whyTimedOut(Connection& connection) const {
    if (connection.halfOpen())
        return connection.greeted ? "closed: a frame stayed incomplete" : "closed: no frame came";
    if (options_.idleTimeout.count() > 0) return "closed: idle";
    connection.lastReceived = net::Clock::now();  // no limit applies: it just waits again
    return std::nullopt;
}

std::optional<std::string> VirtualPlc::Impl::answerBuffered(
    Connection& connection, std::span<const std::uint8_t> received) {
    StreamProcessor& processor = connection.processor;
    const bool wasMidFrame = processor.midFrame();
    bool frameEnded = false;
    connection.lastReceived = net::Clock::now();
    processor.append(received);
    std::optional<std::string> why;
    while (!why) {
        connection.reply.clear();
        const StreamProcessor::Step step = processor.next(connection.reply);
        if (step == StreamProcessor::Step::NeedMore) break;
        frameEnded = connection.greeted = true;
        if (step == StreamProcessor::Step::Broken) return "closed: a frame length beyond the limit";
        why = sendReply(connection);
        if (!why && step == StreamProcessor::Step::Close) why = "closed by the server";
    }
    // A frame that begins in these bytes starts the frame time-out anew.
    if (connection.greeted && processor.midFrame() && (frameEnded || !wasMidFrame))
        connection.frameBegan = connection.lastReceived;
    return why;
}

std::optional<std::string> VirtualPlc::Impl::sendReply(Connection& connection) {
    if (connection.reply.empty()) return std::nullopt;
    if (!pause(faults_.replyDelay())) return "closed: the server stops";
    // Behind what is still unsent, so that the stream stays in order.
    connection.unsent.insert(connection.unsent.end(), connection.reply.begin(),
                             connection.reply.end());
    const auto why = flush(connection, net::Clock::now() + kSendTimeout);
    if (why) return "closed: the reply could not be sent";
    if (!connection.unsent.empty()) return "closed: the client took no reply within 5 s";
    return std::nullopt;
}

void VirtualPlc::Impl::finish(Connection& connection, std::string why) {
    if (connection.evicted()) why = "closed: idle the longest while the server was full";
    if (connection.closedForConfigMode) why = "closed: the PLC went to config mode";
    if (stopping_) why = "closed: the server stops";
    connection.socket.shutdown();
    connection.captured.end();
    connection.processor.session().end();
    watchChanges(connection);
    log(connection.name + " " + why);
    connection.done = true;
}

void VirtualPlc::Impl::log(const std::string& line) const {
    if (log_) log_(line);
}

std::size_t VirtualPlc::Impl::connectionCount() const {
    std::lock_guard lock(connectionsMutex_);
    return liveConnections();
}

std::size_t VirtualPlc::Impl::handleCount() const {
    std::lock_guard lock(connectionsMutex_);
    std::size_t total = 0;
    for (const auto& connection : connections_)
        if (!connection->done) total += connection->processor.session().handleCount();
    return total;
}

std::size_t VirtualPlc::Impl::handleCount(std::uint16_t amsPort) const {
    std::lock_guard lock(connectionsMutex_);
    for (const auto& connection : connections_) {
        const Session& session = connection->processor.session();
        if (!connection->done && session.amsPort() == amsPort) return session.handleCount();
    }
    return 0;
}

std::vector<std::uint16_t> VirtualPlc::Impl::clientPorts() const {
    std::lock_guard lock(connectionsMutex_);
    std::vector<std::uint16_t> ports;
    for (const auto& connection : connections_) {
        const std::uint16_t port = connection->processor.session().amsPort();
        if (!connection->done && port != 0) ports.push_back(port);
    }
    return ports;
}

ServerStats VirtualPlc::Impl::stats() const {
    std::lock_guard lock(connectionsMutex_);
    ServerStats stats;
    stats.connections = liveConnections();
    for (const auto& connection : connections_) {
        stats.handles += connection->processor.session().handleCount();
        stats.notifications += connection->processor.session().notificationCount();
        stats.unsentBytes += connection->unsentBytes.load();
    }
    stats.notificationsDeferred = notificationsDeferred_.load();
    stats.connectionRecords = connections_.size();
    stats.amsPorts = ports_.inUse();
    stats.accepted = connectionsAccepted_;
    stats.refused = connectionsRefused_;
    stats.evicted = connectionsEvicted_;
    return stats;
}

// ---- VirtualPlc ----------------------------------------------------------------------------

VirtualPlc::VirtualPlc(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

VirtualPlc::~VirtualPlc() {
    impl_->stop();
}

bool VirtualPlc::start() {
    return impl_->start();
}

void VirtualPlc::stop() {
    impl_->stop();
}

bool VirtualPlc::running() const noexcept {
    return impl_->running_;
}

std::string VirtualPlc::lastError() const {
    return impl_->lastError_;
}

std::uint16_t VirtualPlc::port() const noexcept {
    return impl_->port_;
}

const std::string& VirtualPlc::host() const noexcept {
    return impl_->options_.host;
}

const ads::AmsNetId& VirtualPlc::netId() const noexcept {
    return impl_->options_.netId;
}

Faults& VirtualPlc::faults() noexcept {
    return impl_->faults_;
}

StageView VirtualPlc::runtime() const noexcept {
    return StageView(impl_->runtime_);
}

std::size_t VirtualPlc::connectionCount() const {
    return impl_->connectionCount();
}

std::size_t VirtualPlc::handleCount() const {
    return impl_->handleCount();
}

std::size_t VirtualPlc::handleCount(std::uint16_t amsPort) const {
    return impl_->handleCount(amsPort);
}

std::vector<std::uint16_t> VirtualPlc::clientPorts() const {
    return impl_->clientPorts();
}

ServerStats VirtualPlc::stats() const {
    return impl_->stats();
}

}  // namespace tarsen::sim
