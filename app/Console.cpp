#include "app/Console.h"

#include <charconv>
#include <cmath>
#include <istream>
#include <ostream>
#include <sstream>
#include <thread>

namespace tarsen::app {

namespace {

bool parseFloat(const std::string& word, float& value) {
    const char* end = word.data() + word.size();
    auto [ptr, ec] = std::from_chars(word.data(), end, value);
    return ec == std::errc() && ptr == end;
}

bool parseMilliseconds(const std::string& word, std::chrono::milliseconds& value) {
    long long ms = 0;
    const char* end = word.data() + word.size();
    auto [ptr, ec] = std::from_chars(word.data(), end, ms);
    if (ec != std::errc() || ptr != end || ms < 0 || ms > 3'600'000) return false;
    value = std::chrono::milliseconds(ms);
    return true;
}

std::vector<std::string> splitWords(const std::string& line) {
    std::istringstream in(line);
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
    const std::string& word = words[at++];
    static const std::pair<const char*, Kind> kSimple[] = {
        {"open", Kind::Open}, {"close", Kind::Close},       {"up", Kind::Up},
        {"down", Kind::Down}, {"left", Kind::Left},         {"right", Kind::Right},
        {"pin1", Kind::Pin1}, {"opposite", Kind::Opposite}, {"quit", Kind::Quit}};
    for (const auto& [name, kind] : kSimple)
        if (word == name) return Command{kind};
    if (word == "target" || word == "wait") {
        if (at >= words.size()) {
            problem = word + " needs a value";
            return std::nullopt;
        }
        const std::string& value = words[at++];
        Command command{word == "target" ? Kind::Target : Kind::Wait};
        if (command.kind == Kind::Target ? parseFloat(value, command.target)
                                         : parseMilliseconds(value, command.wait))
            return command;
        problem = word == "target"
                      ? "target needs a number, not '" + value + "'"
                      : "wait needs milliseconds from 0 to 3600000, not '" + value + "'";
        return std::nullopt;
    }
    problem = "unknown command '" + word + "'";
    return std::nullopt;
}

const char* consoleCommandHelp() noexcept {
    return "Commands: open, close, target VALUE, up, down, left, right, pin1, opposite, wait MS, "
           "quit";
}

// ---- Console --------------------------------------------------------------------------------

Console::Console(ConsoleLink& link, std::ostream& out, std::ostream& err)
    : link_(link), out_(out), err_(err) {}

bool Console::run(const Command& command) {
    using Kind = Command::Kind;
    switch (command.kind) {
        case Kind::Open:
            linkOpen_ = true;
            link_.Open();
            break;
        case Kind::Close:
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

int Console::runLines(std::istream& in, const std::string& prompt) {
    for (;;) {
        if (!prompt.empty()) out_ << prompt << std::flush;
        std::string line;
        if (!std::getline(in, line)) break;
        const std::vector<std::string> words = splitWords(line);
        if (words.empty()) continue;
        std::size_t at = 0;
        std::string problem;
        auto command = parseCommand(words, at, problem);
        if (command && at != words.size()) {
            command.reset();
            problem = "one command a line";
        }
        if (!command) {
            err_ << problem << "\n" << consoleCommandHelp() << std::endl;
            badUsage_ = true;
            continue;
        }
        if (!run(*command)) break;
    }
    if (!prompt.empty()) out_ << std::endl;
    return finish();
}

int Console::finish() {
    link_.end(linkOpen_);
    linkOpen_ = false;
    out_.flush();
    if (badUsage_) return 2;
    return link_.errorRaised() ? 1 : 0;
}

}  // namespace tarsen::app
