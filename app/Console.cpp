#include "app/Console.h"

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "app/LineInput.h"
#include "link/RealFormat.h"

namespace tarsen::app {

using tools::commandHelp;
using tools::CommandKind;
using tools::OperatorCommand;
using tools::parseCommand;

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the interrupt, and a teach's wait or `where` at the watch.
constexpr std::chrono::milliseconds kPollInterval{20};
// After a jog the watch shows the move flag once the PLC has sent it (within a cycle or a poll
// of the watch). A teach waits this long for it to show, unless the stage is seen moving sooner.
constexpr std::chrono::milliseconds kJogSettle{300};

// The words of a script line; a `#` starts a comment that runs to the end of the line.
std::vector<std::string> splitWords(const std::string& line) {
    std::istringstream in(line.substr(0, line.find('#')));
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// `0.5`, `1`, `2.5`: seconds to a tenth.
std::string secondsText(Clock::duration duration) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    const long long tenths = std::max<long long>(0, (ms + 50) / 100);
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0) {
        text += '.';
        text += static_cast<char>('0' + tenths % 10);
    }
    return text;
}

std::string nextAttemptText(const LinkState& state) {
    if (!state.nextAttempt) return {};
    return "; next attempt in " + secondsText(*state.nextAttempt - Clock::now()) + " s (attempt " +
           std::to_string(state.attempt) + ")";
}

}  // namespace

const char* consoleCommandHelp() noexcept {
    return commandHelp().data();  // a literal: its end is a NUL
}

Console::Console(LinkSupervisor& supervisor, ConsoleLink& link, ConsoleStreams& streams,
                 ConsoleOptions options)
    : supervisor_(supervisor), link_(link), streams_(streams), options_(std::move(options)) {
    link_.markRecoveryTexts([this] { return supervisor_.raisingRecoveryText(); });
    supervisor_.subscribe(LinkSupervisor::StateSink::bind<&Console::onState>(*this));
    supervisor_.subscribeReadings(LinkSupervisor::ReadingSink::bind<&Console::onReading>(*this));
}

Console::~Console() {
    supervisor_.stop();
    link_.markRecoveryTexts({});
    supervisor_.unsubscribe(LinkSupervisor::StateSink::bind<&Console::onState>(*this));
    supervisor_.unsubscribeReadings(LinkSupervisor::ReadingSink::bind<&Console::onReading>(*this));
}

// The operator's own open and close say enough by their texts; what the supervisor sees on its
// own (a loss, a recovery) is told on standard error as it comes.
void Console::onState(const LinkState& state) {
    if (state.phase == LinkPhase::Lost) {
        // The watch forgets its reading once it starts over: its age is kept here first.
        if (StageWatch* watch = supervisor_.watch()) noteReading(watch->last());
    }
    std::vector<std::string> lines;
    {
        std::lock_guard guard(stateLock_);
        linesOf(state, lines);
    }
    for (const std::string& line : lines) streams_.err(line);
}

void Console::linesOf(const LinkState& state, std::vector<std::string>& lines) {
    const LinkPhase before = raisedPhase_;
    raisedPhase_ = state.phase;
    if (state.phase == LinkPhase::Opening && state.attempt == 0) {  // the operator's open
        wasOpen_ = false;
        recovering_ = false;
        toldReason_.clear();
        toldProgram_.clear();
    }
    std::string line = phaseLine(state, before);
    switch (state.phase) {
        case LinkPhase::Open:
            wasOpen_ = true;
            recovering_ = false;
            toldReason_.clear();
            // All fit since this open: a sentence that comes later is news again.
            if (state.program.empty()) toldProgram_.clear();
            break;
        case LinkPhase::Lost:
            recovering_ = true;
            break;
        case LinkPhase::Opening:
            break;
        case LinkPhase::Closing:
        case LinkPhase::Closed:
            recovering_ = false;
            break;
    }
    if (!line.empty()) lines.push_back(line);
    tellProgram(state, line, lines);
}

// The line of a phase that says something new; empty otherwise. A recovery attempt that fails for
// the reason already told says nothing: the reason still holds.
std::string Console::phaseLine(const LinkState& state, LinkPhase before) {
    if (state.phase == LinkPhase::Open) {
        if (before == LinkPhase::Lost || (before == LinkPhase::Opening && recovering_))
            return wasOpen_ ? "link open again" : "link open";
        return {};
    }
    if (state.phase == LinkPhase::Opening) {
        // A recovery attempt that found the loss to be another fault than the sign it was
        // noticed by (stale handles behind a silence) says so as it runs.
        if (!recovering_ || state.attempt == 0 || state.reason == toldReason_) return {};
        toldReason_ = state.reason;
        return "link still lost: " + state.reason;
    }
    if (state.phase != LinkPhase::Lost) return {};
    if (before == LinkPhase::Open) {
        toldReason_ = state.reason;
        return "link lost: " + state.reason +
               (state.nextAttempt ? nextAttemptText(state)
                                  : "; open it again (or run with --reconnect)");
    }
    // A recovery attempt failed, or the operator's open did (its texts may not say so: a PLC in
    // STOP gives every handle).
    if (state.reason == toldReason_) return {};
    toldReason_ = state.reason;
    return std::string(wasOpen_ ? "link still lost: " : "link not open: ") + state.reason +
           nextAttemptText(state);
}

// Each sentence of the program check once, after the line that the state gave: a sentence that
// line holds (a failed Open's reason) was told with it.
void Console::tellProgram(const LinkState& state, const std::string& said,
                          std::vector<std::string>& lines) {
    for (const std::string& sentence : state.program) {
        if (!toldProgram_.insert(sentence).second) continue;
        if (said.find(sentence) == std::string::npos) lines.push_back("program: " + sentence);
    }
}

void Console::onReading(const LinkReading& reading) {
    noteReading(reading.sample);
}

void Console::noteReading(const std::optional<StageSample>& sample) {
    if (!sample || !sample->positionKnown()) return;
    std::lock_guard guard(readingLock_);
    if (!lastReadAt_ || *lastReadAt_ < sample->receivedAt) lastReadAt_ = sample->receivedAt;
}

bool Console::interrupted() const {
    return options_.interrupted != nullptr && options_.interrupted->load();
}

// Sleeps in short steps, so that an interrupt ends the wait at once. The supervisor's prober
// thread looks after the link meanwhile.
void Console::pause(std::chrono::milliseconds duration) {
    const auto end = Clock::now() + duration;
    while (!interrupted()) {
        const auto left = end - Clock::now();
        if (left <= Clock::duration::zero()) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(left, kPollInterval));
    }
}

std::optional<StageSample> Console::reading(StageWatch& watch, Clock::time_point deadline) {
    if (!watch.running()) {
        if (!options_.watchOwnsPort) return std::nullopt;  // it reads while the link is open
        watch.start();
    }
    for (;;) {
        if (auto sample = watch.last()) return sample;
        if (Clock::now() >= deadline || interrupted()) return std::nullopt;
        pause(kPollInterval);
    }
}

std::optional<LiveSample> Console::liveReading(Clock::time_point deadline) {
    for (;;) {
        if (auto live = supervisor_.liveSample()) {
            noteReading(live->sample);
            return live;
        }
        if (supervisor_.state().phase != LinkPhase::Open) return std::nullopt;
        if (Clock::now() >= deadline || interrupted()) return std::nullopt;
        pause(kPollInterval);
    }
}

std::string Console::noLiveReading() {
    bool wasOpen = false;
    {
        std::lock_guard guard(stateLock_);
        wasOpen = wasOpen_;
    }
    std::optional<Clock::time_point> readAt;
    {
        std::lock_guard guard(readingLock_);
        readAt = lastReadAt_;
    }
    if (!wasOpen) return "no live reading (the link did not open)";
    if (!readAt) return "no live reading (the link is lost)";
    return "no live reading (last read " + secondsText(Clock::now() - *readAt) +
           " s ago, before the link was lost)";
}

void Console::printPosition(const StageSample& sample, const char* mark) {
    std::string text = "position: X ";
    detail::appendReal(text, sample.x);
    text += " Y ";
    detail::appendReal(text, sample.y);
    text += mark;
    streams_.out(text);
}

// Prints `position: X 12.5 Y 10`, with the digits a teach text would show, or why it could not.
// While the link is open (or lost to STOP) only a reading of its current generation is shown:
// one from before a loss is no longer where the stage is.
void Console::where() {
    StageWatch* watch = supervisor_.watch();
    const auto notRead = [&](const std::string& why) {
        streams_.out("position: not read, " + why);
        failedWithoutText_ = true;
    };
    if (watch == nullptr) return notRead("nothing watches the stage here");
    const LinkPhase phase = supervisor_.state().phase;
    const bool closed = phase == LinkPhase::Closed || phase == LinkPhase::Closing;
    if (closed && !options_.watchOwnsPort) return notRead("the link is not open");
    const auto deadline = Clock::now() + options_.restTimeout;
    std::optional<LiveSample> live;
    if (closed) {
        if (auto sample = reading(*watch, deadline)) live = LiveSample{*sample, false};
    } else {
        live = liveReading(deadline);
    }
    if (!live && interrupted()) return;  // the console ends; nothing was read
    if (!live && !closed && supervisor_.state().phase != LinkPhase::Open)
        return notRead(noLiveReading());
    if (!live) {
        return notRead("no reading within " + std::to_string(options_.restTimeout.count()) + " ms");
    }
    const StageSample& sample = live->sample;
    if (!sample.positionKnown()) {
        notRead("ErrorID " + std::to_string(sample.positionStatus));
        if (!sample.positionReason.empty()) streams_.err("reason: " + sample.positionReason);
        return;
    }
    // STOP is known now while a recovery reads the runtime's state (every half second); without
    // one it is what the state was at the loss, and the PLC may run again since.
    const bool inStop = live->inStop && supervisor_.state().nextAttempt.has_value();
    const bool moving = sample.flagsStatus == 0 && sample.moving;
    printPosition(sample, inStop ? " (STOP)" : moving ? " (moving)" : "");
}

// A teach shows the position it reads and sets the save flag a pause later; on a moving stage the
// PLC saves another position than the one shown. A stage that cannot be read is taught anyway:
// the teach's own texts then tell what failed.
bool Console::waitForRest(CommandKind teach) {
    StageWatch* watch = supervisor_.watch();
    if (watch == nullptr || supervisor_.state().phase != LinkPhase::Open) return true;
    const auto deadline = Clock::now() + options_.restTimeout;
    std::optional<StageSample> sample = reading(*watch, deadline);
    const auto moving = [](const std::optional<StageSample>& s) {
        return s && s->flagsStatus == 0 && s->moving;
    };
    // A jog just sent may not show yet: give its move flag the time to arrive.
    if (lastJog_) {
        const auto settled = std::min(*lastJog_ + kJogSettle, deadline);
        while (sample && !moving(sample) && Clock::now() < settled && !interrupted()) {
            pause(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::min<Clock::duration>(settled - Clock::now(), kPollInterval)));
            sample = watch->last();
        }
    }
    bool told = false;
    for (;;) {
        if (interrupted()) return false;
        if (!moving(sample)) return true;
        if (!told) {
            streams_.err("waiting for the stage to stop before teaching");
            told = true;
        }
        if (Clock::now() >= deadline) break;
        pause(kPollInterval);
        sample = watch->last();
    }
    streams_.err("tarsen console: the stage still moves after " +
                 std::to_string(options_.restTimeout.count()) + " ms; " +
                 std::string(commandName(teach)) + " not taught");
    failedWithoutText_ = true;
    return false;
}

void Console::refuse(const std::string& why) {
    streams_.err("tarsen console: " + why);
    failedWithoutText_ = true;
}

bool Console::prepare(const OperatorCommand& command) {
    const LinkPhase phase = supervisor_.state().phase;
    bool wasOpen = false;
    {
        std::lock_guard guard(stateLock_);
        wasOpen = wasOpen_;
    }
    const bool lost = phase == LinkPhase::Lost || phase == LinkPhase::Opening;
    if (command.kind == CommandKind::Open) {
        // A second Open would make a second set of handles and leave the first one's on the PLC.
        if (phase == LinkPhase::Open) {
            streams_.err(
                "hint: the link is already open; close it first to open it again (open skipped)");
            return false;
        }
        if (lost) {
            streams_.err(wasOpen ? "hint: the link is lost; closing it before opening again"
                                 : "hint: the last open failed; closing what it made before "
                                   "opening again");
            supervisor_.close();
        }
        return true;
    }
    if (!needsOpenLink(command.kind)) return true;
    // A lost link's jog would wait for the recovery and move the stage at some later moment,
    // or fail on stale handles: it is not sent.
    if (lost) {
        const char* why = phase == LinkPhase::Opening ? "a recovery attempt opens the link; "
                          : wasOpen                   ? "the link is lost; "
                                                      : "the link did not open; ";
        refuse(why + std::string(commandName(command.kind)) + " not sent");
        return false;
    }
    // The PLC would not take the target: the stage would move toward one nobody gave.
    if (isJog(command.kind)) {
        const std::string unfit = supervisor_.state().targetUnfit;
        if (!unfit.empty()) {
            refuse(unfit + "; " + std::string(tools::commandName(command.kind)) + " not sent");
            return false;
        }
    }
    // Before any open the library's own texts tell what fails; the hint says what to do.
    if (!everOpened_ && !hintedNotOpen_) {
        hintedNotOpen_ = true;
        streams_.err("hint: the link is not open; run open first");
    }
    return true;
}

// Ctrl-C during an Open (one that has the program checked on a slow PLC, say) ends it at once:
// while the Open runs, a guard looks at the flag every 50 ms and closes the link, which ends the
// Open and the check that runs in it.
void Console::openInterruptibly() {
    if (options_.interrupted == nullptr) {
        supervisor_.open();
        return;
    }
    std::atomic<bool> openEnded{false};
    std::atomic<bool> closedByGuard{false};
    std::thread guard([this, &openEnded, &closedByGuard] {
        while (!openEnded.load()) {
            if (interrupted()) {
                streams_.err("interrupted: closing the link");
                supervisor_.close();
                closedByGuard = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    supervisor_.open();
    openEnded = true;
    guard.join();
    if (closedByGuard) linkOpen_ = false;
}

bool Console::run(const OperatorCommand& command) {
    link_.beginCommand();
    if (!prepare(command)) return true;
    switch (command.kind) {
        case CommandKind::Open:
            linkOpen_ = true;
            everOpened_ = true;
            openInterruptibly();
            return true;
        case CommandKind::Close:
            linkOpen_ = false;
            supervisor_.close();
            return true;
        case CommandKind::Pin1:
        case CommandKind::Opposite:
            if (!waitForRest(command.kind)) return true;
            break;
        case CommandKind::Where:
            where();
            return true;
        case CommandKind::Wait:
            pause(command.wait);
            return true;
        case CommandKind::Help:
            streams_.out(consoleCommandHelp());
            return true;
        case CommandKind::Quit:
            return false;
        default:
            break;
    }
    runOnLink(link_, command);
    if (isJog(command.kind)) lastJog_ = Clock::now();
    return true;
}

int Console::runWords(const std::vector<std::string>& words) {
    std::vector<OperatorCommand> commands;
    for (std::size_t at = 0; at < words.size();) {
        std::string problem;
        auto command = parseCommand(words, at, problem);
        if (!command) {
            streams_.err("tarsen console: " + problem + "\n" + consoleCommandHelp());
            badUsage_ = true;
            return finish();
        }
        commands.push_back(*command);
    }
    for (const OperatorCommand& command : commands)
        if (interrupted() || !run(command)) break;
    return finish();
}

void Console::reportBadLine(const std::string& problem, std::size_t lineNumber, bool interactive) {
    if (interactive) {
        // An operator at a terminal just types again.
        streams_.err(problem + "; help lists the commands");
        return;
    }
    streams_.err("line " + std::to_string(lineNumber) + ": " + problem);
    if (!helpShown_) streams_.err(consoleCommandHelp());
    helpShown_ = true;
    badUsage_ = true;
}

int Console::runLines(LineInput& input) {
    std::size_t lineNumber = 0;
    while (!interrupted()) {
        const auto line = input.next();
        if (!line) break;
        ++lineNumber;
        const std::vector<std::string> words = splitWords(*line);
        if (words.empty()) continue;
        std::size_t at = 0;
        std::string problem;
        auto command = parseCommand(words, at, problem);
        if (command && at != words.size()) {
            command.reset();
            problem = "one command a line";
        }
        if (!command) {
            reportBadLine(problem, lineNumber, input.interactive());
            continue;
        }
        if (!run(*command)) break;
    }
    if (input.interactive()) streams_.out("");
    return finish();
}

int Console::finish() {
    if (interrupted() && linkOpen_) streams_.err("interrupted: closing the link");
    link_.beginCommand();
    if (linkOpen_) supervisor_.close();
    linkOpen_ = false;
    supervisor_.stop();
    link_.end(false);  // closed above, or never opened: nothing is left to release
    if (badUsage_) return 2;
    return link_.errorRaised() || failedWithoutText_ ? 1 : 0;
}

}  // namespace tarsen::app
