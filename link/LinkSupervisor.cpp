#include "link/LinkSupervisor.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "ads/Status.h"
#include "link/detail/LossReasons.h"
#include "link/detail/SupervisedClient.h"

namespace tarsen {

namespace {

using detail::reasonOf;

// The codes of a request that mean the PLC, or the way to it, is gone.
bool meansLoss(std::int32_t status) {
    switch (status) {
        case ads::status::TargetPortNotFound:
        case ads::status::TargetMachineNotFound:
        case ads::status::SymbolVersionInvalid:
        case ads::status::InvalidState:
            return true;
        default:
            return ads::isLinkFailure(status);
    }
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

LinkSupervisor::LinkSupervisor(ads::RouterClient& router, LinkFactory makeLink,
                               SupervisorOptions options)
    : router_(router),
      options_(std::move(options)),
      client_(std::make_unique<detail::SupervisedClient>(
          router,
          detail::SupervisedClient::FailureSink::bind<&LinkSupervisor::noteStatus>(*this))) {
    if (!makeLink) throw std::invalid_argument("LinkSupervisor: no link factory");
    if (options_.watch == PortUse::Own && options_.watchRouter == nullptr)
        throw std::invalid_argument("LinkSupervisor: a watch of its own needs its router client");
    link_ = makeLink(*client_);
    if (!link_) throw std::invalid_argument("LinkSupervisor: the factory made no link");
    if (options_.watch) {
        const bool own = options_.watch == PortUse::Own;
        watch_ = std::make_unique<StageWatch>(own ? *options_.watchRouter : *client_,
                                              *options_.watch, options_.watchOptions);
        // Over its own client the watch is the first to see a changed program; over the shared
        // one the link's client sees its codes already.
        if (own) {
            watch_->onStatus([this](std::int32_t status) {
                if (status == ads::status::SymbolVersionInvalid) noteStatus(status);
            });
        }
        watch_->onSilence([this] { noteSilence(); });
    }
    listening_ = router_.AdsAddConnectionListener({&onConnectionLost, this}) == 0;
    prober_ = std::thread([this] { proberLoop(); });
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
        if (stopped_) return false;  // the link was released: nothing opens it again
        epoch = ++epoch_;
        linkHeld_ = true;
        client_->overtakeAttempt();
        state_ = phaseOnly(LinkPhase::Opening);
        pending_.reset();
        ++version_;
    }
    wake_.notify_all();
    publish();
    stopWatch(false);
    client_->clearLastFailure();
    std::optional<Loss> loss;
    if (!link_->Open()) {
        const std::int32_t status = client_->lastFailure();
        loss = Loss{status, 0, "Open did not get every handle: " + reasonOf(status),
                    ads::isLinkFailure(status)};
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
    bool release = false;
    {
        std::lock_guard guard(lock_);
        epoch = ++epoch_;
        client_->overtakeAttempt();
        // Once stopped, the link was released already: closing it again would raise Close's texts
        // after stop() returned.
        release = !stopped_;
        state_ = phaseOnly(release ? LinkPhase::Closing : LinkPhase::Closed);
        pending_.reset();
        ++version_;
    }
    wake_.notify_all();
    publish();
    if (!release) return;
    stopWatch(true);  // its handles go before the port they were made on
    // Dispose, not Close: the same Close, and the link is marked released, so that its final
    // release does not close it a second time when the supervisor goes.
    link_->Dispose();
    {
        std::lock_guard guard(lock_);
        if (epoch != epoch_) return;  // an open() that came meanwhile holds the link again
        linkHeld_ = false;
        state_ = phaseOnly(LinkPhase::Closed);
        ++version_;
    }
    publish();
}

// The prober ends after the step it is in (a request, or one operation of an attempt), then the
// watch, then the link is released: Close's texts come before stop() returns, never after.
void LinkSupervisor::stop() {
    std::lock_guard stopping(stopLock_);
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (watch_) watch_->requestStop();  // both end within the same time-out
    if (prober_.joinable() && prober_.get_id() != std::this_thread::get_id()) prober_.join();
    if (watch_) watch_->stop();
    bool release = false;
    {
        std::lock_guard guard(lock_);
        release = std::exchange(linkHeld_, false);
        stopped_ = true;
    }
    if (release) link_->Dispose();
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
    if (evenOwn || options_.watch == PortUse::Shared) watch_->stop();
}

void LinkSupervisor::noteStatus(std::int32_t status) {
    if (!meansLoss(status)) return;
    noteLoss(Loss{status, 0, reasonOf(status), ads::isLinkFailure(status)});
}

void LinkSupervisor::noteLoss(Loss loss) {
    {
        std::lock_guard guard(lock_);
        if (state_.phase != LinkPhase::Open || pending_) return;
        // At once, so that the rest of the command that met the loss does not wait either.
        if (loss.linkDown) client_->failFast(loss.status);
        pending_ = std::move(loss);
    }
    wake_.notify_all();
}

// The watch's heartbeat stopped. The state read at rest would notice a silent line only after a
// whole reply time-out, and a restarted program not at all; the prober may be waiting in that
// read right now, so the loss is entered here, on the watch's thread. Recovery makes the handles
// anew whichever of the two it was.
void LinkSupervisor::noteSilence() {
    const auto limit = watch_->options().silenceLimit;
    {
        std::unique_lock lock(lock_);
        if (state_.phase != LinkPhase::Open) return;
        enterLost(lock, Loss{ads::status::Timeout, 0, detail::reasonOfSilence(limit), true});
    }
    wake_.notify_all();
    publish();
}

void LinkSupervisor::onConnectionLost(void* context, std::int32_t status) {
    auto& self = *static_cast<LinkSupervisor*>(context);
    if (!ads::isLinkFailure(status)) status = ads::status::SocketError;
    self.noteLoss(Loss{status, 0, reasonOf(status), true});
}

// With lock_ held.
void LinkSupervisor::enterLost(std::unique_lock<std::mutex>& /*lock*/, Loss loss) {
    if (loss.linkDown) client_->failFast(loss.status);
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
    const std::optional<ads::AmsAddr> addr = client_->address();
    if (!addr) return std::nullopt;
    std::uint16_t adsState = 0;
    std::uint16_t deviceState = 0;
    const std::int32_t status = client_->AdsSyncReadStateReq(&*addr, &adsState, &deviceState);
    if (status == ads::status::ServiceNotSupported) return std::nullopt;  // no state to read
    if (status != ads::status::NoError)
        return Loss{status, 0, reasonOf(status), ads::isLinkFailure(status)};
    if (adsState != ads::adsstate::Run)
        return Loss{0, adsState, detail::reasonOfState(adsState), false};
    return std::nullopt;
}

// One recovery attempt, on the prober thread: Close, then Open, then the PLC must be in RUN.
// A PLC that was in STOP is asked first, so that a stopped PLC costs one request per attempt.
std::optional<LinkSupervisor::Loss> LinkSupervisor::attempt(const Loss& cause) {
    if (cause.adsState != 0 && !cause.linkDown) {
        if (auto still = probe()) return still;
    }
    // An operator's open() or close() that came meanwhile decides, or a stop(): this attempt
    // takes no further step, and its result goes.
    if (abandoned()) return std::nullopt;
    stopWatch(false);
    link_->Close();
    if (abandoned()) return std::nullopt;
    client_->clearLastFailure();
    if (!link_->Open()) {
        const std::int32_t status = client_->lastFailure();
        return Loss{status, 0, reasonOf(status), ads::isLinkFailure(status)};
    }
    return probe();
}

bool LinkSupervisor::abandoned() const {
    std::lock_guard guard(lock_);
    return stopping_ || client_->attemptOvertaken();
}

// Whether anything came that the prober must look at: a stop, a new state, a loss noticed.
auto LinkSupervisor::newsSince(std::uint64_t version) const {
    return [this, version] { return stopping_ || version_ != version || pending_.has_value(); };
}

// The prober thread: at rest it reads the ADS state when due and enters what other threads
// noticed; after a loss it runs the recovery attempts.
void LinkSupervisor::proberLoop() {
    client_->setProber(std::this_thread::get_id());
    std::unique_lock lock(lock_);
    auto nextRead = Clock::now() + options_.stateReadInterval;
    while (!stopping_) {
        client_->halt(false);
        bool changed = false;
        if (state_.phase == LinkPhase::Open) {
            changed = openStep(lock, nextRead);
        } else if (state_.phase == LinkPhase::Lost && state_.nextAttempt) {
            changed = lostStep(lock, nextRead);
        } else {
            wake_.wait(lock, newsSince(version_));
        }
        if (!changed) continue;
        lock.unlock();
        publish();
        lock.lock();
    }
}

// While open: a loss that another thread noticed, or the state read once it is due. True when
// the link was entered lost.
bool LinkSupervisor::openStep(std::unique_lock<std::mutex>& lock, Clock::time_point& nextRead) {
    if (pending_) {
        enterLost(lock, *std::exchange(pending_, std::nullopt));
        return true;
    }
    if (Clock::now() < nextRead) {
        wake_.wait_until(lock, nextRead, newsSince(version_));
        return false;
    }
    const std::uint64_t epoch = epoch_;
    lock.unlock();
    std::optional<Loss> loss = probe();
    lock.lock();
    nextRead = Clock::now() + options_.stateReadInterval;
    if (!loss || epoch != epoch_ || state_.phase != LinkPhase::Open) return false;
    enterLost(lock, std::move(*loss));
    return true;
}

// While lost with recovery: waits for the next attempt and runs it. True when the attempt's
// result was entered (open again, or lost with the next attempt).
bool LinkSupervisor::lostStep(std::unique_lock<std::mutex>& lock, Clock::time_point& nextRead) {
    if (wake_.wait_until(lock, *state_.nextAttempt, newsSince(version_))) return false;
    const std::uint64_t epoch = epoch_;
    client_->beginAttempt();
    state_.phase = LinkPhase::Opening;
    state_.nextAttempt.reset();
    ++version_;
    const Loss cause = loss_;
    lock.unlock();
    publish();
    std::optional<Loss> failure = attempt(cause);
    lock.lock();
    if (stopping_ || epoch != epoch_) return false;  // an operator's open() or close() decides
    if (failure) {
        enterLost(lock, std::move(*failure));
        return true;
    }
    state_ = phaseOnly(LinkPhase::Open);
    pending_.reset();
    ++version_;
    nextRead = Clock::now() + options_.stateReadInterval;
    lock.unlock();
    startWatch();
    lock.lock();
    return true;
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
            if (!client_->onProber()) {
                publishing_ = false;
                throw;
            }
            continue;  // on the prober thread nobody is there to hand it to
        }
        lock.lock();
    } while (republish_);
    publishing_ = false;
}

}  // namespace tarsen
