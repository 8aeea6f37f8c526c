#include "app/Console.h"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <thread>

#include "app/LineInput.h"
#include "link/detail/RealFormat.h"

namespace tarsen::app {

namespace {

// How often a wait looks at the interrupt, and a teach's wait at the stage.
constexpr std::chrono::milliseconds kPollInterval{20};

// The words of a script line; a `#` starts a comment that runs to the end of the line.
std::vector<std::string> splitWords(const std::string& line) {
    std::istringstream in(line.substr(0, line.find('#')));
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

// ---- ConsoleLink ----------------------------------------------------------------------------

ConsoleLink::ConsoleLink(ads::RouterClient& router, std::ostream& out)
    : OperatorLink(router), out_(out) {
    add_Message(MessageDelegate([this](AdsWrapper&, const std::string& text) {
        out_ << "message: " << text << std::endl;
    }));
    add_Error(ErrorDelegate([this](AdsWrapper&, const std::string& text) {
        out_ << "error: " << text << std::endl;
        tellReason();
    }));
}

void ConsoleLink::printReasons(std::function<std::string()> reason, std::ostream& err) {
    reason_ = std::move(reason);
    err_ = &err;
}

void ConsoleLink::tellReason() {
    if (!reason_ || err_ == nullptr) return;
    std::string why = reason_();
    if (why.empty() || why == lastReason_) return;
    *err_ << "reason: " << why << std::endl;
    lastReason_ = std::move(why);
}

// ---- Console --------------------------------------------------------------------------------

const char* consoleCommandHelp() noexcept {
    return commandHelp().data();  // a literal: its end is a NUL
}

Console::Console(ConsoleLink& link, std::ostream& out, std::ostream& err, ConsoleOptions options)
    : link_(link), out_(out), err_(err), options_(std::move(options)) {}

bool Console::interrupted() const {
    return options_.interrupted != nullptr && options_.interrupted->load();
}

// Sleeps in short steps, so that an interrupt ends the wait at once.
void Console::pause(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (!interrupted()) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, kPollInterval));
    }
}

// Prints `position: X 12.5 Y 10`, with the digits a teach text would show, or why it could not.
void Console::where() {
    if (options_.monitor == nullptr) {
        out_ << "position: not available here" << std::endl;
        failedWithoutText_ = true;
        return;
    }
    const StageReading reading = options_.monitor->read();
    if (!reading.ok()) {
        out_ << "position: not read, ErrorID " << reading.status << std::endl;
        if (options_.monitorReason) {
            if (const std::string why = options_.monitorReason(); !why.empty())
                err_ << "reason: " << why << std::endl;
        }
        failedWithoutText_ = true;
        return;
    }
    std::string text = "position: X ";
    detail::appendReal(text, reading.x);
    text += " Y ";
    detail::appendReal(text, reading.y);
    if (reading.moving) text += " (moving)";
    out_ << text << std::endl;
}

// A teach shows the position it reads and sets the save flag a pause later; on a moving stage the
// PLC saves another position than the one shown. A stage that cannot be read is taught anyway:
// the teach's own texts then tell what failed.
bool Console::waitForRest(CommandKind teach) {
    StageMonitor* monitor = options_.monitor;
    if (monitor == nullptr) return true;
    const auto deadline = std::chrono::steady_clock::now() + options_.restTimeout;
    bool told = false;
    for (;;) {
        const StageReading reading = monitor->read();
        if (!reading.ok() || !reading.moving) return true;
        if (!told) {
            err_ << "waiting for the stage to stop before teaching" << std::endl;
            told = true;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        pause(kPollInterval);
        if (interrupted()) return false;
    }
    err_ << "tarsen console: the stage still moves after " << options_.restTimeout.count()
         << " ms; " << nameOf(teach) << " not taught" << std::endl;
    failedWithoutText_ = true;
    return false;
}

bool Console::prepare(const OperatorCommand& command) {
    // A second Open would make a second set of handles and leave the first one's on the PLC.
    if (command.kind == CommandKind::Open && linkOpen_ && lastOpenWorked_) {
        err_ << "hint: the link is already open; close it first to open it again (open skipped)"
             << std::endl;
        return false;
    }
    if (command.kind == CommandKind::Open && linkOpen_) {
        err_ << "hint: the last open failed; closing what it made before opening again"
             << std::endl;
        if (options_.monitor) options_.monitor->release();
        link_.Close();
    }
    // A target alone is kept by the link until a jog writes it, so it needs no open link.
    if (needsOpenLink(command.kind) && !everOpened_ && !hintedNotOpen_) {
        hintedNotOpen_ = true;
        err_ << "hint: the link is not open; run open first" << std::endl;
    }
    return true;
}

bool Console::run(const OperatorCommand& command) {
    link_.beginCommand();
    if (!prepare(command)) return true;
    switch (command.kind) {
        case CommandKind::Open:
            linkOpen_ = true;
            everOpened_ = true;
            break;
        case CommandKind::Close:
            // A monitor on the link's port lets go of its handles before the port closes.
            if (options_.monitor) options_.monitor->release();
            linkOpen_ = false;
            break;
        case CommandKind::Pin1:
        case CommandKind::Opposite:
            if (!waitForRest(command.kind)) return true;
            break;
        case CommandKind::Where:
            where();
            break;
        case CommandKind::Wait:
            pause(command.wait);
            break;
        case CommandKind::Help:
            out_ << consoleCommandHelp() << std::endl;
            break;
        case CommandKind::Quit:
            return false;
        default:
            break;
    }
    if (command.kind == CommandKind::Open)
        lastOpenWorked_ = link_.Open();
    else
        runOnLink(link_, command);
    out_.flush();
    return true;
}

int Console::runWords(const std::vector<std::string>& words) {
    std::vector<OperatorCommand> commands;
    for (std::size_t at = 0; at < words.size();) {
        std::string problem;
        auto command = parseCommand(words, at, problem);
        if (!command) {
            err_ << "tarsen console: " << problem << "\n" << consoleCommandHelp() << std::endl;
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
        err_ << problem << "; help lists the commands" << std::endl;
        return;
    }
    err_ << "line " << lineNumber << ": " << problem << std::endl;
    if (!helpShown_) err_ << consoleCommandHelp() << std::endl;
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
    if (input.interactive()) out_ << std::endl;
    return finish();
}

int Console::finish() {
    if (interrupted() && linkOpen_) err_ << "interrupted: closing the link" << std::endl;
    if (options_.monitor) options_.monitor->release();
    link_.beginCommand();
    link_.end(linkOpen_);
    linkOpen_ = false;
    out_.flush();
    if (badUsage_) return 2;
    return link_.errorRaised() || failedWithoutText_ ? 1 : 0;
}

}  // namespace tarsen::app
