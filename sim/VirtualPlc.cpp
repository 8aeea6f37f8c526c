/*
 * Joins the server's parts into one object and forwards the public calls to it. Impl owns the
 * options, the Runtime, the faults, the port pool, the listener and the cycle, and passes the
 * shared ones on as it builds them. start() binds the address before it starts the cycle and the
 * listener; stop() ends them in a fixed order and may be followed by another start(). Connection
 * and handle counts are worked out from the listener's list at each call, not kept here.
 */
#include "sim/VirtualPlc.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "ads/Capture.h"
#include "sim/detail/AmsPortPool.h"
#include "sim/detail/ConnectionListener.h"
#include "sim/detail/PlcCycle.h"
#include "sim/detail/Runtime.h"
#include "sim/detail/ServerStop.h"

namespace tarsen::sim {

namespace {

// The log of the options, each line preceded by the time of day (UTC, to the millisecond).
Logger stamped(Logger log) {
    // An empty log stays empty instead of being wrapped, so that log() can still test log_ and
    // skip the line.
    if (!log) return {};
    return [log = std::move(log)](std::string_view line) {
        const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
        // The remainder by the milliseconds of a day leaves the time of day: 45,296,789 is printed
        // as 12:34:56.789.
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 86'400'000;
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%02lld:%02lld:%02lld.%03lld ", ms / 3'600'000,
                      ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
        log(std::string(stamp).append(line));
    };
}

}  // namespace

// The server's parts: the listener and its connections, the cycle, and what they share.
class VirtualPlc::Impl {
  public:
    explicit Impl(ServerOptions options);

    bool start();
    void stop();
    ServerStats stats() const;

    // Members are built in this order and passed to later ones, so options_ comes first and
    // listener_ stands before cycle_, whose callback calls it.
    ServerOptions options_;
    Logger log_;  // options_.log with the time of day before each line
    Runtime runtime_;
    Faults faults_;
    AmsPortPool ports_;
    SessionContext context_;
    ServerStop stop_;
    std::atomic<std::uint64_t> notificationsDeferred_{0};
    ConnectionServices services_;
    ConnectionListener listener_;
    PlcCycle cycle_;
    std::uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::string lastError_;

  private:
    // The variables whose name or type the faults changed, one line each.
    void logTheProgram() const;
    void log(const std::string& line) const;
};

VirtualPlc::Impl::Impl(ServerOptions options)
    : options_(std::move(options)),
      log_(stamped(options_.log)),
      runtime_(options_.stage, log_),
      context_{options_.netId, runtime_, faults_, ports_, log_, options_.routes},
      services_{options_, runtime_, faults_, stop_, log_, notificationsDeferred_},
      listener_(context_, services_),
      cycle_(options_.stage.cycle, runtime_, faults_, stop_, log_,
             [this] { listener_.closeEveryConnectionForConfigMode(); }) {}

bool VirtualPlc::Impl::start() {
    if (running_) {
        lastError_ = "it runs already";
        return false;
    }
    lastError_.clear();
    // Binding comes first because it can fail, and at this point no thread has to be ended again.
    if (!listener_.listen(&lastError_)) return false;
    port_ = listener_.port();
    // Takes back the request of an earlier stop(); this must precede the two starts below, or the
    // new run would begin with a stop already requested.
    stop_.reset();
    running_ = true;
    cycle_.start();
    listener_.start();
    // The address itself is the tool's own first line ("listening on ..."), not repeated here.
    log("started: port " + std::to_string(port_) + ", NetId " + formatNetId(options_.netId));
    if (options_.routes.empty())
        log("no route given: AMS frames from any sender are served without port connect");
    for (const Route& route : options_.routes) log("route " + formatRoute(route));
    logTheProgram();
    return true;
}

void VirtualPlc::Impl::logTheProgram() const {
    // The loop works on one copy of the program. A variable both renamed and retyped gets two
    // lines, the second under its new name.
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
    // The request is made before the interrupt, so a wait that the interrupt ends finds it already
    // set. The cycle's callback may use the listener until the join, so close() comes after it.
    stop_.request();
    runtime_.changes().interrupt();
    listener_.stop();
    cycle_.join();
    listener_.close();
    // port_ is not cleared, so port() still gives the last bound port after a stop.
    running_ = false;
    log("stopped");
}

ServerStats VirtualPlc::Impl::stats() const {
    // The figures are read one after another, so under load they may belong to slightly different
    // moments.
    ServerStats stats = listener_.stats();
    stats.notificationsDeferred = notificationsDeferred_.load();
    stats.amsPorts = ports_.inUse();
    return stats;
}

void VirtualPlc::Impl::log(const std::string& line) const {
    if (log_) log_(line);
}

// ---- VirtualPlc ----------------------------------------------------------------------------

VirtualPlc::VirtualPlc(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

VirtualPlc::~VirtualPlc() {
    // The threads must end before the members they use are destroyed; without a running server
    // this does nothing.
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
    // The list is held in a local so that begin() and end() belong to the same one. Evicted
    // connections are left out here, though handleCount() still adds their handles.
    const auto served = impl_->listener_.served();
    return static_cast<std::size_t>(std::count_if(
        served.begin(), served.end(), [](const ServedConnection& c) { return !c.evicted; }));
}

std::size_t VirtualPlc::handleCount() const {
    std::size_t total = 0;
    for (const ServedConnection& connection : impl_->listener_.served())
        total += connection.handles;
    return total;
}

std::size_t VirtualPlc::handleCount(std::uint16_t amsPort) const {
    for (const ServedConnection& connection : impl_->listener_.served())
        if (connection.amsPort == amsPort) return connection.handles;
    // A port that no connection has gives 0 too, the same as a connection without handles.
    return 0;
}

std::vector<std::uint16_t> VirtualPlc::clientPorts() const {
    std::vector<std::uint16_t> ports;
    for (const ServedConnection& connection : impl_->listener_.served())
        if (connection.amsPort != 0) ports.push_back(connection.amsPort);
    return ports;
}

ServerStats VirtualPlc::stats() const {
    return impl_->stats();
}

}  // namespace tarsen::sim
