/*
 * Turns typed words into operator commands and runs them on a link. parseCommand finds the kind in
 * one table, reads a value for the two kinds that take one, and leaves a phrase in `problem` on
 * refusal; runOnLink then maps the command to a call on an OperatorLink. That class overrides the
 * text hooks of AdsWrapper to count errors, keep the last message and silence both. Its lock
 * guards only the last reason told, not the other fields.
 */
#include "tools/OperatorCommands.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "ads/AsciiCase.h"

namespace tarsen::tools {

namespace {

struct KindName {
    CommandKind kind;
    std::string_view name;
    std::string_view title;
};
// One row for each CommandKind. A kind added to the enum needs a row here and a larger array size;
// without the row commandKindOf cannot find it, and commandName and titleOf return an empty text.
constexpr std::array<KindName, 13> kKinds{{
    {CommandKind::Open, "open", "Open"},
    {CommandKind::Close, "close", "Close"},
    {CommandKind::Target, "target", "Target"},
    {CommandKind::Up, "up", "Up"},
    {CommandKind::Down, "down", "Down"},
    {CommandKind::Left, "left", "Left"},
    {CommandKind::Right, "right", "Right"},
    {CommandKind::Pin1, "pin1", "Pin 1"},
    {CommandKind::Opposite, "opposite", "Opposite"},
    {CommandKind::Where, "where", "Where"},
    {CommandKind::Wait, "wait", "Wait"},
    {CommandKind::Help, "help", "Help"},
    {CommandKind::Quit, "quit", "Quit"},
}};

const KindName* entryOf(CommandKind kind) {
    const auto it = std::find_if(kKinds.begin(), kKinds.end(),
                                 [kind](const KindName& entry) { return entry.kind == kind; });
    return it == kKinds.end() ? nullptr : &*it;
}

enum class RealParse { Ok, NotANumber, OutOfRange };

// Reads the whole word or refuses it: `12mm` stops at the m and is not a number, and neither is
// `+5`, as from_chars takes no plus sign. `value` is written only on Ok.
RealParse parseReal(std::string_view word, float& value) {
    const char* end = word.data() + word.size();
    double parsed = 0.0;
    auto [ptr, ec] = std::from_chars(word.data(), end, parsed);
    // result_out_of_range passes this test because the text was still a well-formed number;
    // from_chars then leaves `parsed` at 0.0, and the next block settles the result.
    if (word.empty() || ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return RealParse::NotANumber;
    if (ec == std::errc::result_out_of_range) {
        // Beyond a double either way: the sign of the exponent says which way.
        const auto exponent = word.find_first_of("eE");
        // `1e-400` has a minus after the e and becomes zero, `-1e-400` becomes -0.0, and `1e400`
        // is refused.
        const bool tiny = exponent != std::string_view::npos && exponent + 1 < word.size() &&
                          word[exponent + 1] == '-';
        if (!tiny) return RealParse::OutOfRange;
        parsed = word.front() == '-' ? -0.0 : 0.0;
    }
    // Numbers up to halfway between the largest REAL and the next power of two round to the
    // largest REAL (its text with nine digits, 3.40282347e+38, is just above it); from there on
    // they would round to infinity.
    constexpr float kLargest = std::numeric_limits<float>::max();
    // Just below 2^128 the REALs lie 2^104 apart, so half a step is 2^103, and a double holds the
    // sum exactly. 3.4028235e+38 is under the limit and becomes the largest REAL; 3.4028236e+38 is
    // over it and is refused.
    const double roundsToInfinity = static_cast<double>(kLargest) + std::ldexp(1.0, 103);
    if (std::isfinite(parsed) && std::fabs(parsed) >= roundsToInfinity)
        return RealParse::OutOfRange;
    value = std::fabs(parsed) > static_cast<double>(kLargest)
                ? (parsed < 0.0 ? -kLargest : kLargest)
                : static_cast<float>(parsed);
    return RealParse::Ok;
}

std::optional<std::chrono::milliseconds> parseWait(std::string_view word) {
    long long ms = 0;
    const char* end = word.data() + word.size();
    auto [ptr, ec] = std::from_chars(word.data(), end, ms);
    // Text left over, as in `1.5` or `10s`, is refused along with negative, too large and
    // overflowing numbers; 0 and 3600000 are both taken.
    if (word.empty() || ec != std::errc() || ptr != end || ms < 0 || ms > kLongestWait.count())
        return std::nullopt;
    return std::chrono::milliseconds(ms);
}

}  // namespace

std::optional<CommandKind> commandKindOf(std::string_view name) {
    for (const KindName& entry : kKinds)
        if (ads::equalIgnoringAsciiCase(entry.name, name)) return entry.kind;
    return std::nullopt;
}

std::string_view commandName(CommandKind kind) {
    const KindName* entry = entryOf(kind);
    return entry ? entry->name : std::string_view();
}

std::string_view titleOf(CommandKind kind) {
    const KindName* entry = entryOf(kind);
    return entry ? entry->title : std::string_view();
}

bool isJog(CommandKind kind) {
    return kind == CommandKind::Up || kind == CommandKind::Down || kind == CommandKind::Left ||
           kind == CommandKind::Right;
}

bool isTeach(CommandKind kind) {
    return kind == CommandKind::Pin1 || kind == CommandKind::Opposite;
}

bool needsOpenLink(CommandKind kind) {
    return isJog(kind) || isTeach(kind);
}

// This set has to match the cases in which runOnLink returns true.
bool drivesLink(CommandKind kind) {
    return needsOpenLink(kind) || kind == CommandKind::Open || kind == CommandKind::Close ||
           kind == CommandKind::Target;
}

std::optional<float> parseTarget(std::string_view word, std::string& problem) {
    float value = 0.0F;
    switch (parseReal(word, value)) {
        case RealParse::Ok:
            return value;
        case RealParse::OutOfRange:
            problem = "target " + std::string(word) +
                      " is beyond the range of a REAL (-3.40282e+38 to 3.40282e+38)";
            return std::nullopt;
        case RealParse::NotANumber:
            break;
    }
    problem = "target needs a number, not '" + std::string(word) + "'";
    return std::nullopt;
}

std::optional<OperatorCommand> parseCommand(std::span<const std::string> words, std::size_t& at,
                                            std::string& problem) {
    // `at` moves past the command here and past its value below, even when either is refused. With
    // the words target, 12.5, up and `at` 0, the call returns with `at` 2, ready for up.
    const std::string& typed = words[at++];
    const auto kind = commandKindOf(typed);
    if (!kind) {
        problem = "unknown command '" + typed + "'";
        return std::nullopt;
    }
    OperatorCommand command{*kind};
    if (*kind != CommandKind::Target && *kind != CommandKind::Wait) return command;
    const std::string name(commandName(*kind));
    if (at >= words.size()) {
        problem = name + " needs a value";
        return std::nullopt;
    }
    const std::string& value = words[at++];
    if (*kind == CommandKind::Wait) {
        const auto wait = parseWait(value);
        if (!wait) {
            // The limit is spelled out in this text, so it has to change together with
            // kLongestWait.
            problem = "wait needs milliseconds from 0 to 3600000, not '" + value + "'";
            return std::nullopt;
        }
        command.wait = *wait;
        return command;
    }
    const auto target = parseTarget(value, problem);
    if (!target) return std::nullopt;
    command.target = *target;
    return command;
}

std::string_view commandHelp() noexcept {
    return "Commands: open, close, target VALUE, up, down, left, right, pin1, opposite, where "
           "(the position, read only), wait MS, help, quit (in any case; in a script, # starts "
           "a comment). VALUE is a REAL: a decimal number from -3.40282e+38 to 3.40282e+38, inf, "
           "-inf or nan";
}

bool runOnLink(OperatorLink& link, const OperatorCommand& command) {
    switch (command.kind) {
        case CommandKind::Open:
            link.Open();
            return true;
        case CommandKind::Close:
            link.Close();
            return true;
        case CommandKind::Target:
            link.set_TargetPosition(command.target);
            return true;
        case CommandKind::Up:
            link.ButtonUp();
            return true;
        case CommandKind::Down:
            link.ButtonDown();
            return true;
        case CommandKind::Left:
            link.ButtonLeft();
            return true;
        case CommandKind::Right:
            link.ButtonRight();
            return true;
        case CommandKind::Pin1:
            link.SavePos1();
            return true;
        case CommandKind::Opposite:
            link.SaveAsOpposite();
            return true;
        case CommandKind::Where:
        case CommandKind::Wait:
        case CommandKind::Help:
        case CommandKind::Quit:
            break;
    }
    return false;
}

// ---- OperatorLink ---------------------------------------------------------------------------

OperatorLink::OperatorLink(ads::RouterClient& router) : AdsWrapper(router) {}

// Dispose has to run here, not be left to the base destructor: while this body runs, virtual calls
// still reach this class's overrides, where quiet_ drops the texts. Once AdsWrapper's destructor
// runs they no longer do.
OperatorLink::~OperatorLink() {
    if (ended_) return;
    quiet_ = true;
    try {
        Dispose();
    } catch (...) {  // a subscriber that throws must not end the program from a destructor
    }
}

void OperatorLink::end(bool announce) {
    if (ended_) return;
    // Set before Dispose, whose texts pass through the overrides that read it. ended_ follows only
    // after Dispose returns, so if it throws, the destructor tries the release again, quietly.
    quiet_ = !announce;
    Dispose();
    ended_ = true;
}

void OperatorLink::beginOperation() {
    std::lock_guard guard(reasonLock_);
    lastReason_.clear();
}

std::string OperatorLink::reasonToTell(const std::function<std::string()>& source) {
    if (!source) return {};
    // Called without the lock, so a slow source holds up no other thread here. Only the last
    // reason told is compared: A, A, B, A gives A, nothing, B, A.
    std::string why = source();
    std::lock_guard guard(reasonLock_);
    if (why.empty() || why == lastReason_) return {};
    lastReason_ = why;
    return why;
}

void OperatorLink::OnError(const std::string& text) {
    if (quiet_) return;
    // Counted before the text is passed on, so a subscriber that reads errorCount() finds this
    // error included. Silenced texts are not counted.
    if (!raisingRecoveryText()) ++errorCount_;
    AdsWrapper::OnError(text);
}

void OperatorLink::OnMessage(const std::string& text) {
    if (quiet_) return;
    lastMessage_ = text;
    AdsWrapper::OnMessage(text);
}

}  // namespace tarsen::tools
