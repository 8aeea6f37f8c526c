#include "app/Console.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>
#include <sstream>
#include <thread>

#include "app/LineInput.h"
#include "link/RealFormat.h"

namespace tarsen::app {

namespace {

enum class RealParse { Ok, NotANumber, OutOfRange };

// A REAL as the console takes it: a decimal number (rounded to the nearest REAL; one too small
// for a REAL becomes zero), inf, -inf, infinity or nan, in any case. A number beyond the largest
// REAL is out of range, not rounded to infinity.
RealParse parseReal(const std::string& word, float& value) {
    const char* end = word.data() + word.size();
    double parsed = 0.0;
    auto [ptr, ec] = std::from_chars(word.data(), end, parsed);
    if (ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return RealParse::NotANumber;
    if (ec == std::errc::result_out_of_range) {
        // Beyond a double either way: the sign of the exponent says which way.
        const auto exponent = word.find_first_of("eE");
        const bool tiny = exponent != std::string::npos && exponent + 1 < word.size() &&
                          word[exponent + 1] == '-';
        if (!tiny) return RealParse::OutOfRange;
        parsed = word.front() == '-' ? -0.0 : 0.0;
    }
    // Numbers up to halfway between the largest REAL and the next power of two round to the
    // largest REAL (its text with nine digits, 3.40282347e+38, is just above it); from there on
    // they would round to infinity.
    constexpr float kLargest = std::numeric_limits<float>::max();
    const double roundsToInfinity = static_cast<double>(kLargest) + std::ldexp(1.0, 103);
    if (std::isfinite(parsed) && std::fabs(parsed) >= roundsToInfinity)
        return RealParse::OutOfRange;
    value = std::fabs(parsed) > static_cast<double>(kLargest)
                ? (parsed < 0.0 ? -kLargest : kLargest)
                : static_cast<float>(parsed);
    return RealParse::Ok;
}

bool parseMilliseconds(const std::string& word, std::chrono::milliseconds& value) {
    long long ms = 0;
    const char* end = word.data() + word.size();
    auto [ptr, ec] = std::from_chars(word.data(), end, ms);
    if (ec != std::errc() || ptr != end || ms < 0 || ms > 3'600'000) return false;
    value = std::chrono::milliseconds(ms);
    return true;
}

std::string lowerCase(std::string word) {
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return word;
}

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
    : AdsWrapper(router), out_(out) {
    add_Message(MessageDelegate([this](AdsWrapper&, const std::string& text) {
        out_ << "message: " << text << std::endl;
    }));
    add_Error(ErrorDelegate([this](AdsWrapper&, const std::string& text) {
        errorRaised_ = true;
        out_ << "error: " << text << std::endl;
        if (reason_ && err_ != nullptr) {
            if (const std::string why = reason_(); !why.empty())
                *err_ << "reason: " << why << std::endl;
        }
    }));
}

void ConsoleLink::printReasons(std::function<std::string()> reason, std::ostream& err) {
    reason_ = std::move(reason);
    err_ = &err;
}

ConsoleLink::~ConsoleLink() = default;

void ConsoleLink::end(bool linkOpen) {
    quiet_ = !linkOpen;
    Dispose();
}

void ConsoleLink::OnError(const std::string& text) {
    if (!quiet_) AdsWrapper::OnError(text);
}

void ConsoleLink::OnMessage(const std::string& text) {
    if (!quiet_) AdsWrapper::OnMessage(text);
}

// ---- Commands -------------------------------------------------------------------------------

std::optional<Command> parseCommand(const std::vector<std::string>& words, std::size_t& at,
                                    std::string& problem) {
    using Kind = Command::Kind;
    const std::string& typed = words[at++];
    const std::string word = lowerCase(typed);
    static const std::pair<const char*, Kind> kSimple[] = {
        {"open", Kind::Open}, {"close", Kind::Close},       {"up", Kind::Up},
        {"down", Kind::Down}, {"left", Kind::Left},         {"right", Kind::Right},
        {"pin1", Kind::Pin1}, {"opposite", Kind::Opposite}, {"where", Kind::Where},
        {"quit", Kind::Quit}};
    for (const auto& [name, kind] : kSimple)
        if (word == name) return Command{kind};
    if (word == "target" || word == "wait") {
        if (at >= words.size()) {
            problem = word + " needs a value";
            return std::nullopt;
        }
        const std::string& value = words[at++];
        if (word == "wait") {
            Command command{Kind::Wait};
            if (parseMilliseconds(value, command.wait)) return command;
            problem = "wait needs milliseconds from 0 to 3600000, not '" + value + "'";
            return std::nullopt;
        }
        Command command{Kind::Target};
        switch (parseReal(value, command.target)) {
            case RealParse::Ok:
                return command;
            case RealParse::OutOfRange:
                problem = "target " + value +
                          " is beyond the range of a REAL (-3.40282e+38 to 3.40282e+38)";
                return std::nullopt;
            case RealParse::NotANumber:
                break;
        }
        problem = "target needs a number, not '" + value + "'";
        return std::nullopt;
    }
    problem = "unknown command '" + typed + "'";
    return std::nullopt;
}

const char* consoleCommandHelp() noexcept {
    return "Commands: open, close, target VALUE, up, down, left, right, pin1, opposite, where "
           "(the position, read only), wait MS, quit (in any case; in a script, # starts a "
           "comment). VALUE is a REAL: a decimal number from -3.40282e+38 to 3.40282e+38, inf, "
           "-inf or nan";
}

// ---- Console --------------------------------------------------------------------------------

Console::Console(ConsoleLink& link, std::ostream& out, std::ostream& err, StageMonitor* monitor)
    : link_(link), out_(out), err_(err), monitor_(monitor) {}

// Prints `position: X 12.5 Y 10`, with the digits a teach text would show, or why it could not.
void Console::where() {
    if (monitor_ == nullptr) {
        out_ << "position: not available here" << std::endl;
        positionUnread_ = true;
        return;
    }
    const StageReading reading = monitor_->read();
    if (!reading.ok()) {
        out_ << "position: not read, ErrorID " << reading.status << std::endl;
        positionUnread_ = true;
        return;
    }
    std::string text = "position: X ";
    detail::appendReal(text, reading.x);
    text += " Y ";
    detail::appendReal(text, reading.y);
    if (reading.moving) text += " (moving)";
    out_ << text << std::endl;
}

bool Console::run(const Command& command) {
    using Kind = Command::Kind;
    hintIfNotOpen(command);
    switch (command.kind) {
        case Kind::Open:
            linkOpen_ = true;
            everOpened_ = true;
            link_.Open();
            break;
        case Kind::Close:
            if (monitor_) monitor_->release();  // a monitor on the link's port lets go first
            link_.Close();
            linkOpen_ = false;
            break;
        case Kind::Target:
            link_.set_TargetPosition(command.target);
            break;
        case Kind::Up:
            link_.ButtonUp();
            break;
        case Kind::Down:
            link_.ButtonDown();
            break;
        case Kind::Left:
            link_.ButtonLeft();
            break;
        case Kind::Right:
            link_.ButtonRight();
            break;
        case Kind::Pin1:
            link_.SavePos1();
            break;
        case Kind::Opposite:
            link_.SaveAsOpposite();
            break;
        case Kind::Where:
            where();
            break;
        case Kind::Wait:
            std::this_thread::sleep_for(command.wait);
            break;
        case Kind::Quit:
            return false;
    }
    out_.flush();
    return true;
}

int Console::runWords(const std::vector<std::string>& words) {
    std::vector<Command> commands;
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
    for (const Command& command : commands)
        if (!run(command)) break;
    return finish();
}

int Console::runLines(LineInput& input) {
    while (auto line = input.next()) {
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
            // An operator at a terminal just types again; a script with a bad line is bad usage.
            err_ << problem << "\n" << consoleCommandHelp() << std::endl;
            if (!input.interactive()) badUsage_ = true;
            continue;
        }
        if (!run(*command)) break;
    }
    if (input.interactive()) out_ << std::endl;
    return finish();
}

void Console::hintIfNotOpen(const Command& command) {
    using Kind = Command::Kind;
    // A target alone is kept by the link until a jog writes it, so it needs no open link.
    static constexpr Kind kNeedOpen[] = {Kind::Up,    Kind::Down, Kind::Left,
                                         Kind::Right, Kind::Pin1, Kind::Opposite};
    if (everOpened_ || hinted_ ||
        std::find(std::begin(kNeedOpen), std::end(kNeedOpen), command.kind) == std::end(kNeedOpen))
        return;
    hinted_ = true;
    err_ << "hint: the link is not open; run open first" << std::endl;
}

int Console::finish() {
    if (monitor_) monitor_->release();
    link_.end(linkOpen_);
    linkOpen_ = false;
    out_.flush();
    if (badUsage_) return 2;
    return link_.errorRaised() || positionUnread_ ? 1 : 0;
}

}  // namespace tarsen::app
