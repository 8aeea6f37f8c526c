#include "link/LinkSupervisor.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

#include "ads/Status.h"

namespace tarsen {

namespace {

using Clock = std::chrono::steady_clock;

// On our side of the link: the request did not get through.
bool linkLevel(std::int32_t status) {
    return ads::originOf(status) == ads::StatusOrigin::Client &&
           (status == ads::status::Timeout || status == ads::status::SocketError ||
            status == ads::status::PortNotOpen);
}

// The codes of a request that mean the PLC, or the way to it, is gone.
bool meansLoss(std::int32_t status) {
    switch (status) {
        case ads::status::TargetPortNotFound:
        case ads::status::TargetMachineNotFound:
        case ads::status::SymbolVersionInvalid:
        case ads::status::InvalidState:
            return true;
        default:
            return linkLevel(status);
    }
}

std::string withCode(std::string text, std::int32_t status) {
    return text + " (ErrorID " + std::to_string(status) + ")";
}

std::string reasonOf(std::int32_t status) {
    switch (status) {
        case ads::status::Timeout:
            return withCode("the PLC did not answer within the time-out", status);
        case ads::status::SocketError:
            return withCode("the connection to the PLC was lost", status);
        case ads::status::PortNotOpen:
            return withCode("there is no connection to the router", status);
        case ads::status::SymbolVersionInvalid:
            return withCode("the PLC program was changed or restarted: its handles are stale",
                            status);
        case ads::status::InvalidState:
            return withCode("the PLC is not in RUN", status);
        case ads::status::TargetPortNotFound:
            return withCode("no PLC runtime answers at the link's AMS port", status);
        case ads::status::TargetMachineNotFound:
            return withCode("the router does not know the PLC", status);
        default: {
            const std::string_view known = ads::describeStatus(status);
            return withCode(known.empty() ? "the PLC cannot be reached" : std::string(known),
                            status);
        }
    }
}

// "2.5 s", "3 s".
std::string secondsOf(std::chrono::milliseconds span) {
    const auto tenths = (span.count() + 50) / 100;
    std::string text = std::to_string(tenths / 10);
    // Appended, not "." + std::to_string(...): g++ 12 at -O3 takes that for an overlapping copy
    // (a false -Wrestrict).
    if (tenths % 10 != 0) text.append(1, '.').append(std::to_string(tenths % 10));
    return text + " s";
}

std::string reasonOfState(std::uint16_t state) {
    const std::string code = " (ADS state " + std::to_string(state) + ")";
    if (state == ads::adsstate::Stop) return "the PLC is in STOP" + code;
    if (state == ads::adsstate::Config || state == ads::adsstate::Reconfig)
        return "the PLC is in config mode" + code;
    return "the PLC is not in RUN" + code;
}

LinkState phaseOnly(LinkPhase phase) {
    LinkState state;
    state.phase = phase;
    return state;
}

}  // namespace

const char* nameOf(LinkPhase phase) noexcept {
    switch (phase) {
        case LinkPhase::Closed:
            return "closed";
        case LinkPhase::Opening:
            return "opening";
        case LinkPhase::Open:
            return "open";
        case LinkPhase::Lost:
            return "lost";
        case LinkPhase::Closing:
            return "closing";
    }
    return "";
}

// ---- the link's router client ---------------------------------------------------------------

// Forwards every call to the real client and tells the supervisor of each code that means a
// loss. After a failure on our side of the link (1861, 1862, 1864) it answers every request at
// once with that code until the next AdsPortOpen: on a dead line each would only wait out its
// time-out. Once halted, the supervisor's own thread gets 1856 for every call, so that a
// recovery that runs ends at its next request.
class LinkSupervisor::Watchpoint final : public ads::RouterClient {
  public:
    Watchpoint(ads::RouterClient& inner, LinkSupervisor& owner) : inner_(inner), owner_(owner) {}

    void setWatcher(std::thread::id id) { watcher_ = id; }
    void halt(bool on) { halted_ = on; }
    void linkDown(std::int32_t status) { down_ = status; }
    std::int32_t lastFailure() const { return lastFailure_; }
    void clearLastFailure() { lastFailure_ = ads::status::NoError; }
    std::optional<ads::AmsAddr> address() const {
        std::lock_guard guard(lock_);
        return address_;
    }

    std::int32_t AdsPortOpen() override {
        if (haltedHere()) return 0;
        down_ = ads::status::NoError;
        return inner_.AdsPortOpen();
    }
    std::int32_t AdsPortClose() override {
        if (haltedHere()) return ads::status::ClientError;
        return inner_.AdsPortClose();
    }
    std::int32_t AdsGetLocalAddress(ads::AmsAddr* addr) override {
        return guarded([&] { return inner_.AdsGetLocalAddress(addr); });
    }
    std::int32_t AdsSyncReadReq(const ads::AmsAddr* addr, std::uint32_t group, std::uint32_t offset,
                                std::uint32_t length, void* data) override {
        return guarded([&] { return inner_.AdsSyncReadReq(addr, group, offset, length, data); });
    }
    std::int32_t AdsSyncWriteReq(const ads::AmsAddr* addr, std::uint32_t group,
                                 std::uint32_t offset, std::uint32_t length,
                                 const void* data) override {
        return guarded([&] { return inner_.AdsSyncWriteReq(addr, group, offset, length, data); });
    }
    std::int32_t AdsSyncReadWriteReq(const ads::AmsAddr* addr, std::uint32_t group,
                                     std::uint32_t offset, std::uint32_t readLength, void* readData,
                                     std::uint32_t writeLength, const void* writeData) override {
        // The link's handle requests carry the address it reaches the PLC at: the one to watch.
        if (addr != nullptr && group == ads::ADSIGRP_SYM_HNDBYNAME) {
            std::lock_guard guard(lock_);
            address_ = *addr;
        }
        return guarded([&] {
            return inner_.AdsSyncReadWriteReq(addr, group, offset, readLength, readData,
                                              writeLength, writeData);
        });
    }
    std::int32_t AdsSyncReadStateReq(const ads::AmsAddr* addr, std::uint16_t* adsState,
                                     std::uint16_t* deviceState) override {
        return guarded([&] { return inner_.AdsSyncReadStateReq(addr, adsState, deviceState); });
    }
    std::int32_t AdsSyncReadDeviceInfoReq(const ads::AmsAddr* addr,
                                          ads::DeviceInfo* info) override {
        return guarded([&] { return inner_.AdsSyncReadDeviceInfoReq(addr, info); });
    }
    std::int32_t AdsSyncAddDeviceNotificationReq(const ads::AmsAddr* addr, std::uint32_t group,
                                                 std::uint32_t offset,
                                                 const ads::NotificationSettings& settings,
                                                 ads::NotificationSink sink,
                                                 std::uint32_t* handle) override {
        return guarded([&] {
            return inner_.AdsSyncAddDeviceNotificationReq(addr, group, offset, settings, sink,
                                                          handle);
        });
    }
    std::int32_t AdsSyncDelDeviceNotificationReq(const ads::AmsAddr* addr,
                                                 std::uint32_t handle) override {
        return guarded([&] { return inner_.AdsSyncDelDeviceNotificationReq(addr, handle); });
    }
    std::int32_t AdsGetConnectionState(bool* connected) override {
        return inner_.AdsGetConnectionState(connected);
    }
    std::int32_t AdsAddConnectionListener(ads::ConnectionSink sink) override {
        return inner_.AdsAddConnectionListener(sink);
    }
    std::int32_t AdsRemoveConnectionListener(ads::ConnectionSink sink) override {
        return inner_.AdsRemoveConnectionListener(sink);
    }

    bool onWatcher() const { return std::this_thread::get_id() == watcher_.load(); }

  private:
    bool haltedHere() const { return halted_ && onWatcher(); }

    template <class Call>
    std::int32_t guarded(Call call) {
        if (haltedHere()) return ads::status::ClientError;
        if (const std::int32_t down = down_; down != ads::status::NoError) return down;
        const std::int32_t status = call();
        if (status == ads::status::NoError) return status;
        lastFailure_ = status;
        if (linkLevel(status)) down_ = status;
        if (!onWatcher()) owner_.noteStatus(status);
        return status;
    }

    ads::RouterClient& inner_;
    LinkSupervisor& owner_;
    std::atomic<std::thread::id> watcher_{};
    std::atomic<bool> halted_{false};
    std::atomic<std::int32_t> down_{ads::status::NoError};
    std::atomic<std::int32_t> lastFailure_{ads::status::NoError};
    mutable std::mutex lock_;
    std::optional<ads::AmsAddr> address_;
};

// ---- the supervisor -------------------------------------------------------------------------

LinkSupervisor::LinkSupervisor(ads::RouterClient& router, LinkFactory makeLink,
                               SupervisorOptions options)
    : router_(router),
      options_(std::move(options)),
      watchpoint_(std::make_unique<Watchpoint>(router, *this)) {
    using Watch = SupervisorOptions::Watch;
    if (!makeLink) throw std::invalid_argument("LinkSupervisor: no link factory");
    if (options_.watch == Watch::Own && options_.watchRouter == nullptr)
        throw std::invalid_argument("LinkSupervisor: a watch of its own needs its router client");
    link_ = makeLink(*watchpoint_);
    if (!link_) throw std::invalid_argument("LinkSupervisor: the factory made no link");
    if (options_.watch != Watch::None) {
        const bool own = options_.watch == Watch::Own;
        watch_ = std::make_unique<StageWatch>(
            own ? *options_.watchRouter : *watchpoint_,
            own ? StageWatch::PortUse::Own : StageWatch::PortUse::Shared, options_.watchOptions);
        // Over its own client the watch is the first to see a changed program; over the shared
        // one the Watchpoint sees its codes already.
        if (own) {
            watch_->onStatus([this](std::int32_t status) {
                if (status == ads::status::SymbolVersionInvalid) noteStatus(status);
            });
        }
        watch_->onSilence([this] { noteSilence(); });
    }
    listening_ = router_.AdsAddConnectionListener({&onConnectionLost, this}) == 0;
    watcher_ = std::thread([this] { watcherLoop(); });
}

LinkSupervisor::~LinkSupervisor() {
    try {
        stop();
        if (listening_) router_.AdsRemoveConnectionListener({&onConnectionLost, this});
        watch_.reset();
        link_.reset();
    } catch (...) {  // a subscriber's exception has nobody to go to here
    }
}

LinkState LinkSupervisor::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

std::chrono::milliseconds LinkSupervisor::retryDelay(unsigned attempt) const {
    auto delay = options_.firstRetry;
    for (unsigned i = 1; i < attempt && delay < options_.maxRetry; ++i) delay *= 2;
    return std::min(delay, options_.maxRetry);
}

bool LinkSupervisor::open() {
    std::uint64_t epoch = 0;
    {
        std::lock_guard guard(lock_);
        epoch = ++epoch_;
        state_ = phaseOnly(LinkPhase::Opening);
        pending_.reset();
        ++version_;
    }
    wake_.notify_all();
    publish();
    stopWatch(false);
    watchpoint_->clearLastFailure();
    std::optional<Loss> loss;
    if (!link_->Open()) {
        const std::int32_t status = watchpoint_->lastFailure();
        loss = Loss{status, 0, "Open did not get every handle: " + reasonOf(status),
                    linkLevel(status)};
    } else {
        loss = probe();
    }
    bool opened = false;
    {
        std::unique_lock lock(lock_);
        if (epoch != epoch_ || stopping_) return false;  // a later open() or close() decides
        if (loss) {
            enterLost(lock, *loss);
        } else {
            state_ = phaseOnly(LinkPhase::Open);
            ++version_;
            opened = true;
        }
    }
    wake_.notify_all();
    publish();
    if (opened) startWatch();
    return opened;
}

void LinkSupervisor::close() {
    std::uint64_t epoch = 0;
    {
        std::lock_guard guard(lock_);
        epoch = ++epoch_;
        state_ = phaseOnly(LinkPhase::Closing);
        pending_.reset();
        ++version_;
    }
    wake_.notify_all();
    publish();
    stopWatch(true);  // its handles go before the port they were made on
    link_->Close();
    {
        std::lock_guard guard(lock_);
        if (epoch != epoch_) return;
        state_ = phaseOnly(LinkPhase::Closed);
        ++version_;
    }
    publish();
}

void LinkSupervisor::stop() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        watchpoint_->halt(true);
    }
    wake_.notify_all();
    if (watch_) watch_->requestStop();  // both end within the same time-out
    {
        std::lock_guard guard(stopLock_);
        if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
    }
    if (watch_) watch_->stop();
}

void LinkSupervisor::startWatch() {
    if (!watch_) return;
    if (watch_->running())
        watch_->restart();  // after a reconnect: handles and notifications anew
    else
        watch_->start();
}

// Over the shared client the watch's notifications and handles live on the link's connection:
// it stops before the link closes. Its own connection it keeps, unless the operator closes.
void LinkSupervisor::stopWatch(bool evenOwn) {
    if (!watch_) return;
    if (evenOwn || options_.watch == SupervisorOptions::Watch::Shared) watch_->stop();
}

void LinkSupervisor::noteStatus(std::int32_t status) {
    if (!meansLoss(status)) return;
    noteLoss(Loss{status, 0, reasonOf(status), linkLevel(status)});
}

void LinkSupervisor::noteLoss(Loss loss) {
    {
        std::lock_guard guard(lock_);
        if (state_.phase != LinkPhase::Open || pending_) return;
        // At once, so that the rest of the command that met the loss does not wait either.
        if (loss.linkDown) watchpoint_->linkDown(loss.status);
        pending_ = std::move(loss);
    }
    wake_.notify_all();
}

// The watch's heartbeat stopped. The state read at rest would notice a silent line only after a
// whole reply time-out, and a restarted program not at all; the watcher may be waiting in that
// read right now, so the loss is entered here, on the watch's thread. Recovery makes the handles
// anew whichever of the two it was.
void LinkSupervisor::noteSilence() {
    const auto limit = watch_->options().silenceLimit;
    {
        std::unique_lock lock(lock_);
        if (state_.phase != LinkPhase::Open) return;
        enterLost(lock, Loss{ads::status::Timeout, 0,
                             withCode("the PLC sent nothing for " + secondsOf(limit),
                                      ads::status::Timeout),
                             true});
    }
    wake_.notify_all();
    publish();
}

void LinkSupervisor::onConnectionLost(void* context, std::int32_t status) {
    auto& self = *static_cast<LinkSupervisor*>(context);
    if (!linkLevel(status)) status = ads::status::SocketError;
    self.noteLoss(Loss{status, 0, reasonOf(status), true});
}

// With lock_ held.
void LinkSupervisor::enterLost(std::unique_lock<std::mutex>& /*lock*/, Loss loss) {
    if (loss.linkDown) watchpoint_->linkDown(loss.status);
    LinkState next = phaseOnly(LinkPhase::Lost);
    next.reason = loss.reason;
    next.status = loss.status;
    next.adsState = loss.adsState;
    if (options_.recover) {
        next.attempt =
            state_.phase == LinkPhase::Opening && state_.attempt > 0 ? state_.attempt + 1 : 1;
        next.nextAttempt = Clock::now() + retryDelay(next.attempt);
    }
    state_ = std::move(next);
    loss_ = std::move(loss);
    pending_.reset();
    ++version_;
}

std::optional<LinkSupervisor::Loss> LinkSupervisor::probe() {
    bool connected = true;
    if (router_.AdsGetConnectionState(&connected) == ads::status::NoError && !connected)
        return Loss{ads::status::SocketError, 0, reasonOf(ads::status::SocketError), true};
    const std::optional<ads::AmsAddr> addr = watchpoint_->address();
    if (!addr) return std::nullopt;
    std::uint16_t adsState = 0;
    std::uint16_t deviceState = 0;
    const std::int32_t status = watchpoint_->AdsSyncReadStateReq(&*addr, &adsState, &deviceState);
    if (status == ads::status::ServiceNotSupported) return std::nullopt;  // not watchable
    if (status != ads::status::NoError) return Loss{status, 0, reasonOf(status), linkLevel(status)};
    if (adsState != ads::adsstate::Run) return Loss{0, adsState, reasonOfState(adsState), false};
    return std::nullopt;
}

// One recovery attempt, on the watcher's thread: Close, then Open, then the PLC must be in RUN.
// A PLC that was in STOP is asked first, so that a stopped PLC costs one request per attempt.
std::optional<LinkSupervisor::Loss> LinkSupervisor::attempt(const Loss& cause) {
    if (cause.adsState != 0 && !cause.linkDown) {
        if (auto still = probe()) return still;
    }
    stopWatch(false);
    link_->Close();
    watchpoint_->clearLastFailure();
    if (!link_->Open()) {
        const std::int32_t status = watchpoint_->lastFailure();
        return Loss{status, 0, reasonOf(status), linkLevel(status)};
    }
    return probe();
}

void LinkSupervisor::watcherLoop() {
    watchpoint_->setWatcher(std::this_thread::get_id());
    std::unique_lock lock(lock_);
    auto nextProbe = Clock::now() + options_.watchInterval;
    while (!stopping_) {
        watchpoint_->halt(false);
        const std::uint64_t seen = version_;
        const std::uint64_t epoch = epoch_;
        const auto changed = [&] { return stopping_ || version_ != seen || pending_; };
        if (state_.phase == LinkPhase::Open) {
            if (pending_) {
                enterLost(lock, *std::exchange(pending_, std::nullopt));
            } else if (Clock::now() >= nextProbe) {
                lock.unlock();
                std::optional<Loss> loss = probe();
                lock.lock();
                nextProbe = Clock::now() + options_.watchInterval;
                if (!loss || epoch != epoch_ || state_.phase != LinkPhase::Open) continue;
                enterLost(lock, std::move(*loss));
            } else {
                wake_.wait_until(lock, nextProbe, changed);
                continue;
            }
        } else if (state_.phase == LinkPhase::Lost && state_.nextAttempt) {
            if (wake_.wait_until(lock, *state_.nextAttempt, changed)) continue;
            state_.phase = LinkPhase::Opening;
            state_.nextAttempt.reset();
            ++version_;
            const Loss cause = loss_;
            lock.unlock();
            publish();
            std::optional<Loss> failure = attempt(cause);
            lock.lock();
            if (stopping_ || epoch != epoch_) continue;
            if (failure) {
                enterLost(lock, std::move(*failure));
            } else {
                state_ = phaseOnly(LinkPhase::Open);
                pending_.reset();
                ++version_;
                nextProbe = Clock::now() + options_.watchInterval;
                lock.unlock();
                startWatch();
                lock.lock();
            }
        } else {
            wake_.wait(lock, changed);
            continue;
        }
        lock.unlock();
        publish();
        lock.lock();
    }
}

// Raises the newest state, one thread at a time and without a lock held (see the header).
void LinkSupervisor::publish() {
    std::unique_lock lock(lock_);
    if (publishing_) {
        republish_ = true;
        return;
    }
    publishing_ = true;
    do {
        republish_ = false;
        const LinkState now = state_;
        const bool fresh = raised_ != now;
        raised_ = now;
        lock.unlock();
        try {
            if (fresh) subscribers_.raise(now);
        } catch (...) {
            lock.lock();
            if (!watchpoint_->onWatcher()) {
                publishing_ = false;
                throw;
            }
            continue;  // on the watcher's thread nobody is there to hand it to
        }
        lock.lock();
    } while (republish_);
    publishing_ = false;
}

}  // namespace tarsen
