#include "panel/ControlDesk.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "link/RealFormat.h"
#include "panel/PositionJson.h"

namespace tarsen::panel {

using tools::CommandKind;
using tools::commandKindOf;
using tools::OperatorCommand;

namespace {

using Json = nlohmann::json;

std::string dumped(const Json& event) {
    return event.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Lost to STOP: the PLC still answers, its position stands (LinkSupervisor::liveSample).
bool isStop(const LinkState& state) {
    return state.phase == LinkPhase::Lost && state.status == 0 &&
           state.adsState == ads::adsstate::Stop;
}

// The name of the state a page shows: the command that runs, else the supervisor's phase.
std::string_view linkNameOf(LinkPhase phase, std::optional<CommandKind> active) {
    if (active == CommandKind::Open) return "opening";
    if (active == CommandKind::Close) return "closing";
    if (active) return "busy";
    return phaseName(phase);
}

}  // namespace

std::optional<CommandKind> pageCommandOf(std::string_view name) {
    const auto kind = commandKindOf(name);
    if (!kind || !drivesLink(*kind) || *kind == CommandKind::Target) return std::nullopt;
    return kind;
}

ControlDesk::ControlDesk(LinkSupervisor& supervisor, PanelLink& link, EventHub& hub,
                         ControlDeskOptions options)
    : supervisor_(supervisor), link_(link), hub_(hub), options_(std::move(options)) {
    link_.markRecoveryTexts([this] { return supervisor_.raisingRecoveryText(); });
    {
        std::lock_guard lock(mutex_);
        linkState_ = supervisor_.state();
        publishStateLocked();
    }
    publishPosition(std::nullopt, linkState_.lostOrRecovering());
    if (options_.record) {
        texts_.emplace(link_);
        lastTeaches_ = options_.record->lastTeaches();
    }
    publishTeaches();
    supervisor_.subscribe(LinkSupervisor::StateSink::bind<&ControlDesk::onState>(*this));
    supervisor_.subscribeReadings(
        LinkSupervisor::ReadingSink::bind<&ControlDesk::onReading>(*this));
    if (StageWatch* watch = supervisor_.watch(); watch && options_.watchOwnsPort) watch->start();
    worker_ = std::thread([this] { workLoop(); });
    closer_ = std::thread([this] { closeLoop(); });
}

ControlDesk::~ControlDesk() {
    shutdown();
    link_.markRecoveryTexts({});  // the link outlives the desk, its final release included
}

std::optional<CommandKind> ControlDesk::activeLocked() const {
    if (closing_ || closeWanted_) return CommandKind::Close;
    if (running_) return running_;
    if (pending_) return pending_->kind;
    return std::nullopt;
}

// The stage may move: a reading says so (or could not read the move flags), or a jog ended so
// lately that its move flag may not have arrived yet. Decided without asking the PLC.
bool ControlDesk::mayMoveLocked() const {
    if (lastReading_ && lastReading_->sample.positionKnown() &&
        (lastReading_->sample.flagsStatus != 0 || lastReading_->sample.moving))
        return true;
    return jogEnded_ && !movedSinceJog_ && !settledSinceJog_;
}

std::optional<std::string> ControlDesk::refusalLocked(const Command& command) const {
    if (stopping_) return "the panel is shutting down";
    if (command.kind == CommandKind::Close) return closeRefusalLocked();
    if (const auto active = activeLocked())
        return "busy: " + std::string(titleOf(*active)) + " is running";
    const LinkPhase phase = linkState_.phase;
    const bool lost = linkState_.lostOrRecovering();
    switch (command.kind) {
        case CommandKind::Open:
            if (phase == LinkPhase::Open) return "the link is open already";
            if (lost) return "the link is lost and opens again by itself; close it to stop that";
            return std::nullopt;
        default:
            break;
    }
    if (lost) return "the link is lost; wait until it is open again";
    if (phase != LinkPhase::Open) return "open the link first";
    if (isTeach(command.kind) && mayMoveLocked()) return "the stage moves; teach at rest";
    // The PLC would not take the target: the stage would move toward one nobody gave.
    if (isJog(command.kind) && !linkState_.targetUnfit.empty()) return linkState_.targetUnfit;
    return std::nullopt;
}

// Close ends an Open, the operator's or a recovery attempt; a jog or a teach it lets finish.
std::optional<std::string> ControlDesk::closeRefusalLocked() const {
    if (closing_ || closeWanted_) return "busy: Close is running";
    const std::optional<CommandKind> active = activeLocked();  // not a Close: none runs
    if (active && *active != CommandKind::Open)
        return "busy: " + std::string(titleOf(*active)) + " is running";
    if (!active && linkState_.phase == LinkPhase::Closed) return "the link is closed";
    return std::nullopt;
}

ControlDesk::Outcome ControlDesk::submit(const Command& command, const Caller& caller) {
    std::string title(titleOf(command.kind));
    const auto refused = [&](std::string reason) {
        Outcome outcome = Controls::refused(title, std::move(reason));
        record(command, caller, false, {{"refused", outcome.text}});
        return outcome;
    };
    if (caller.role != Role::Operator)
        return refused("this page may only look: it was opened with the viewers' token");
    if (isJog(command.kind) && !command.target) return refused("a jog needs a target");
    if (isJog(command.kind) && !std::isfinite(*command.target))
        return refused("the target is not a number within the range of a REAL");
    // A jog moves from where the stage is: only a reading the supervisor calls live tells that,
    // never one of a generation before (asked before the desk's lock, which comes after none).
    bool livePosition = true;
    if (isJog(command.kind)) {
        const std::optional<LiveSample> live = supervisor_.liveSample();
        livePosition = live && live->sample.positionKnown() && !live->inStop;
    }
    std::optional<std::string> why;
    {
        std::lock_guard lock(mutex_);
        why = refusalLocked(command);
        if (!why && !livePosition)
            why = "no live reading of the stage's position yet; wait until the position shows";
        if (!why && command.kind == CommandKind::Close) {
            closeWanted_ = true;
            closeCaller_ = caller;
            pending_.reset();  // an Open that has not begun yet never begins
        } else if (!why) {
            pending_ = command;
            pendingCaller_ = caller;
        }
        if (!why) {
            // Told under the lock, so that the pages hear of the command before its texts.
            if (isJog(command.kind)) title += " to " + detail::formatReal(*command.target);
            publishText(hub_, "command", title);
            publishStateLocked();
        }
    }
    if (why) return refused(*why);
    wake_.notify_all();
    return {true, {}, {}};
}

void ControlDesk::onState(const LinkState& state) {
    link_.beginOperation();  // a recovery's Close and Open, or the operator's, follow
    std::optional<LinkReading> sample;
    {
        std::lock_guard lock(mutex_);
        const bool opened = state.phase == LinkPhase::Open && linkState_.phase != LinkPhase::Open;
        const bool recovered = opened && linkState_.lostOrRecovering();
        const bool lost = state.lostOrRecovering() && !linkState_.lostOrRecovering();
        linkState_ = state;
        forgetTaughtLocked();
        if (lastReading_) lastReading_->worth = worthOf(lastReading_->sample, state);
        sample = lastReading_;
        publishStateLocked();
        // In the texts' order: what a page was told before this line came before the link was
        // open, a page that joins later too.
        // The loss with its reason, as a text too: a page that joins after the recovery still
        // learns what came before it.
        if (lost && !state.reason.empty()) publishText(hub_, "lost", "Link lost: " + state.reason);
        if (recovered)
            publishText(hub_, "recovered", "The link is open again after the recovery.");
        else if (opened)
            publishText(hub_, "opened", "The link is open.");
    }
    // What the last reading is worth changes with the state (live, in STOP, of a generation
    // before), and so may the taught positions. A watch on the link's connection reads only while
    // the link is open, and in STOP, where the PLC still answers.
    const bool inStop = isStop(state);
    if (!options_.watchOwnsPort && state.phase != LinkPhase::Open && !inStop)
        publishPosition(std::nullopt, state.lostOrRecovering());
    else if (sample)
        publishPosition(sample, false);
}

// With mutex_ held. A PLC restarted or loaded with its program again may have lost what was
// taught: the positions read from teach texts go, once per generation, until taught again (or
// read back from the PLC, where the taught source knows them).
void ControlDesk::forgetTaughtLocked() {
    if (!linkState_.plcRestarted || taughtForgottenAt_ == linkState_.generation) return;
    taughtForgottenAt_ = linkState_.generation;
    taughtFromTexts_ = {};
    taughtUnknown_ = true;
}

void ControlDesk::onReading(const LinkReading& reading) {
    const StageSample& sample = reading.sample;
    {
        std::lock_guard lock(mutex_);
        lastReading_ = reading;
        const bool flagsKnown = sample.positionKnown() && sample.flagsStatus == 0;
        if (flagsKnown && sample.moving)
            movedSinceJog_ = true;
        else if (flagsKnown && jogEnded_ && sample.receivedAt - *jogEnded_ >= options_.jogSettle)
            settledSinceJog_ = true;
    }
    publishPosition(reading, false);
}

void ControlDesk::workLoop() {
    for (;;) {
        Command command{CommandKind::Close, std::nullopt};
        Caller caller;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return pending_.has_value() || stopping_; });
            if (!pending_) break;  // stopping
            command = *std::exchange(pending_, std::nullopt);
            caller = pendingCaller_;
            running_ = command.kind;
        }
        if (texts_) texts_->begin();
        const Taught taught = run(command, caller);
        record(command, caller, true, texts_ ? texts_->take() : std::vector<ActionText>{}, taught);
        std::optional<LinkReading> sample;
        {
            std::lock_guard lock(mutex_);
            running_.reset();
            if (isJog(command.kind)) {
                jogEnded_ = Clock::now();
                movedSinceJog_ = false;
                settledSinceJog_ = false;
            }
            sample = lastReading_;
            publishStateLocked();
        }
        // A teach changes no watched variable: the taught position goes out with the last one.
        if (isTeach(command.kind) && sample) publishPosition(sample, false);
    }
    {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !closeWanted_ && !closing_; });  // its Close first
    }
    endLink();
}

// The operator's Close, beside the worker: it is taken while an Open runs there, and ends it.
void ControlDesk::closeLoop() {
    for (;;) {
        Caller caller;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return closeWanted_ || stopping_; });
            if (!closeWanted_) return;  // stopping, with no Close taken
            closeWanted_ = false;
            closing_ = true;
            caller = closeCaller_;
        }
        if (texts_) texts_->begin();
        runClose();
        record({CommandKind::Close, std::nullopt}, caller, true,
               texts_ ? texts_->take() : std::vector<ActionText>{});
        {
            std::lock_guard lock(mutex_);
            closing_ = false;
            publishStateLocked();
        }
        wake_.notify_all();
    }
}

// The supervisor's close() waits for an Open that runs (the operator's on the worker, or a
// recovery attempt) to end, drops its result and closes: the link stays closed.
void ControlDesk::runClose() {
    link_.beginOperation();
    supervisor_.close();
    // The operator's Close ends the watch too; on a port of its own it reads on.
    if (StageWatch* watch = supervisor_.watch(); watch && options_.watchOwnsPort) watch->start();
}

// Each kind the desk takes runs as its own; a kind it never takes from a page runs nothing.
ControlDesk::Taught ControlDesk::run(const Command& command, const Caller& caller) {
    link_.beginOperation();
    switch (command.kind) {
        case CommandKind::Open:
            supervisor_.open();
            return {};
        case CommandKind::Up:
        case CommandKind::Down:
        case CommandKind::Left:
        case CommandKind::Right:
            runOnLink(link_, OperatorCommand{CommandKind::Target, *command.target});
            runOnLink(link_, OperatorCommand{command.kind});
            return {};
        case CommandKind::Pin1:
        case CommandKind::Opposite:
            return runTeach(command.kind, caller);
        case CommandKind::Close:  // on the closer (runClose)
        case CommandKind::Target:
        case CommandKind::Where:
        case CommandKind::Wait:
        case CommandKind::Help:
        case CommandKind::Quit:
            return {};
    }
    return {};
}

// The position its text gave is the taught one, when no error came with the teach.
ControlDesk::Taught ControlDesk::runTeach(CommandKind kind, const Caller& caller) {
    Taught result;
    result.replaced = taughtNow(kind);
    const std::size_t errorsBefore = link_.errorCount();
    runOnLink(link_, OperatorCommand{kind});
    const auto taught = positionOfTeachText(link_.lastMessage());
    if (!taught || link_.errorCount() != errorsBefore) return result;
    result.taught = taught;
    const auto time = std::chrono::system_clock::now();
    result.at = time;
    {
        std::lock_guard lock(mutex_);
        const bool pin1 = kind == CommandKind::Pin1;
        (pin1 ? taughtFromTexts_.pin1 : taughtFromTexts_.opposite) = taught;
        (pin1 ? lastTeaches_.pin1 : lastTeaches_.opposite) =
            TeachEntry{*taught, recordTime(time), caller.page};
    }
    publishTeaches();
    return result;
}

// What is taught as `kind` before a teach: as the PLC holds it, where the panel can read that
// (the virtual PLC in the process); else the last teach the panel saw, in this run or in the
// record before it; nothing once the PLC was restarted after it.
std::optional<Point> ControlDesk::taughtNow(CommandKind kind) {
    const bool pin1 = kind == CommandKind::Pin1;
    if (options_.taughtSource) {
        const TaughtPositions held = options_.taughtSource();
        return pin1 ? held.pin1 : held.opposite;
    }
    std::lock_guard lock(mutex_);
    const std::optional<Point>& fromTexts =
        pin1 ? taughtFromTexts_.pin1 : taughtFromTexts_.opposite;
    if (fromTexts || taughtUnknown_) return fromTexts;
    const std::optional<TeachEntry>& recorded = pin1 ? lastTeaches_.pin1 : lastTeaches_.opposite;
    if (!recorded) return std::nullopt;
    return recorded->position;
}

void ControlDesk::record(const Command& command, const Caller& caller, bool accepted,
                         std::vector<ActionText> texts, const Taught& taught) {
    if (!options_.record) return;
    Action action;
    action.time = taught.at.value_or(std::chrono::system_clock::now());
    action.page = caller.page;
    action.role = caller.role;
    action.kind = command.kind;
    if (isJog(command.kind)) action.target = command.target;
    action.accepted = accepted;
    action.texts = std::move(texts);
    action.taught = taught.taught;
    action.replaced = taught.replaced;
    options_.record->append(action);
}

void ControlDesk::publishTeaches() {
    LastTeaches last;
    {
        std::lock_guard lock(mutex_);
        last = lastTeaches_;
    }
    hub_.publish("teaches", teachesJson(last), EventHub::Keep::Latest);
}

// At the end: an open link is closed first, with Close's texts, then the supervisor stops. A
// link that is not open (lost, or a recovery attempt runs) has the supervisor stopped at once:
// stop() lets the attempt end the step it is in and releases the link itself, with its one Close
// (whose requests fail at once after a loss on our side of the link); nothing closes it twice.
// What the link says from here on is told as the shutdown's, not as its errors.
void ControlDesk::endLink() {
    const LinkState state = supervisor_.state();
    link_.beginShutdown();
    const bool held = state.phase != LinkPhase::Closed;
    if (held) publishText(hub_, "shutdown", "The panel is shutting down: the link is closed.");
    {
        std::lock_guard lock(mutex_);
        if (held) running_ = CommandKind::Close;
        publishStateLocked();
    }
    if (state.phase == LinkPhase::Open) supervisor_.close();
    supervisor_.stop();
    std::lock_guard lock(mutex_);
    running_.reset();
    // Released by close() or stop(): the supervisor raises no state after stop(), so the pages
    // are told here.
    LinkState closed;
    closed.generation = linkState_.generation;
    linkState_ = std::move(closed);
    publishStateLocked();
}

void ControlDesk::publishPosition(const std::optional<LinkReading>& reading, bool linkLost) {
    // The PLC saves a teach in its next cycle, and nothing watched changes with it: the teach's
    // own text is the newest word on the position it saved.
    PositionFacts facts{reading, linkLost, {}, false};
    if (options_.taughtSource) facts.taught = options_.taughtSource();
    {
        std::lock_guard lock(mutex_);
        if (taughtFromTexts_.pin1) facts.taught.pin1 = taughtFromTexts_.pin1;
        if (taughtFromTexts_.opposite) facts.taught.opposite = taughtFromTexts_.opposite;
        facts.taughtMayBeGone = taughtUnknown_ && !options_.taughtSource;
    }
    hub_.publish("position", positionJson(facts, Clock::now()), EventHub::Keep::Latest);
}

void ControlDesk::publishStateLocked() {
    const auto active = activeLocked();
    Json running = nullptr;
    if (active) running = titleOf(*active);
    Json event{{"link", linkNameOf(linkState_.phase, active)},
               {"running", running},
               {"program", linkState_.program}};
    if (linkState_.lostOrRecovering()) {
        event["reason"] = linkState_.reason;
        if (linkState_.status != 0) event["status"] = linkState_.status;
        if (linkState_.attempt > 0) event["attempt"] = linkState_.attempt;
        if (linkState_.nextAttempt) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *linkState_.nextAttempt - Clock::now());
            event["nextAttemptMs"] = std::max<std::int64_t>(0, left.count());
        }
    }
    hub_.publish("state", dumped(event), EventHub::Keep::Latest);
}

void ControlDesk::shutdown() {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        stopping_ = true;
    }
    wake_.notify_all();
    if (closer_.joinable()) closer_.join();
    if (worker_.joinable()) worker_.join();
    // The supervisor's and the watch's threads have ended: no callback runs any more.
    supervisor_.unsubscribe(LinkSupervisor::StateSink::bind<&ControlDesk::onState>(*this));
    supervisor_.unsubscribeReadings(
        LinkSupervisor::ReadingSink::bind<&ControlDesk::onReading>(*this));
}

}  // namespace tarsen::panel
