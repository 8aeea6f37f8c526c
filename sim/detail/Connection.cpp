#include "sim/detail/Connection.h"

#include <array>
#include <ratio>
#include <utility>

#include "sim/Routes.h"

namespace tarsen::sim {

namespace net = ads::net;

namespace {

constexpr std::size_t kReceiveChunk = 4096;
// How soon a connection tries again to send notifications its client has not taken yet.
constexpr auto kUnsentRetry = std::chrono::milliseconds(10);
constexpr auto kSendTimeout = std::chrono::seconds(5);
// How long a connection waits for data when no time limit applies; it then just waits again.
constexpr auto kQuietWait = std::chrono::hours(1);

// Now as a Windows FILETIME: 100 ns units since 1601-01-01 UTC.
std::uint64_t filetimeNow() {
    constexpr std::uint64_t kUnixEpochAsFiletime = 116'444'736'000'000'000ULL;
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    const auto sinceUnixEpoch =
        std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch());
    return kUnixEpochAsFiletime + static_cast<std::uint64_t>(sinceUnixEpoch.count());
}

}  // namespace

Connection::Connection(net::Socket socket, const SessionContext& context,
                       const ConnectionServices& services, std::uint64_t number)
    : services_(services),
      socket_(std::move(socket)),
      processor_(context),
      name_("connection " + std::to_string(number)) {}

void Connection::start() {
    thread_ = std::thread([this] { serve(); });
}

void Connection::join() {
    if (thread_.joinable()) thread_.join();
}

void Connection::waitingForData() {
    Activity busy = Activity::Busy;
    const Session& session = processor_.session();
    const bool holds = session.handleCount() != 0 || session.notificationCount() != 0;
    const Activity idle = holds ? Activity::IdleHolding : Activity::IdleFree;
    activity_.compare_exchange_strong(busy, idle);
}

bool Connection::dataCame(net::Clock::time_point now) {
    lastData_ = now.time_since_epoch().count();
    Activity seen = activity_.load();
    while (seen != Activity::Evicted)
        if (activity_.compare_exchange_weak(seen, Activity::Busy)) return true;
    return false;
}

bool Connection::evict() {
    Activity idle = Activity::IdleFree;
    if (!activity_.compare_exchange_strong(idle, Activity::Evicted)) return false;
    socket_.shutdown();
    return true;
}

net::Clock::duration Connection::idleFor(net::Clock::time_point now) const {
    return now - net::Clock::time_point(net::Clock::duration(lastData_.load()));
}

void Connection::closeForConfigMode() {
    closedForConfigMode_ = true;
    socket_.shutdown();
}

void Connection::serve() {
    const auto peer = socket_.peerAddress();
    processor_.session().setPeerAddress(peer);
    if (services_.options.capture) {
        captured_ = services_.options.capture->startConnection(ads::Capture::Side::Router,
                                                               socket_.localAddress(), peer);
    }
    log(name_ + " opened" + (peer ? " from " + formatIpv4(*peer) : std::string()));
    std::array<std::uint8_t, kReceiveChunk> chunk{};
    std::optional<std::string> why;
    while (!why && !services_.stop.stopping()) {
        why = sendNotifications();
        if (why) break;
        waitingForData();
        watchChanges();  // before the deadline: a change after it wakes the wait
        const net::IoResult received = receiveUntil(chunk, wakeDeadline());
        captured_.received(std::span(chunk).first(received.bytes));
        if (received.status == net::IoStatus::Timeout) {
            if (net::Clock::now() >= limitDeadline()) why = whyTimedOut();
        } else if (const auto now = net::Clock::now();  // one look at the clock for the frame
                   received.status != net::IoStatus::Ok || !dataCame(now))
            why = "closed by the client";
        else
            why = answerBuffered(std::span(chunk).first(received.bytes), now);
    }
    finish(why.value_or(""));
}

net::Deadline Connection::wakeDeadline() const {
    const net::Deadline limit = limitDeadline();
    // A silent line sends nothing, but looks again soon whether it speaks again.
    if (!unsent_.empty() || services_.faults.lineSilent())
        return std::min(limit, net::Clock::now() + kUnsentRetry);
    const auto due = processor_.session().nextNotificationDue();
    return due ? std::min(limit, *due) : limit;
}

void Connection::watchChanges() {
    const bool holds = processor_.session().notificationCount() != 0;
    if (holds && !wakeup_) {
        wakeup_ = std::make_unique<net::Wakeup>();
        services_.runtime.changes().watch(*wakeup_);
    } else if (!holds && wakeup_) {
        services_.runtime.changes().unwatch(*wakeup_);
        wakeup_.reset();
    }
}

net::IoResult Connection::receiveUntil(std::span<std::uint8_t> into, net::Deadline wake) {
    // Without notifications one call waits for data; the receive time-out may end a little late,
    // which no limit minds.
    if (!wakeup_) return socket_.receive(into, wake);
    // What has arrived first, without waiting: a client that sends faster than it is answered
    // is read at once, as without notifications.
    const net::IoResult arrived = socket_.receive(into, net::Clock::now());
    if (arrived.status != net::IoStatus::Timeout) return arrived;
    switch (socket_.waitReadable(wake, wakeup_.get())) {
        case net::Readiness::Readable:
            return socket_.receive(into, net::Clock::now());
        case net::Readiness::Woken:
        case net::Readiness::Timeout:
            return {net::IoStatus::Timeout, 0};
        case net::Readiness::Error:
            break;
    }
    return {net::IoStatus::Error, 0};
}

std::optional<std::string> Connection::sendNotifications() {
    if (services_.faults.lineSilent()) return std::nullopt;
    Session& session = processor_.session();
    // Without notifications and with nothing unsent, no look at the clock.
    if (unsent_.empty() && !session.nextNotificationDue()) return std::nullopt;
    const auto now = net::Clock::now();
    if (unsent_.empty()) {
        const auto due = session.nextNotificationDue();
        if (!due || *due > now) return std::nullopt;
        session.collectNotifications(now, filetimeNow(), unsent_);
    } else if (const auto due = processor_.session().nextNotificationDue(); due && *due <= now) {
        ++services_
              .notificationsDeferred;  // its samples are dropped, or coalesced into a later one
    }
    return flush(now);
}

std::optional<std::string> Connection::flush(net::Deadline deadline) {
    if (unsent_.empty()) return std::nullopt;
    const auto sent = socket_.sendAll(unsent_, deadline);
    captured_.sent(std::span(unsent_).first(sent.bytes));
    const auto taken = static_cast<std::ptrdiff_t>(sent.bytes);
    unsent_.erase(unsent_.begin(), unsent_.begin() + taken);
    unsentBytes_ = unsent_.size();
    if (sent.status == net::IoStatus::Ok || sent.status == net::IoStatus::Timeout)
        return std::nullopt;
    return "closed: what was sent could not be delivered";
}

net::Deadline Connection::limitDeadline() const {
    const ServerOptions& options = services_.options;
    if (halfOpen()) return frameBegan_ + options.frameTimeout;
    if (options.idleTimeout.count() > 0) return lastReceived_ + options.idleTimeout;
    return lastReceived_ + kQuietWait;
}

std::optional<std::string> Connection::whyTimedOut() {
    if (halfOpen()) return greeted_ ? "closed: a frame stayed incomplete" : "closed: no frame came";
    if (services_.options.idleTimeout.count() > 0) return "closed: idle";
    lastReceived_ = net::Clock::now();  // no limit applies: it just waits again
    return std::nullopt;
}

std::optional<std::string> Connection::answerBuffered(std::span<const std::uint8_t> received,
                                                      net::Clock::time_point now) {
    const bool wasMidFrame = processor_.midFrame();
    bool frameEnded = false;
    lastReceived_ = now;
    processor_.append(received);
    std::optional<std::string> why;
    while (!why) {
        reply_.clear();
        // What the frame changes wakes the others once its reply is out.
        ChangeSignal::Hold held(services_.runtime.changes());
        const StreamProcessor::Step step = processor_.next(reply_);
        if (step == StreamProcessor::Step::NeedMore) break;
        frameEnded = greeted_ = true;
        if (step == StreamProcessor::Step::Broken) return "closed: a frame length beyond the limit";
        why = sendReply(held);
        if (!why && step == StreamProcessor::Step::Close) why = "closed by the server";
    }
    // A frame that begins in these bytes starts the frame time-out anew.
    if (greeted_ && processor_.midFrame() && (frameEnded || !wasMidFrame))
        frameBegan_ = lastReceived_;
    return why;
}

std::optional<std::string> Connection::sendReply(ChangeSignal::Hold& changes) {
    if (reply_.empty()) return std::nullopt;
    // A PLC that answers late has taken the write at once.
    const auto delay = services_.faults.replyDelay();
    if (delay.count() > 0) changes.release();
    if (!services_.stop.pause(delay)) return "closed: the server stops";
    // Behind what is still unsent, so that the stream stays in order.
    unsent_.insert(unsent_.end(), reply_.begin(), reply_.end());
    // From when the request came, or after a delay from now.
    const auto sendFrom = delay.count() > 0 ? net::Clock::now() : lastReceived_;
    const auto why = flush(sendFrom + kSendTimeout);
    if (why) return "closed: the reply could not be sent";
    if (!unsent_.empty()) return "closed: the client took no reply within 5 s";
    return std::nullopt;
}

void Connection::finish(std::string why) {
    if (evicted()) why = "closed: idle the longest while the server was full";
    if (closedForConfigMode_) why = "closed: the PLC went to config mode";
    if (services_.stop.stopping()) why = "closed: the server stops";
    socket_.shutdown();
    captured_.end();
    processor_.session().end();
    watchChanges();
    log(name_ + " " + why);
    done_ = true;
}

void Connection::log(const std::string& line) const {
    if (services_.log) services_.log(line);
}

}  // namespace tarsen::sim
