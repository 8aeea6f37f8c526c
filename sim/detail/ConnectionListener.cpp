/*
 * Accepts clients on one thread and gives each admitted one a Connection with a thread of its own,
 * kept in a list until that thread has ended and been joined. While the listener runs, only the
 * accept thread adds and reaps entries; stop() empties the list once that thread is gone. mutex_
 * guards the list and the counters, which served() and stats() read for other threads. The shared
 * stop must be raised before stop() is called, since acceptLoop() ends on nothing else.
 */
#include "sim/detail/ConnectionListener.h"

#include <chrono>
#include <iterator>
#include <optional>

namespace tarsen::sim {

namespace net = ads::net;

namespace {

constexpr auto kAcceptWait = std::chrono::milliseconds(500);
// A full server closes an idle connection to admit a new one only when it has been idle this
// long: a connection accepted a moment ago may have its first frame on the way, still unread.
constexpr auto kEvictionGrace = std::chrono::milliseconds(100);

}  // namespace

ConnectionListener::ConnectionListener(const SessionContext& context,
                                       const ConnectionServices& services)
    : context_(context), services_(services) {}

bool ConnectionListener::listen(std::string* error) {
    listener_ = net::Listener::listen(services_.options.host, services_.options.port, error);
    return static_cast<bool>(listener_);
}

void ConnectionListener::start() {
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void ConnectionListener::stop() {
    listener_.shutdown();
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard lock(mutex_);
        // All are woken before the first is joined, so that their endings overlap instead of
        // adding up.
        for (auto& connection : connections_) connection->shutdown();
    }
    // Joined without the lock, so that served() and stats() need not wait for the threads to end.
    // The walk is sound because the accept thread has ended and nothing else changes the list.
    for (auto& connection : connections_) connection->join();
    std::lock_guard lock(mutex_);
    connections_.clear();
}

void ConnectionListener::acceptLoop() {
    while (!services_.stop.stopping()) {
        net::Socket socket = listener_.accept(kAcceptWait);
        // Runs on turns that bring no client too, so ended connections are joined even while
        // nobody connects.
        reapFinished();
        if (services_.stop.stopping()) break;
        if (!socket) continue;
        std::optional<std::size_t> fullAt;  // logged once the lock is released
        {
            std::lock_guard lock(mutex_);
            const std::size_t live = liveConnections();
            // With a cap of 4 and 4 live, an eviction leaves 3 and the newcomer makes 4 again; the
            // list then holds 5 entries until the evicted thread ends and is reaped.
            if (live >= services_.options.maxConnections && !evictLongestIdle()) {
                ++refused_;
                fullAt = live;
            } else {
                auto connection = std::make_unique<Connection>(std::move(socket), context_,
                                                               services_, ++accepted_);
                Connection& added = *connection;
                connections_.push_back(std::move(connection));
                added.start();
            }
        }
        if (fullAt)  // the socket closes at the end of this turn
            log("connection refused: the virtual PLC is full (" + std::to_string(*fullAt) +
                " connections, none idle without handles)");
    }
}

std::size_t ConnectionListener::liveConnections() const {
    std::size_t live = 0;
    for (const auto& connection : connections_)
        live += connection->done() || connection->evicted() ? 0 : 1;
    return live;
}

bool ConnectionListener::evictLongestIdle() {
    const auto now = net::Clock::now();
    Connection* longest = nullptr;
    for (const auto& connection : connections_) {
        if (connection->done() || connection->activity() != Connection::Activity::IdleFree)
            continue;
        if (connection->idleFor(now) < kEvictionGrace) continue;
        // One `now` serves every comparison: of free connections idle for 80, 300 and 900 ms, the
        // first is within the grace and the last is chosen.
        if (!longest || connection->idleFor(now) > longest->idleFor(now))
            longest = connection.get();
    }
    // Data may have come since the activity was read; evict() then fails and the newcomer is
    // refused.
    if (!longest || !longest->evict()) return false;
    ++evicted_;
    return true;
}

void ConnectionListener::reapFinished() {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto next = std::next(it);
            // The splice moves the node into the other list, so its successor had to be taken
            // before.
            if ((*it)->done()) finished.splice(finished.end(), connections_, it);
            it = next;
        }
    }
    // Outside the lock; the entries are destroyed, and their sockets with them, when `finished`
    // goes.
    for (auto& connection : finished) connection->join();
}

void ConnectionListener::closeEveryConnectionForConfigMode() {
    std::lock_guard lock(mutex_);
    for (auto& connection : connections_)
        if (!connection->done() && !connection->closedForConfigMode())
            connection->closeForConfigMode();
}

std::vector<ServedConnection> ConnectionListener::served() const {
    std::lock_guard lock(mutex_);
    std::vector<ServedConnection> out;
    for (const auto& connection : connections_) {
        if (connection->done()) continue;
        const Session& session = connection->session();
        out.push_back({session.amsPort(), session.handleCount(), connection->evicted()});
    }
    return out;
}

ServerStats ConnectionListener::stats() const {
    std::lock_guard lock(mutex_);
    ServerStats stats;
    // Leaves out connections that are ending, while the sums below and connectionRecords take in
    // every entry still listed.
    stats.connections = liveConnections();
    for (const auto& connection : connections_) {
        stats.handles += connection->session().handleCount();
        stats.notifications += connection->session().notificationCount();
        stats.unsentBytes += connection->unsentBytes();
    }
    stats.connectionRecords = connections_.size();
    stats.accepted = accepted_;
    stats.refused = refused_;
    stats.evicted = evicted_;
    return stats;
}

void ConnectionListener::log(const std::string& line) const {
    if (services_.log) services_.log(line);
}

}  // namespace tarsen::sim
