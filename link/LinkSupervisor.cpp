#include "link/LinkSupervisor.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "ads/Status.h"
#include "link/ProgramCheck.h"
#include "link/detail/Backoff.h"
#include "link/detail/LifeNotingClient.h"
#include "link/detail/LineLife.h"
#include "link/detail/Loss.h"
#include "link/detail/LossReasons.h"
#include "link/detail/PlcVariables.h"
#include "link/detail/ProgramFollower.h"
#include "link/detail/RecoveryPolicy.h"
#include "link/detail/RequestPace.h"
#include "link/detail/StatePublisher.h"
#include "link/detail/StateReader.h"
#include "link/detail/SupervisedClient.h"
#include "link/detail/SupervisorEvents.h"
#include "link/detail/SystemLook.h"

namespace tarsen {

namespace {

using detail::Recheck;
using Kind = detail::SupervisorEvent::Kind;
using Source = detail::SupervisorEvent::Source;

// While lost to a silence the prober looks this often for a sign that the line lives again.
constexpr auto kLifeLook = std::chrono::milliseconds(50);
// The recovery's texts kept of one Close: more than a Close raises.
constexpr std::size_t kRecoveryTexts = 16;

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
    state.targetUnfit = before.targetUnfit;
    return state;
}

// The target's sentence when the check found it not to fit, empty when it fits or was not
// answered (a PLC that does not describe its symbols is taken at its handles).
std::string targetSentence(const VariableCheck& target) {
    const bool unfit =
        target.verdict == ProgramVerdict::DoesNotFit || target.verdict == ProgramVerdict::Missing;
    return unfit ? target.sentence : std::string();
}

detail::SupervisorEvent eventOf(Kind kind, std::uint64_t epoch = 0) {
    detail::SupervisorEvent event;
    event.kind = kind;
    event.epoch = epoch;
    return event;
}

detail::SupervisorEvent lossEvent(detail::Loss loss, Source source = Source::Link) {
    detail::SupervisorEvent event = eventOf(Kind::Loss);
    event.loss = std::move(loss);
    event.source = source;
    return event;
}

void checkOptions(const SupervisorOptions& options) {
    constexpr const char* who = "LinkSupervisor";
    detail::checkBackoff(who, options.firstRetry, options.maxRetry);
    detail::checkPositive(who, "stateReadInterval", options.stateReadInterval);
    if (options.resetBackoffAfter.count() < 0)
        throw std::invalid_argument("LinkSupervisor: resetBackoffAfter must not be negative");
    if (options.maxRequests == 0 || options.maxConnections == 0)
        throw std::invalid_argument(
            "LinkSupervisor: maxRequests and maxConnections must be at least 1");
    detail::checkPositive(who, "requestWindow", options.requestWindow);
    detail::checkPositive(who, "connectionWindow", options.connectionWindow);
    if (options.watch == PortUse::Own && options.watchRouter == nullptr)
        throw std::invalid_argument("LinkSupervisor: a watch of its own needs its router client");
}

}  // namespace

struct LinkSupervisor::Losses {
    std::optional<Loss> last;
    std::optional<Loss> inOpen;
    std::vector<std::pair<Clock::time_point, Loss>> duringAttempt;  // seen on the link's connection
};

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
    if (!makeLink) throw std::invalid_argument("LinkSupervisor: no link factory");
    checkOptions(options_);
    losses_ = std::make_unique<Losses>();
    policy_ = std::make_unique<detail::RecoveryPolicy>(detail::RecoveryPolicy::Settings{
        options_.firstRetry, options_.maxRetry, options_.resetBackoffAfter});
    events_ = std::make_unique<detail::SupervisorEvents>();
    publisher_ = std::make_unique<detail::StatePublisher<LinkState>>(subscribers_);
    pace_ = std::make_unique<detail::RequestPace>(
        detail::RequestPace::Budget{options_.maxRequests, options_.requestWindow,
                                    options_.maxConnections, options_.connectionWindow});
    pacedLink_ = std::make_unique<detail::PacedClient>(router, *life_, *pace_);
    client_ = std::make_unique<detail::SupervisedClient>(
        *pacedLink_,
        detail::SupervisedClient::FailureSink::bind<&LinkSupervisor::noteStatus>(*this), *life_);
    link_ = makeLink(*client_);
    if (!link_) throw std::invalid_argument("LinkSupervisor: the factory made no link");
    link_->add_Error(AdsWrapper::ErrorDelegate([this](AdsWrapper&, const std::string& text) {
        if (!raisingRecoveryText()) return;
        Event event = eventOf(Kind::RecoveryText);
        event.sentence = text;
        post(std::move(event));
    }));
    reader_ = std::make_unique<detail::StateReader>(
        *client_, [this](const detail::StateReader::Result& r) {
            if (detail::answered(r.status)) life_->note();
            Event event = eventOf(Kind::StateRead);
            event.read = {r.ticket, r.sentAt, r.status, r.adsState, r.handleStatus, r.version};
            post(std::move(event));
        });
    makeWatch();
    // The program's version is followed on the watch's own connection when it has one, so that
    // the link's connection carries only the link's requests and the state read.
    ads::RouterClient& followed =
        watchClient_ ? static_cast<ads::RouterClient&>(*watchClient_) : *client_;
    follower_ = std::make_unique<detail::ProgramFollower>(
        followed, [this](std::uint8_t before, std::uint8_t now) { noteNewProgram(before, now); });
    listening_ = router_.AdsAddConnectionListener({&onConnectionLost, this}) == 0;
    worker_ = std::thread([this] { workerLoop(); });
    prober_ = std::thread([this] { proberLoop(); });
}

// The stage watch, when asked for: over its own client (paced with the link's) or over the
// link's, its readings relayed, its silences, misfits and changed programs posted.
void LinkSupervisor::makeWatch() {
    if (!options_.watch) return;
    const bool own = options_.watch == PortUse::Own;
    if (own) {
        pacedWatch_ = std::make_unique<detail::PacedClient>(*options_.watchRouter, *life_, *pace_);
        watchClient_ = std::make_unique<detail::LifeNotingClient>(*pacedWatch_, *life_);
    }
    watch_ = std::make_unique<StageWatch>(
        own ? static_cast<ads::RouterClient&>(*watchClient_) : *client_, *options_.watch,
        options_.watchOptions);
    // Over its own client the watch is the first to see a changed program; over the shared
    // one the link's client sees its codes already.
    if (own) {
        watch_->onStatus([this](std::int32_t status) {
            if (status == ads::status::SymbolVersionInvalid)
                post(lossEvent(detail::lossOf(status), Source::Watch));
        });
    }
    watch_->subscribe(StageWatch::ReadingSink::bind<&LinkSupervisor::relayReading>(*this));
    if (own) {
        watch_->onConnection({[this](const ads::AmsAddr& runtime) { followOnWatch(runtime); },
                              [this] { follower_->stop(); }});
    }
    watch_->onSilence([this] { noteSilence(); });
    watch_->onMismatch([this](const VariableCheck& check) { noteMismatch(check); });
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
    return publisher_->current();
}

ReadingWorth worthOf(const StageSample& sample, const LinkState& state) noexcept {
    if (sample.generation < state.generation) return ReadingWorth::Stale;
    if (sample.generation != state.generation || state.generation == 0) return ReadingWorth::Held;
    if (state.phase == LinkPhase::Open) return ReadingWorth::Live;
    const bool inStop = state.phase == LinkPhase::Lost && state.status == 0 &&
                        state.adsState == ads::adsstate::Stop;
    return inStop ? ReadingWorth::InStop : ReadingWorth::Held;
}

std::optional<LiveSample> LinkSupervisor::liveSample() const {
    if (!watch_) return std::nullopt;
    const std::optional<StageSample> last = watch_->last();
    if (!last) return std::nullopt;
    const ReadingWorth worth = worthOf(*last, state());
    if (worth == ReadingWorth::Live) return LiveSample{*last, false};
    if (worth == ReadingWorth::InStop) return LiveSample{*last, true};
    return std::nullopt;
}

// On the watch's thread, with no lock held: the worth by the state published as it came.
void LinkSupervisor::relayReading(const StageSample& sample) {
    readers_.raise(LinkReading{sample, worthOf(sample, state())});
}

// ---- the operator's open and close, on the caller's thread -----------------------------------

void LinkSupervisor::post(Event event) {
    events_->post(std::move(event));
}

// The caller goes on once the prober entered its step and raised the state it came to. On the
// prober itself (a subscriber that opens) nobody would take it meanwhile: it is only posted.
// After stop() the prober is gone and the caller is the one writer left.
void LinkSupervisor::postAndWait(Event event) {
    if (stopped_) {
        apply(event);
        publish();
        return;
    }
    const std::uint64_t number = events_->post(std::move(event));
    if (onProberThread()) return;
    events_->awaitApplied(number);
}

bool LinkSupervisor::open() {
    if (stopped_ || stopping_) return false;  // the link was released: nothing opens it again
    checkCancel_ = false;
    const std::uint64_t epoch = ++epochs_;
    client_->overtakeAttempt();
    pace_->interrupt();
    postAndWait(eventOf(Kind::OperatorOpen, epoch));
    if (stopping_) return false;
    stopWatch(false);
    Event done = eventOf(Kind::OperatorOpened, epoch);
    done.opened = openLink(generation_, false);
    postAndWait(std::move(done));
    return openedEpoch_ == epoch;
}

void LinkSupervisor::close() {
    checkCancel_ = true;  // a program check that runs ends within 50 ms
    const std::uint64_t epoch = ++epochs_;
    client_->overtakeAttempt();
    pace_->interrupt();
    // Once stopped, the link was released already: closing it again would raise Close's texts
    // after stop() returned.
    const bool release = !stopped_;
    Event closing = eventOf(Kind::OperatorClose, epoch);
    closing.release = release;
    postAndWait(std::move(closing));
    if (!release) return;
    stopWatch(true);  // its handles go before the port they were made on
    follower_->stop();
    // Dispose, not Close: the same Close, and the link is marked released, so that its final
    // release does not close it a second time when the supervisor goes.
    link_->Dispose();
    postAndWait(eventOf(Kind::OperatorClosed, epoch));
}

// The prober ends after the step it is in (a request, or one operation of an attempt), then the
// watch, then the link is released: Close's texts come before stop() returns, never after.
void LinkSupervisor::stop() {
    std::lock_guard stopping(stopLock_);
    stopping_ = true;
    checkCancel_ = true;
    events_->close();
    pace_->stop();  // what goes out from here on ends the link: it waits for no room
    {
        std::lock_guard guard(workLock_);  // so that the worker's wait sees it
    }
    workWake_.notify_all();
    if (watch_) watch_->requestStop();  // both end within the same time-out
    const auto self = std::this_thread::get_id();
    if (prober_.joinable() && prober_.get_id() != self) prober_.join();
    if (worker_.joinable() && worker_.get_id() != self) worker_.join();
    reader_->stop();
    if (watch_) watch_->stop();
    follower_->stop();
    const bool release = linkHeld_.exchange(false);
    stopped_ = true;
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

// ---- what other threads notice, posted --------------------------------------------------------

void LinkSupervisor::noteStatus(std::int32_t status) {
    if (meansLoss(status)) post(lossEvent(detail::lossOf(status)));
}

// The watch's heartbeat stopped: lost at once, whatever the reply time-out. The recovery waits for
// a sign of life and then looks whether the handles still hold.
void LinkSupervisor::noteSilence() {
    Loss loss = detail::lossOf(ads::status::Timeout);
    loss.reason = detail::reasonOfSilence(watch_->options().silenceLimit);
    loss.silence = true;
    Event event = eventOf(Kind::Silence);
    event.loss = std::move(loss);
    event.source = Source::Watch;
    post(std::move(event));
}

// On the watch's thread, once its own connection stands: the follower lives on it from now on
// (an Open while that connection was down could not start it). A version other than the one of
// the last Open is a program loaded meanwhile.
void LinkSupervisor::followOnWatch(const ads::AmsAddr& runtime) {
    const std::optional<std::uint8_t> now = follower_->start(runtime);
    std::optional<std::uint8_t> known;
    {
        std::lock_guard guard(versionLock_);
        known = versionAtOpen_;
    }
    if (now && known && *now != *known) noteNewProgram(*known, *now);
}

void LinkSupervisor::noteMismatch(const VariableCheck& check) {
    if (check.sentence.empty()) return;
    Event event = eventOf(Kind::Misfit);
    event.sentence = check.sentence;
    post(std::move(event));
}

void LinkSupervisor::noteNewProgram(std::uint8_t before, std::uint8_t now) {
    Event event = eventOf(Kind::NewProgram);
    event.before = before;
    event.now = now;
    post(std::move(event));
}

void LinkSupervisor::onConnectionLost(void* context, std::int32_t status) {
    auto& self = *static_cast<LinkSupervisor*>(context);
    if (!ads::isLinkFailure(status)) status = ads::status::SocketError;
    // At once, so that the rest of a command that met the loss does not wait either.
    if (self.state().phase == LinkPhase::Open) self.client_->failFast(status);
    self.post(lossEvent(detail::lossOf(status)));
}

// ---- the prober: the one writer of the state ---------------------------------------------------

// It takes what the other threads posted, in their order, and raises the state they came to; at
// rest it has the ADS state read when due; after a loss it hands the recovery's attempts to the
// worker when due. It never waits in a request.
void LinkSupervisor::proberLoop() {
    nextRead_ = Clock::now() + options_.stateReadInterval;
    while (!stopping_) {
        // Each state an event brings is raised, also one that the next event of the same batch
        // leaves at once: a recovery's text belongs to the Opening it was raised in.
        for (Event& event : events_->take(nextWake())) {
            apply(event);
            publish();
        }
        events_->applied();
        if (stopping_) break;
        if (work_.phase == LinkPhase::Open)
            openTick();
        else if (work_.phase == LinkPhase::Lost && work_.nextAttempt && !attemptRunning_)
            lostTick();
        publish();
    }
}

LinkSupervisor::Clock::time_point LinkSupervisor::nextWake() const {
    if (work_.phase == LinkPhase::Open) return nextRead_;
    if (work_.phase != LinkPhase::Lost || !work_.nextAttempt || attemptRunning_)
        return Clock::time_point::max();
    const auto& last = losses_->last;
    const bool lookForLife = last && last->next == Recheck::Life && !lifeTried_;
    return lookForLife ? std::min(*work_.nextAttempt, Clock::now() + kLifeLook)
                       : *work_.nextAttempt;
}

// A reading that came while the link was not open yet was relayed as held: once the state says
// open, the watch raises its latest reading again, so that a host's last one is live.
void LinkSupervisor::publish() {
    publisher_->publish(work_);
    const bool nowOpen = work_.phase == LinkPhase::Open;
    if (nowOpen && !std::exchange(publishedOpen_, nowOpen) && watch_) watch_->raiseAgain();
    publishedOpen_ = nowOpen;
}

void LinkSupervisor::apply(Event& event) {
    switch (event.kind) {
        case Kind::OperatorOpen:
        case Kind::OperatorOpened:
        case Kind::OperatorClose:
        case Kind::OperatorClosed:
            applyOperator(event);
            break;
        case Kind::Loss:
        case Kind::Silence:
            applyLoss(event);
            break;
        case Kind::NewProgram:
            applyNewProgram(event);
            break;
        case Kind::Misfit:
            if (std::find(work_.program.begin(), work_.program.end(), event.sentence) ==
                work_.program.end())
                work_.program.push_back(event.sentence);
            break;
        case Kind::StateRead:
            applyRead(event);
            break;
        case Kind::Found:
            tellFound(*event.loss);
            break;
        case Kind::RecoveryText:
            if (work_.lostOrRecovering() && work_.recoveryTexts.size() < kRecoveryTexts)
                work_.recoveryTexts.push_back(event.sentence);
            break;
        case Kind::AttemptDone:
            applyAttempt(event);
            break;
    }
}

// The operator's open() and close(), each in two steps: the one before the link's operation, and
// the one after it, which a later open() or close() makes void.
void LinkSupervisor::applyOperator(Event& event) {
    switch (event.kind) {
        case Kind::OperatorOpen:
            epoch_ = event.epoch;
            work_ = phaseOnly(LinkPhase::Opening, work_);
            generation_ = ++work_.generation;
            linkHeld_ = true;
            losses_->last.reset();
            losses_->inOpen.reset();
            openBegan_ = Clock::now();
            policy_->operatorOpened();
            break;
        case Kind::OperatorOpened:
            if (event.epoch != epoch_ || stopping_) break;
            if (event.opened.loss)
                enterLost(std::move(*event.opened.loss), true);
            else if (losses_->inOpen)
                enterLost(std::move(*losses_->inOpen), true);
            else
                enterOpen(&event.opened);
            if (work_.phase == LinkPhase::Open) {
                openedEpoch_ = event.epoch;
                startWatch();
            }
            break;
        case Kind::OperatorClose:
            epoch_ = event.epoch;
            work_ = phaseOnly(event.release ? LinkPhase::Closing : LinkPhase::Closed, work_);
            losses_->last.reset();
            losses_->inOpen.reset();
            break;
        case Kind::OperatorClosed:
            if (event.epoch != epoch_) break;  // an open() that came meanwhile holds the link
            linkHeld_ = false;
            work_ = phaseOnly(LinkPhase::Closed, work_);
            break;
        default:
            break;
    }
}

// A loss noticed on another thread. Open: entered, unless the watch told it of handles it made
// before that Open. While an Open runs: that Open is no open of the link, whatever it got (the
// watch's own connection only counts once the link is open and that connection was made anew
// after it: until then it holds the handles of the program before). While a silence is waited
// out: a stale handle says what the silence was.
void LinkSupervisor::applyLoss(Event& event) {
    // Their 1809 is the fault that this Open recovered from; the watch's restart makes them anew.
    if (work_.phase == LinkPhase::Open && event.source == Source::Watch &&
        event.kind == Kind::Loss && watch_ && !watch_->connectionStands())
        return;
    Loss& loss = *event.loss;
    auto& last = losses_->last;
    if (loss.status == ads::status::SymbolVersionInvalid && event.kind == Kind::Loss) {
        restartSeen_ = true;
        ++programNews_;
        if (last && last->next == Recheck::Life) {
            last->next = Recheck::Reopen;
            tellFound(loss);
        }
    }
    if (work_.phase == LinkPhase::Open) {
        enterLost(std::move(loss), false);
        return;
    }
    const bool ofOpen = work_.phase == LinkPhase::Opening && event.source == Source::Link &&
                        event.kind == Kind::Loss;
    if (ofOpen && attemptRunning_)
        losses_->duringAttempt.emplace_back(event.at, loss);
    else if (ofOpen && event.at >= openBegan_ && !losses_->inOpen)
        losses_->inOpen = std::move(loss);
}

// The symbol version changed: a new program, whose handles are stale. Lost at once when open; a
// recovery that waits for a silence to end makes the handles anew, and checks the program.
void LinkSupervisor::applyNewProgram(const Event& event) {
    {
        // Told already (by the read at rest, or an Open that found it): nothing new.
        std::lock_guard guard(versionLock_);
        if (versionAtOpen_ == event.now) return;
        versionAtOpen_ = event.now;
    }
    restartSeen_ = true;
    ++programNews_;
    if (auto& last = losses_->last) {
        last->next = Recheck::Reopen;
        last->checkProgram = true;
    }
    // Lost to a program that Open could not get past: the new one is tried after the first
    // pause, not at the cap.
    const auto& last = losses_->last;
    if (work_.phase == LinkPhase::Lost && work_.nextAttempt && last &&
        detail::isProgramFault(*last))
        work_.nextAttempt = std::min(*work_.nextAttempt, Clock::now() + options_.firstRetry);
    Event loss = lossEvent(detail::lossOfNewProgram(event.before, event.now));
    loss.at = event.at;
    loss.loss->checkProgram = true;
    applyLoss(loss);
}

// A state read's answer. While open, a loss it shows is entered (unless the read went out before
// the link's current open); while lost, a lost connection makes the next attempt look at the
// system.
void LinkSupervisor::applyRead(const Event& event) {
    const Event::Read& read = event.read;
    // Asked before the state changed, unless open: the reads at rest ask one after another, and
    // on a slow line a read that timed out comes back after the next was asked. Its failure left
    // the link's client failing fast, so it is entered (a read of an earlier open is not, below).
    const bool failedAtRest = work_.phase == LinkPhase::Open && ads::isLinkFailure(read.status);
    if (read.ticket != readTicket_ && !failedAtRest) return;
    auto& last = losses_->last;
    if (work_.phase == LinkPhase::Open) {
        if (client_->beforeOpen(read.sentAt)) return;
        if (read.status != ads::status::NoError && read.status != ads::status::ServiceNotSupported)
            enterLost(detail::lossOf(read.status), false);
        else if (read.status == ads::status::NoError && read.adsState != ads::adsstate::Run)
            enterLost(detail::lossOfState(read.adsState, false), false);
        else if (read.handleStatus == ads::status::SymbolVersionInvalid)
            staleAtRest(read.version);
    } else if (last && ads::isLinkFailure(read.status) && read.status != ads::status::Timeout) {
        last->next = Recheck::System;
    }
}

// While open: the next state read once it is due (in the background), and the connection's state.
void LinkSupervisor::openTick() {
    if (Clock::now() < nextRead_) return;
    nextRead_ = Clock::now() + options_.stateReadInterval;
    bool connected = true;
    if (router_.AdsGetConnectionState(&connected) == ads::status::NoError && !connected) {
        enterLost(detail::lossOf(ads::status::SocketError), false);
        return;
    }
    // With a watch on the line, a heartbeat overdue may be a line gone silent: a read now would
    // hold the client (which serves one call at a time) for a whole time-out, past the line's
    // return. The watch's silence tells of it instead.
    const bool overdue =
        watch_ && !life_->since(Clock::now() - options_.watchOptions.heartbeat - kLifeLook * 5);
    if (overdue) return;
    const std::optional<ads::AmsAddr> addr = client_->address();
    if (addr) reader_->ask(++readTicket_, *addr, false, restartCheck());
}

// The read by one of the link's handles that follows a state read at rest, which a restarted
// runtime answers with 1809. None while the stage watch polls: it reads by its own handles all
// the time, and a restart shows there already.
std::optional<detail::HandleRead> LinkSupervisor::restartCheck() {
    const std::optional<StageSample> last = watch_ ? watch_->last() : std::nullopt;
    if (last && last->polled) return std::nullopt;
    std::optional<detail::SupervisedClient::HeldHandle> held = client_->firstHandle();
    if (!held) held = client_->heldHandle();
    if (!held) return std::nullopt;
    ads::RouterClient& versions =
        watchClient_ ? static_cast<ads::RouterClient&>(*watchClient_) : client_->beside();
    return detail::HandleRead{held->handle, held->width, &versions};
}

// A runtime restarted at rest says RUN as before, and its symbol version may stay; its old
// handles answer 1809. Found by the read at rest, before a host's command meets them: a loss of
// the link as a stale handle seen on it is, or a new program when the version read after it
// differs from the one of the last Open (its notification may not have come yet).
void LinkSupervisor::staleAtRest(std::optional<std::uint8_t> version) {
    const std::optional<std::uint8_t> known = follower_->known();
    if (version && known && *version != *known) {
        Event program = eventOf(Kind::NewProgram);
        program.before = *known;
        program.now = *version;
        applyNewProgram(program);
        return;
    }
    Event stale = lossEvent(detail::lossOf(ads::status::SymbolVersionInvalid));
    applyLoss(stale);
}

// While lost with recovery: the next attempt once it is due (after a silence, at once when the
// line shows itself alive, once per loss).
void LinkSupervisor::lostTick() {
    const auto& last = losses_->last;
    const bool lookForLife = last && last->next == Recheck::Life && !lifeTried_;
    if (Clock::now() < *work_.nextAttempt && !(lookForLife && life_->since(lifeFrom_))) return;
    startAttempt();
}

// ---- the recovery's worker ---------------------------------------------------------------------

// What the worker needs of the prober's state, copied when the attempt is handed over.
struct LinkSupervisor::Job {
    Loss cause;
    std::uint64_t epoch = 0;
    std::uint64_t readTicket = 0;
    std::uint64_t generation = 0;  // of its Open, if it runs one
    unsigned attempt = 0;
    Clock::time_point lifeFrom;
    std::uint64_t programNews = 0;
};

void LinkSupervisor::startAttempt() {
    auto job = std::make_unique<Job>();
    job->cause = *losses_->last;
    job->epoch = epoch_;
    job->readTicket = ++readTicket_;
    job->generation = work_.generation + 1;
    job->attempt = work_.attempt;
    job->lifeFrom = lifeFrom_;
    job->programNews = programNews_;
    client_->beginAttempt();
    work_.phase = LinkPhase::Opening;
    work_.nextAttempt.reset();
    work_.recoveryTexts.clear();
    attemptRunning_ = true;
    losses_->duringAttempt.clear();
    {
        std::lock_guard guard(workLock_);
        job_ = std::move(job);
    }
    workWake_.notify_all();
}

void LinkSupervisor::workerLoop() {
    client_->setProber(std::this_thread::get_id());
    std::unique_lock lock(workLock_);
    while (!stopping_) {
        workWake_.wait(lock, [&] { return job_ != nullptr || stopping_; });
        if (stopping_) break;
        const std::unique_ptr<Job> job = std::move(job_);
        lock.unlock();
        client_->halt(false);
        Event done = eventOf(Kind::AttemptDone, job->epoch);
        done.attempt = attempt(*job);
        post(std::move(done));
        lock.lock();
    }
}

// An attempt ended. A loss seen on the link's connection since its Open began makes that Open a
// failed one: the attempt runs again.
void LinkSupervisor::applyAttempt(Event& event) {
    attemptRunning_ = false;
    if (stopping_ || event.epoch != epoch_) return;  // an operator's open() or close() decides
    Outcome& outcome = event.attempt;
    lifeTried_ = lifeTried_ || outcome.lifeTried;
    if (outcome.openBegan) work_.generation = outcome.generation;
    if (!outcome.loss && outcome.openBegan) {
        for (auto& [at, loss] : losses_->duringAttempt) {
            if (at < *outcome.openBegan) continue;
            outcome.loss = std::move(loss);
            break;
        }
    }
    losses_->duringAttempt.clear();
    if (outcome.loss) {
        enterLost(std::move(*outcome.loss), true);
        return;
    }
    enterOpen(outcome.opened ? &*outcome.opened : nullptr);
    policy_->reopened(Clock::now());
    nextRead_ = Clock::now() + options_.stateReadInterval;
    startWatch();
}

// ---- states, on the prober -------------------------------------------------------------------

void LinkSupervisor::enterLost(Loss loss, bool ofAttempt) {
    if (loss.linkDown) client_->failFast(loss.status);
    restartSeen_ = restartSeen_ || loss.restart;
    LinkState next = phaseOnly(LinkPhase::Lost, work_);
    if (work_.lostOrRecovering()) next.recoveryTexts = work_.recoveryTexts;
    next.reason = loss.reason;
    next.status = loss.status;
    next.adsState = loss.adsState;
    if (loss.program) next.program = *loss.program;
    next.plcRestarted = restartSeen_;
    if (options_.recover) {
        const auto now = Clock::now();
        const detail::RecoveryPolicy::Next after = policy_->afterLoss(loss, ofAttempt, now);
        next.attempt = after.attempt;
        next.nextAttempt = now + after.wait;
    }
    // A sign of life counts from the silence's start.
    auto& last = losses_->last;
    const bool sameSilence = last && last->next == Recheck::Life && loss.next == Recheck::Life;
    if (!sameSilence) {
        lifeFrom_ = Clock::now();
        lifeTried_ = false;
    }
    work_ = std::move(next);
    last = std::move(loss);
    losses_->inOpen.reset();
}

// Open, with what was seen since the last open and what the Open found of the program.
void LinkSupervisor::enterOpen(const OpenResult* opened) {
    client_->markOpened();
    lifeTried_ = false;
    LinkState next = phaseOnly(LinkPhase::Open, work_);
    if (opened) {
        {
            // An Open that could not read the version knows none (through a router the watch's
            // connection, which follows it, may be back only after the Open): the one of an
            // earlier Open would make this Open's program look loaded since, once the watch is.
            std::lock_guard guard(versionLock_);
            versionAtOpen_ = opened->version;
        }
        restartSeen_ = restartSeen_ || opened->restart;
        if (opened->program) next.program = *opened->program;
        if (opened->targetUnfit) next.targetUnfit = *opened->targetUnfit;
    }
    next.plcRestarted = std::exchange(restartSeen_, false);
    work_ = std::move(next);
    losses_->last.reset();
    losses_->inOpen.reset();
}

// What the loss was found to be, when it names the fault better than the sign that the loss was
// noticed by (stale handles behind a silence): told from here on, lost or while an attempt runs.
void LinkSupervisor::tellFound(const Loss& found) {
    if (work_.phase != LinkPhase::Opening && work_.phase != LinkPhase::Lost) return;
    if (auto& last = losses_->last) {
        last->reason = found.reason;
        last->status = found.status;
    }
    work_.reason = found.reason;
    work_.status = found.status;
    restartSeen_ = restartSeen_ || found.restart;
    // The line answers: the recovery's Close goes out and is answered as the PLC answers it.
    if (!found.linkDown) client_->failFast(ads::status::NoError);
}

// ---- the recovery's steps, on the worker ------------------------------------------------------

// One recovery attempt: what the cause asks to look at first, then Close and Open; the PLC must
// be in RUN, and no handle of the Open may have gone stale before it ended. A PLC that is still in
// STOP costs one request per attempt.
LinkSupervisor::Outcome LinkSupervisor::attempt(const Job& job) {
    Loss cause = job.cause;
    Outcome outcome;
    if (cause.next == Recheck::Life) {
        Loss reopen;
        if (std::optional<Outcome> done = awaitLife(job, reopen)) return std::move(*done);
        outcome.lifeTried = true;
        cause = std::move(reopen);
    }
    if (std::optional<Loss> still = recheck(cause)) {
        outcome.loss = std::move(still);
        return outcome;
    }
    // An operator's open() or close() that came meanwhile decides, or a stop(): this attempt
    // takes no further step, and its result goes.
    if (abandoned()) return outcome;
    stopWatch(false);
    follower_->stop();
    recoveryClose_ = std::this_thread::get_id();
    link_->Close();
    recoveryClose_ = std::thread::id{};
    if (abandoned()) return outcome;
    outcome.generation = job.generation;
    outcome.openBegan = Clock::now();
    OpenResult opened = openLink(job.generation, cause.checkProgram);
    if (!opened.loss) opened.loss = staleSinceOpen();
    outcome.loss = std::move(opened.loss);
    opened.loss.reset();
    if (!outcome.loss) outcome.opened = std::move(opened);
    return outcome;
}

// Lost to a silence (a time-out, the watch's heartbeat gone): the connection may stand, and with
// it the handles. Without a sign of life yet, one state read goes out beside the link in the
// background, and the attempt ends there. Once the line speaks (a reply, a sample), the
// connection is looked at; when it holds, the link is open again without Close and Open. Nothing
// when Close and Open are to follow, with the loss they follow in `reopen`.
std::optional<LinkSupervisor::Outcome> LinkSupervisor::awaitLife(const Job& job, Loss& reopen) {
    const Loss& cause = job.cause;
    Outcome outcome;
    const bool alive = life_->since(job.lifeFrom);
    // After a silence of the watch, samples again, and nothing said that the program changed:
    // its notifications outlived the silence, so the program and the handles did too. No request
    // needed (a read that went out into the silence may still hold the client). A time-out while
    // samples came is no silence: the requests must answer.
    const bool notified =
        cause.silence && life_->sampleSince(job.lifeFrom) && !programNews(job.programNews);
    if (!alive) {
        // A connection gone meanwhile is no silence any more: the system is looked at next.
        bool connected = true;
        if (router_.AdsGetConnectionState(&connected) == ads::status::NoError && !connected) {
            outcome.loss = detail::lossOf(ads::status::SocketError);
            return outcome;
        }
        if (!watch_ || job.attempt >= 2) askState(true, job.readTicket);  // samples cost nothing
        outcome.loss = cause;
        return outcome;
    }
    outcome.lifeTried = true;  // taken on: should it not hold, the next attempt backs off
    if (!notified) {
        if (std::optional<Loss> still = revalidate(job.programNews)) {
            if (still->next != Recheck::Reopen) {
                outcome.loss = std::move(still);
                return outcome;
            }
            if (still->status != ads::status::NoError) postFound(*still);
            reopen = cause;
            reopen.next = Recheck::Reopen;
            reopen.checkProgram = still->checkProgram;
            return std::nullopt;
        }
    }
    client_->failFast(ads::status::NoError);
    return outcome;
}

void LinkSupervisor::postFound(const Loss& found) {
    // The line answers: the recovery's Close goes out and is answered as the PLC answers it.
    if (!found.linkDown) client_->failFast(ads::status::NoError);
    Event event = eventOf(Kind::Found);
    event.loss = found;
    post(std::move(event));
}

// Whether a new program or a stale handle came since `since` (the prober's count), or waits to
// be taken.
bool LinkSupervisor::programNews(std::uint64_t since) const {
    if (programNews_ != since) return true;
    return events_->waiting([](const Event& e) {
        return e.kind == Kind::NewProgram || (e.kind == Kind::Loss && e.loss &&
                                              e.loss->status == ads::status::SymbolVersionInvalid);
    });
}

// After a silence, over the connection that stood through it: the runtime in RUN, the link's
// handles good (a read by one of them), the program the same (its symbol version, and no stale
// handle seen since). A loss whose `next` says what is still to do: Reopen when the handles must
// be made anew.
std::optional<LinkSupervisor::Loss> LinkSupervisor::revalidate(std::uint64_t programNewsSince) {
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
    if (const auto held = client_->heldHandle()) {
        if (std::optional<Loss> stale = readByHandle(held->handle, held->width)) return stale;
    }
    if (programNews(programNewsSince)) return reopen;  // a stale handle or a new version came
    std::optional<std::uint8_t> known;
    {
        std::lock_guard guard(versionLock_);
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

// A read by one of the link's handles, beside the link: a program restarted since it was made
// answers 1809, which is told as the fault it is. A loss whose `next` is Reopen when the handles
// must be made anew; nothing when the handle holds.
std::optional<LinkSupervisor::Loss> LinkSupervisor::readByHandle(std::uint32_t handle,
                                                                 std::uint32_t width) {
    const std::optional<ads::AmsAddr> addr = client_->address();
    if (!addr) return std::nullopt;
    std::uint8_t value[8] = {};
    width = std::min<std::uint32_t>(width, sizeof value);
    const std::int32_t read =
        client_->beside().AdsSyncReadReq(&*addr, ads::ADSIGRP_SYM_VALBYHND, handle, width, value);
    if (ads::isLinkFailure(read)) return detail::lossOf(read);
    if (read == ads::status::NoError) return std::nullopt;
    Loss stale = read == ads::status::SymbolVersionInvalid ? detail::lossOf(read) : Loss{};
    stale.next = Recheck::Reopen;
    return stale;
}

// After a recovery's Open that got every handle: its first handle must still hold. A restart or
// a program loaded while the Open ran leaves the handles made before it stale, though the later
// ones are good; the attempt then runs again.
std::optional<LinkSupervisor::Loss> LinkSupervisor::staleSinceOpen() {
    const std::optional<detail::SupervisedClient::HeldHandle> first = client_->firstHandle();
    if (!first) return std::nullopt;
    std::optional<Loss> stale = readByHandle(first->handle, first->width);
    if (stale && stale->status == ads::status::NoError) return std::nullopt;  // not a stale one
    return stale;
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

// On the worker, during an attempt: an operator's open() or close(), or a stop(), came.
bool LinkSupervisor::abandoned() const {
    return stopping_ || (client_->onProber() && client_->attemptOvertaken());
}

// One state read of the runtime in the background, unless one runs.
void LinkSupervisor::askState(bool beside, std::uint64_t ticket) {
    const std::optional<ads::AmsAddr> addr = client_->address();
    if (addr) reader_->ask(ticket, *addr, beside);
}

// ---- Open, on the thread that opens ---------------------------------------------------------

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

// The link's Open on `generation`; then the runtime must be in RUN, and its program is followed.
detail::OpenResult LinkSupervisor::openLink(std::uint64_t generation, bool checkAgain) {
    if (watch_) watch_->setGeneration(generation);
    follower_->stop();
    client_->beginEvidence();
    OpenResult result;
    if (!link_->Open()) {
        result.loss = failedOpen();
        // Open cannot get past the program: a new one is waited for by its symbol version.
        const std::optional<ads::AmsAddr> addr = client_->address();
        if (detail::isProgramFault(*result.loss) && addr) follower_->start(*addr);
        return result;
    }
    result.loss = probe();
    if (!result.loss) followProgram(result, checkAgain);
    return result;
}

// After an Open that got every handle: the symbol version is followed from now on, a version
// other than at the last open is a program loaded meanwhile, and a new program is checked (a
// variable of another type has a handle all the same). Otherwise the names fit: no sentence.
void LinkSupervisor::followProgram(OpenResult& result, bool checkAgain) {
    const std::optional<ads::AmsAddr> addr = client_->address();
    result.version = addr ? follower_->start(*addr) : std::nullopt;
    std::optional<std::uint8_t> known;
    {
        std::lock_guard guard(versionLock_);
        known = versionAtOpen_;
    }
    result.restart = result.version && known && *result.version != *known;
    checkAgain = checkAgain || result.restart;
    result.program = std::vector<std::string>{};
    if (!addr) return;
    if (checkAgain) {
        const ProgramReport report =
            checkProgram(client_->beside(), *addr, {.cancel = &checkCancel_});
        if (report.anyMismatch()) result.program = report.sentences();
        if (report.rows.size() > detail::row::Target)
            result.targetUnfit = targetSentence(report.rows[detail::row::Target]);
        std::lock_guard guard(versionLock_);
        targetChecked_ = result.version;
        return;
    }
    // A target of another type has a handle all the same: its check (one request) once per
    // program, so that no jog goes toward a target the PLC would not take.
    {
        std::lock_guard guard(versionLock_);
        if (targetChecked_ && result.version && *targetChecked_ == *result.version) return;
    }
    result.targetUnfit = targetSentence(
        checkVariable(client_->beside(), *addr, detail::row::Target, {.cancel = &checkCancel_}));
    std::lock_guard guard(versionLock_);
    targetChecked_ = result.version;
}

// Why the Open that just ran did not get every handle, from what its own requests got: a runtime
// not found is asked about the system (config mode), a connection closed before any reply says
// so, and a refusal by the PLC has the program checked, whose sentences then say what to change.
// A failed Open is never waited out as a silence: the next attempt makes its handles anew.
LinkSupervisor::Loss LinkSupervisor::failedOpen() {
    const std::int32_t status = client_->lastFailure();
    const std::optional<ads::AmsAddr> addr = client_->address();
    if (client_->closedUnanswered()) return detail::lossOfUnansweredClose(client_->servedBefore());
    if (status == ads::status::TargetPortNotFound && addr) {
        if (auto system = detail::lookAtSystem(*client_, addr->netId)) return *system;
    }
    Loss loss = detail::lossOf(status);
    loss.reason = "Open did not get every handle: " + loss.reason;
    if (loss.next == Recheck::Life) loss.next = Recheck::Reopen;
    loss.silence = false;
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

}  // namespace tarsen
