#include "link/LinkSupervisor.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "ads/Status.h"
#include "link/ProgramCheck.h"
#include "link/detail/LifeNotingClient.h"
#include "link/detail/LineLife.h"
#include "link/detail/Loss.h"
#include "link/detail/LossReasons.h"
#include "link/detail/ProgramFollower.h"
#include "link/detail/StateReader.h"
#include "link/detail/SupervisedClient.h"
#include "link/detail/SystemLook.h"

namespace tarsen {

namespace {

using detail::Recheck;

// While lost to a silence the prober looks this often for a sign that the line lives again.
constexpr auto kLifeLook = std::chrono::milliseconds(50);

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

LinkState phaseOnly(LinkPhase phase, const LinkState& before) {
    LinkState state;
    state.phase = phase;
    state.generation = before.generation;
    state.program = before.program;
    return state;
}

std::unique_ptr<detail::Loss> held(detail::Loss loss) {
    return std::make_unique<detail::Loss>(std::move(loss));
}

}  // namespace

const char* phaseName(LinkPhase phase) noexcept {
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
    : router_(router), options_(std::move(options)), life_(std::make_unique<detail::LineLife>()) {
    client_ = std::make_unique<detail::SupervisedClient>(
        router, detail::SupervisedClient::FailureSink::bind<&LinkSupervisor::noteStatus>(*this),
        *life_);
    if (!makeLink) throw std::invalid_argument("LinkSupervisor: no link factory");
    if (options_.watch == PortUse::Own && options_.watchRouter == nullptr)
        throw std::invalid_argument("LinkSupervisor: a watch of its own needs its router client");
    link_ = makeLink(*client_);
    if (!link_) throw std::invalid_argument("LinkSupervisor: the factory made no link");
    follower_ = std::make_unique<detail::ProgramFollower>(
        *client_, [this](std::uint8_t before, std::uint8_t now) { noteNewProgram(before, now); });
    reader_ = std::make_unique<detail::StateReader>(
        *client_, [this](const detail::StateReader::Result& r) {
            noteRead(r.ticket, r.sentAt, r.status, r.adsState);
        });
    if (options_.watch) {
        const bool own = options_.watch == PortUse::Own;
        if (own)
            watchClient_ =
                std::make_unique<detail::LifeNotingClient>(*options_.watchRouter, *life_);
        watch_ = std::make_unique<StageWatch>(
            own ? static_cast<ads::RouterClient&>(*watchClient_) : *client_, *options_.watch,
            options_.watchOptions);
        // Over its own client the watch is the first to see a changed program; over the shared
        // one the link's client sees its codes already.
        if (own) {
            watch_->onStatus([this](std::int32_t status) {
                if (status == ads::status::SymbolVersionInvalid) noteStatus(status);
            });
        }
        watch_->onSilence([this] { noteSilence(); });
        watch_->onMismatch([this](const VariableCheck& check) { noteMismatch(check); });
    }
    listening_ = router_.AdsAddConnectionListener({&onConnectionLost, this}) == 0;
    prober_ = std::thread([this] { proberLoop(); });
}

LinkSupervisor::~LinkSupervisor() {
    try {
        stop();
        if (listening_) router_.AdsRemoveConnectionListener({&onConnectionLost, this});
        watch_.reset();
        reader_.reset();
        follower_.reset();
        link_.reset();
    } catch (...) {  // a subscriber's exception has nobody to go to here
    }
}

LinkState LinkSupervisor::state() const {
    std::lock_guard guard(lock_);
    return state_;
}

std::optional<LiveSample> LinkSupervisor::liveSample() const {
    if (!watch_) return std::nullopt;
    const std::optional<StageSample> last = watch_->last();
    if (!last) return std::nullopt;
    std::lock_guard guard(lock_);
    if (last->generation != state_.generation || state_.generation == 0) return std::nullopt;
    if (state_.phase == LinkPhase::Open) return LiveSample{*last, false};
    const bool inStop = state_.phase == LinkPhase::Lost && state_.status == 0 &&
                        state_.adsState == ads::adsstate::Stop;
    if (inStop) return LiveSample{*last, true};
    return std::nullopt;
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
        checkCancel_ = false;
        linkHeld_ = true;
        client_->overtakeAttempt();
        state_ = phaseOnly(LinkPhase::Opening, state_);
        pending_.reset();
        ++version_;
    }
    wake_.notify_all();
    publish();
    stopWatch(false);
    std::optional<Loss> loss = openLink(false);
    bool opened = false;
    {
        std::unique_lock lock(lock_);
        if (epoch != epoch_ || stopping_) return false;  // a later open() or close() decides
        if (loss) {
            enterLost(lock, std::move(*loss));
        } else {
            enterOpen(lock);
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
        checkCancel_ = true;
        client_->overtakeAttempt();
        // Once stopped, the link was released already: closing it again would raise Close's texts
        // after stop() returned.
        release = !stopped_;
        state_ = phaseOnly(release ? LinkPhase::Closing : LinkPhase::Closed, state_);
        pending_.reset();
        ++version_;
    }
    wake_.notify_all();
    publish();
    if (!release) return;
    stopWatch(true);  // its handles go before the port they were made on
    follower_->stop();
    // Dispose, not Close: the same Close, and the link is marked released, so that its final
    // release does not close it a second time when the supervisor goes.
    link_->Dispose();
    {
        std::lock_guard guard(lock_);
        if (epoch != epoch_) return;  // an open() that came meanwhile holds the link again
        linkHeld_ = false;
        state_ = phaseOnly(LinkPhase::Closed, state_);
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
        checkCancel_ = true;
    }
    wake_.notify_all();
    if (watch_) watch_->requestStop();  // both end within the same time-out
    if (prober_.joinable() && prober_.get_id() != std::this_thread::get_id()) prober_.join();
    reader_->stop();
    if (watch_) watch_->stop();
    follower_->stop();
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

// ---- what other threads notice ---------------------------------------------------------------

void LinkSupervisor::noteStatus(std::int32_t status) {
    if (!meansLoss(status)) return;
    if (status == ads::status::SymbolVersionInvalid) {
        // Whenever it comes: a silence that is waited out is then a restarted program, and told
        // as one.
        bool silence = false;
        {
            std::lock_guard guard(lock_);
            restartSeen_ = true;
            silence = loss_ && loss_->next == Recheck::Life;
            if (silence) loss_->next = Recheck::Reopen;
        }
        if (silence) tellFound(detail::lossOf(status));
    }
    noteLoss(detail::lossOf(status));
}

void LinkSupervisor::noteLoss(Loss loss) {
    {
        std::lock_guard guard(lock_);
        if (state_.phase != LinkPhase::Open || pending_) return;
        // At once, so that the rest of the command that met the loss does not wait either.
        if (loss.linkDown) client_->failFast(loss.status);
        pending_ = held(std::move(loss));
    }
    wake_.notify_all();
}

// The watch's heartbeat stopped. The state read at rest would notice a silent line only after a
// whole reply time-out, and a restarted program not at all; the prober may be waiting in that
// read right now, so the loss is entered here, on the watch's thread. The recovery waits for a
// sign of life and then looks whether the handles still hold (a stale one makes them anew).
void LinkSupervisor::noteSilence() {
    const auto limit = watch_->options().silenceLimit;
    {
        std::unique_lock lock(lock_);
        if (state_.phase != LinkPhase::Open) return;
        Loss loss = detail::lossOf(ads::status::Timeout);
        loss.reason = detail::reasonOfSilence(limit);
        loss.silence = true;
        enterLost(lock, std::move(loss));
    }
    wake_.notify_all();
    publish();
}

// A value that does not fit its variable: the link stays as it is, and the sentence says why.
void LinkSupervisor::noteMismatch(const VariableCheck& check) {
    if (check.sentence.empty()) return;
    {
        std::lock_guard guard(lock_);
        std::vector<std::string>& program = state_.program;
        if (std::find(program.begin(), program.end(), check.sentence) != program.end()) return;
        program.push_back(check.sentence);
        ++version_;
    }
    publish();
}

// The symbol version changed: a new program, whose handles are stale. Lost at once when open;
// a recovery that waits for a silence to end makes the handles anew instead.
void LinkSupervisor::noteNewProgram(std::uint8_t before, std::uint8_t now) {
    {
        std::lock_guard guard(lock_);
        restartSeen_ = true;
        versionAtOpen_ = now;
        if (loss_) {
            loss_->next = Recheck::Reopen;
            loss_->checkProgram = true;
        }
    }
    noteLoss(detail::lossOfNewProgram(before, now));
}

void LinkSupervisor::onConnectionLost(void* context, std::int32_t status) {
    auto& self = *static_cast<LinkSupervisor*>(context);
    if (!ads::isLinkFailure(status)) status = ads::status::SocketError;
    self.noteLoss(detail::lossOf(status));
}

// ---- states ----------------------------------------------------------------------------------

// With lock_ held.
void LinkSupervisor::enterLost(std::unique_lock<std::mutex>& /*lock*/, Loss loss) {
    if (loss.linkDown) client_->failFast(loss.status);
    restartSeen_ = restartSeen_ || loss.restart;
    LinkState next = phaseOnly(LinkPhase::Lost, state_);
    next.reason = loss.reason;
    next.status = loss.status;
    next.adsState = loss.adsState;
    if (loss.program) next.program = *loss.program;
    next.plcRestarted = restartSeen_;
    if (options_.recover) {
        next.attempt =
            state_.phase == LinkPhase::Opening && state_.attempt > 0 ? state_.attempt + 1 : 1;
        // A PLC in STOP or config mode is only asked for its state, often enough that RUN is
        // seen at once; everything else backs off.
        const bool stateOnly = loss.adsState != 0;
        next.nextAttempt =
            Clock::now() + (stateOnly ? options_.firstRetry : retryDelay(next.attempt));
    }
    // A sign of life counts from the silence's start.
    const bool sameSilence = loss_ && loss_->next == Recheck::Life && loss.next == Recheck::Life;
    if (!sameSilence) {
        lifeFrom_ = Clock::now();
        lifeTried_ = false;
    }
    state_ = std::move(next);
    loss_ = held(std::move(loss));
    pending_.reset();
    read_.reset();
    ++version_;
}

// With lock_ held: open, with what was seen since the last open.
void LinkSupervisor::enterOpen(std::unique_lock<std::mutex>& /*lock*/) {
    client_->markOpened();
    lifeTried_ = false;
    LinkState next = phaseOnly(LinkPhase::Open, state_);
    next.plcRestarted = std::exchange(restartSeen_, false);
    state_ = std::move(next);
    loss_.reset();
    pending_.reset();
    read_.reset();
    ++version_;
}

// ---- the requests of the supervisor's own ----------------------------------------------------

// The runtime's state: it must be in RUN.
std::optional<LinkSupervisor::Loss> LinkSupervisor::probe() {
    bool connected = true;
    if (router_.AdsGetConnectionState(&connected) == ads::status::NoError && !connected)
        return detail::lossOf(ads::status::SocketError);
    const std::optional<ads::AmsAddr> addr = client_->address();
    if (!addr) return std::nullopt;
    std::uint16_t adsState = 0;
    std::uint16_t deviceState = 0;
    const std::int32_t status = client_->AdsSyncReadStateReq(&*addr, &adsState, &deviceState);
    if (status == ads::status::ServiceNotSupported) return std::nullopt;  // no state to read
    if (status != ads::status::NoError) return detail::lossOf(status);
    if (adsState != ads::adsstate::Run) return detail::lossOfState(adsState, false);
    return std::nullopt;
}

// The link's Open, one generation more; then the runtime must be in RUN, and its program is
// followed. On the calling thread.
std::optional<LinkSupervisor::Loss> LinkSupervisor::openLink(bool checkAgain) {
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        generation = ++state_.generation;
    }
    if (watch_) watch_->setGeneration(generation);
    follower_->stop();
    client_->beginEvidence();
    if (!link_->Open()) return failedOpen();
    std::optional<Loss> loss = probe();
    if (!loss) followProgram(checkAgain);
    return loss;
}

// After an Open that got every handle: the symbol version is followed from now on, a version
// other than at the last open is a program loaded meanwhile, and a new program is checked (a
// variable of another type has a handle all the same). Otherwise the names fit: no sentence.
void LinkSupervisor::followProgram(bool checkAgain) {
    const std::optional<ads::AmsAddr> addr = client_->address();
    const std::optional<std::uint8_t> version = addr ? follower_->start(*addr) : std::nullopt;
    {
        std::lock_guard guard(lock_);
        const bool changed = version && versionAtOpen_ && *version != *versionAtOpen_;
        if (version) versionAtOpen_ = version;
        restartSeen_ = restartSeen_ || changed;
        checkAgain = checkAgain || changed;
        if (!checkAgain || !addr) state_.program.clear();
    }
    if (!checkAgain || !addr) return;
    const ProgramReport report = checkProgram(client_->beside(), *addr, {.cancel = &checkCancel_});
    std::lock_guard guard(lock_);
    state_.program = report.anyMismatch() ? report.sentences() : std::vector<std::string>{};
}

// Why the Open that just ran did not get every handle, from what its own requests got: a runtime
// not found is asked about the system (config mode), a connection closed before any reply says
// so, and a refusal by the PLC has the program checked, whose sentences then say what to change.
LinkSupervisor::Loss LinkSupervisor::failedOpen() {
    const std::int32_t status = client_->lastFailure();
    const std::optional<ads::AmsAddr> addr = client_->address();
    if (client_->closedUnanswered()) return detail::lossOfUnansweredClose(client_->servedBefore());
    if (status == ads::status::TargetPortNotFound && addr) {
        if (auto system = detail::lookAtSystem(*client_, addr->netId)) return *system;
    }
    Loss loss = detail::lossOf(status);
    loss.reason = "Open did not get every handle: " + loss.reason;
    if (ads::isLinkFailure(status) || !addr || abandoned()) return loss;
    // Beside the link: a slow answer to the check's own requests is no failure of the link's
    // line, whose next requests (the Close's releases) would then fail at once with its 1861.
    const ProgramReport report = checkProgram(client_->beside(), *addr, {.cancel = &checkCancel_});
    loss.program = std::vector<std::string>{};
    if (report.anyMismatch()) {
        loss.program = report.sentences();
        loss.reason = "Open did not get every handle: " + detail::joined(*loss.program);
    }
    return loss;
}

// What the attempt looks at before it opens: the runtime's state after STOP, the system's after
// a lost connection or config mode. A loss when the PLC is not back yet.
std::optional<LinkSupervisor::Loss> LinkSupervisor::recheck(const Loss& cause) {
    switch (cause.next) {
        case Recheck::RuntimeState:
            if (!cause.linkDown) return probe();
            break;
        case Recheck::System:
            if (const std::optional<ads::AmsAddr> addr = client_->address())
                return detail::lookAtSystem(*client_, addr->netId);
            break;
        case Recheck::Life:
        case Recheck::Reopen:
            break;
    }
    return std::nullopt;
}

// One recovery attempt, on the prober thread: what the cause asks to look at first, then Close and
// Open; the PLC must be in RUN. A PLC that is still in STOP costs one request per attempt.
LinkSupervisor::Outcome LinkSupervisor::attempt(const Loss& cause) {
    if (cause.next == Recheck::Life) return awaitLife(cause);
    if (std::optional<Loss> still = recheck(cause)) return {held(std::move(*still))};
    // An operator's open() or close() that came meanwhile decides, or a stop(): this attempt
    // takes no further step, and its result goes.
    if (abandoned()) return {};
    stopWatch(false);
    follower_->stop();
    link_->Close();
    if (abandoned()) return {};
    std::optional<Loss> loss = openLink(cause.checkProgram);
    return {loss ? held(std::move(*loss)) : nullptr};
}

// Lost to a silence (a time-out, the watch's heartbeat gone): the connection may stand, and with
// it the handles. Without a sign of life yet, one state read goes out beside the link in the
// background, and the attempt ends there. Once the line speaks (a reply, a sample), the
// connection is looked at; when it holds, the link is open again without Close and Open.
LinkSupervisor::Outcome LinkSupervisor::awaitLife(const Loss& cause) {
    bool alive = false;
    bool notified = false;
    {
        std::lock_guard guard(lock_);
        alive = life_->since(lifeFrom_);
        // After a silence of the watch, samples again, and nothing said that the program
        // changed: its notifications outlived the silence, so the program and the handles did
        // too. No request needed (a read that went out into the silence may still hold the
        // client). A time-out while samples came is no silence: the requests must answer.
        notified =
            cause.silence && life_->sampleSince(lifeFrom_) && loss_ && loss_->next == Recheck::Life;
        if (alive)
            lifeTried_ = true;  // taken on: should it not hold, the next attempt backs off
        else if (!watch_ || state_.attempt >= 2)
            askState(true);  // at first the watch's samples are the sign, and cost nothing
    }
    if (!alive) return {held(cause)};
    if (notified) {
        client_->failFast(ads::status::NoError);
        return {nullptr, false};
    }
    if (std::optional<Loss> still = revalidate()) {
        if (still->next != Recheck::Reopen) return {held(std::move(*still))};
        if (still->status != ads::status::NoError) tellFound(*still);
        Loss reopen = cause;
        reopen.next = Recheck::Reopen;
        reopen.checkProgram = still->checkProgram;
        return attempt(reopen);
    }
    client_->failFast(ads::status::NoError);
    return {nullptr, false};
}

// After a silence, over the connection that stood through it: the runtime in RUN, the link's
// handles good (a read by one of them), the program the same (its symbol version, and no stale
// handle seen since). A loss whose `next` says what
// is still to do: Reopen when the handles must be made anew.
std::optional<LinkSupervisor::Loss> LinkSupervisor::revalidate() {
    const std::optional<ads::AmsAddr> addr = client_->address();
    Loss reopen;
    reopen.next = Recheck::Reopen;
    if (!addr) return reopen;
    ads::RouterClient& beside = client_->beside();
    std::uint16_t adsState = 0;
    std::uint16_t deviceState = 0;
    const std::int32_t status = beside.AdsSyncReadStateReq(&*addr, &adsState, &deviceState);
    if (status != ads::status::NoError && status != ads::status::ServiceNotSupported)
        return detail::lossOf(status);
    if (status == ads::status::NoError && adsState != ads::adsstate::Run)
        return detail::lossOfState(adsState, false);
    // A read by one of the link's handles: a program restarted meanwhile answers 1809.
    if (const auto held = client_->heldHandle()) {
        std::uint8_t value[4] = {};
        const std::int32_t read = beside.AdsSyncReadReq(&*addr, ads::ADSIGRP_SYM_VALBYHND,
                                                        held->handle, held->width, value);
        if (ads::isLinkFailure(read)) return detail::lossOf(read);
        if (read == ads::status::SymbolVersionInvalid) {
            Loss stale = detail::lossOf(read);  // the fault the silence was: told as such
            stale.next = Recheck::Reopen;
            return stale;
        }
        if (read != ads::status::NoError) return reopen;
    }
    std::optional<std::uint8_t> known;
    {
        std::lock_guard guard(lock_);
        if (!loss_ || loss_->next != Recheck::Life) return reopen;  // a stale handle came
        known = versionAtOpen_;
    }
    std::uint8_t version = 0;
    if (known && (beside.AdsSyncReadReq(&*addr, ads::ADSIGRP_SYM_VERSION, 0, 1, &version) !=
                      ads::status::NoError ||
                  version != *known)) {
        reopen.checkProgram = true;
        return reopen;
    }
    return std::nullopt;
}

// What the loss was found to be, when it names the fault better than the sign that the loss
// was noticed by (stale handles behind a silence): told from here on, lost or while an attempt
// runs.
void LinkSupervisor::tellFound(const Loss& found) {
    {
        std::lock_guard guard(lock_);
        if (state_.phase != LinkPhase::Opening && state_.phase != LinkPhase::Lost) return;
        if (loss_) {
            loss_->reason = found.reason;
            loss_->status = found.status;
        }
        state_.reason = found.reason;
        state_.status = found.status;
        restartSeen_ = restartSeen_ || found.restart;
        ++version_;
    }
    // The line answers: the recovery's Close goes out and is answered as the PLC answers it.
    if (!found.linkDown) client_->failFast(ads::status::NoError);
    publish();
}

// On the prober, during an attempt: an operator's open() or close(), or a stop(), came.
bool LinkSupervisor::abandoned() const {
    std::lock_guard guard(lock_);
    return stopping_ || (client_->onProber() && client_->attemptOvertaken());
}

// ---- the state reader -----------------------------------------------------------------------

// With lock_ held: one state read of the runtime in the background, unless one runs.
void LinkSupervisor::askState(bool beside) {
    const std::optional<ads::AmsAddr> addr = client_->address();
    if (!addr) return;
    if (reader_->ask(readTicket_ + 1, *addr, beside)) ++readTicket_;
}

// A read's answer, from the reader's thread. While open it waits for the prober; while lost
// after a silence, an answer is the sign of life the recovery waits for, and a lost connection
// makes the next attempt look at the system.
void LinkSupervisor::noteRead(std::uint64_t ticket, Clock::time_point sentAt, std::int32_t status,
                              std::uint16_t adsState) {
    if (detail::answered(status)) life_->note();
    {
        std::lock_guard guard(lock_);
        if (ticket != readTicket_) return;  // asked before the state changed
        if (state_.phase == LinkPhase::Open) {
            read_ = Read{sentAt, status, adsState};
        } else if (loss_ && ads::isLinkFailure(status) && status != ads::status::Timeout) {
            loss_->next = Recheck::System;
        }
    }
    wake_.notify_all();
}

// With lock_ held, while open: the loss that the reader's latest read shows, if any.
std::optional<LinkSupervisor::Loss> LinkSupervisor::takeRead() {
    const std::optional<Read> read = std::exchange(read_, std::nullopt);
    if (!read || read->status == ads::status::ServiceNotSupported) return std::nullopt;
    // Sent before the link's current open (into a silence that has ended since, say).
    if (client_->beforeOpen(read->sentAt)) return std::nullopt;
    if (read->status != ads::status::NoError) return detail::lossOf(read->status);
    if (read->adsState != ads::adsstate::Run) return detail::lossOfState(read->adsState, false);
    return std::nullopt;
}

// ---- the prober thread -----------------------------------------------------------------------

// Whether anything came that the prober must look at: a stop, a new state, a loss noticed, or
// while open a state read's answer (one that came as the link left open waits for the next open,
// which drops it: it must not keep the prober awake meanwhile).
auto LinkSupervisor::newsSince(std::uint64_t version) const {
    return [this, version] {
        return stopping_ || version_ != version || pending_ != nullptr ||
               (read_.has_value() && state_.phase == LinkPhase::Open);
    };
}

// At rest it reads the ADS state when due and enters what other threads noticed; after a loss it
// runs the recovery attempts.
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

// While open: a loss that another thread noticed, or that the state read showed; the next read
// once it is due (in the background: the prober never waits in it). True when the link was
// entered lost.
bool LinkSupervisor::openStep(std::unique_lock<std::mutex>& lock, Clock::time_point& nextRead) {
    std::optional<Loss> loss;
    if (pending_) loss = std::move(*std::exchange(pending_, nullptr));
    if (!loss) loss = takeRead();
    if (loss) {
        enterLost(lock, std::move(*loss));
        return true;
    }
    if (Clock::now() < nextRead) {
        wake_.wait_until(lock, nextRead, newsSince(version_));
        return false;
    }
    nextRead = Clock::now() + options_.stateReadInterval;
    bool connected = true;
    if (router_.AdsGetConnectionState(&connected) == ads::status::NoError && !connected) {
        enterLost(lock, detail::lossOf(ads::status::SocketError));
        return true;
    }
    // With a watch on the line, a heartbeat overdue may be a line gone silent: a read now would
    // hold the client (which serves one call at a time) for a whole time-out, past the line's
    // return. The watch's silence tells of it instead.
    const bool overdue =
        watch_ && !life_->since(Clock::now() - options_.watchOptions.heartbeat - kLifeLook * 5);
    if (!overdue) askState(false);
    return false;
}

// While lost with recovery: waits for the next attempt and runs it (after a silence, at once
// when the line shows itself alive). True when the attempt's result was entered (open again, or
// lost with the next attempt).
bool LinkSupervisor::lostStep(std::unique_lock<std::mutex>& lock, Clock::time_point& nextRead) {
    const Clock::time_point due = *state_.nextAttempt;
    // Once per loss the recovery acts on a sign of life at once; after that it backs off.
    const bool lookForLife = loss_ && loss_->next == Recheck::Life && !lifeTried_;
    const Clock::time_point until = lookForLife ? std::min(due, Clock::now() + kLifeLook) : due;
    if (wake_.wait_until(lock, until, newsSince(version_))) return false;
    if (Clock::now() < due && !(lookForLife && life_->since(lifeFrom_))) return false;
    const std::uint64_t epoch = epoch_;
    client_->beginAttempt();
    state_.phase = LinkPhase::Opening;
    state_.nextAttempt.reset();
    ++version_;
    const Loss cause = *loss_;
    lock.unlock();
    publish();
    Outcome outcome = attempt(cause);
    lock.lock();
    if (stopping_ || epoch != epoch_) return false;  // an operator's open() or close() decides
    if (outcome.loss) {
        enterLost(lock, std::move(*outcome.loss));
        return true;
    }
    enterOpen(lock);
    nextRead = Clock::now() + options_.stateReadInterval;
    lock.unlock();
    if (outcome.reopened)
        startWatch();
    else if (watch_ && !watch_->running())
        watch_->start();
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
