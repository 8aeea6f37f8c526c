// The operator's command vocabulary, written once for every tool that drives a link (the console,
// the panel): the names, the parsing of typed words, the dispatch onto an AdsWrapper, and the
// link that a tool ends quietly when there is nothing to release.
//
// Names are matched in any case. A tool offers the kinds it has a use for (a page has no `wait`
// or `quit`); the kinds that reach the link are those for which `drivesLink` holds, and
// `runOnLink` runs exactly those. The rest (`where`, `wait`, `help`, `quit`) are the tool's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ads/RouterClient.h"
#include "link/AdsWrapper.h"

namespace tarsen::tools {

enum class CommandKind {
    Open,
    Close,
    Target,  // sets the target that the next jog moves toward; no request
    Up,
    Down,
    Left,
    Right,
    Pin1,
    Opposite,
    Where,  // reads the live position through the stage watch
    Wait,
    Help,
    Quit
};

struct OperatorCommand {
    CommandKind kind;
    float target = 0.0F;                // Target
    std::chrono::milliseconds wait{0};  // Wait
};

// The kind named `name` ("open", "PIN1", ...), in any case; nothing for an unknown name.
std::optional<CommandKind> commandKindOf(std::string_view name);
// The name as typed in lower case: "open", "pin1", "opposite", ...
std::string_view commandName(CommandKind kind);
// The name a page or a message shows: "Open", "Pin 1", "Opposite", ...
std::string_view titleOf(CommandKind kind);

bool isJog(CommandKind kind);
bool isTeach(CommandKind kind);
// Open, Close, Target, the jogs and the teaches: what runOnLink runs.
bool drivesLink(CommandKind kind);
// The jogs and the teaches: they send requests over handles that only an Open makes.
bool needsOpenLink(CommandKind kind);

// The longest `wait` (an hour): a typo of a few zeros should not hang a script for days.
inline constexpr std::chrono::milliseconds kLongestWait{3'600'000};

// A REAL as an operator types it: a decimal number (rounded to the nearest REAL; one too small
// for a REAL becomes zero), inf, -inf, infinity or nan, in any case. A number beyond the largest
// REAL is refused, not rounded to infinity. On a refusal `problem` says why.
std::optional<float> parseTarget(std::string_view word, std::string& problem);

// Parses one command from `words` starting at `at` and advances `at` past it (the command and
// its value). On a bad word the result is empty and `problem` says why, naming the word.
// `at` must be below words.size().
std::optional<OperatorCommand> parseCommand(std::span<const std::string> words, std::size_t& at,
                                            std::string& problem);

// The commands and their values in one paragraph, for a usage text.
std::string_view commandHelp() noexcept;

class OperatorLink;

// Runs a command for which drivesLink holds on `link` and returns true; returns false, doing
// nothing, for any other. A jog moves toward the target last set (a tool whose jogs carry their
// target sets it first). A tool's link: a command beside AdsWrapper's own (one that writes
// another PLC flag) is a member of OperatorLink that this runs.
bool runOnLink(OperatorLink& link, const OperatorCommand& command);

// An AdsWrapper for a tool: it counts the Error texts and keeps the last Message, and it can
// end without texts. A link that was never opened has nothing to release, so a tool ends it
// quietly rather than show the texts of a Close that releases nothing.
class OperatorLink : public AdsWrapper {
  public:
    explicit OperatorLink(ads::RouterClient& router);
    // Ends quietly, unless end() ran. Never throws.
    ~OperatorLink() override;

    // Ends the object's life: with `announce`, through Dispose as the library's final release
    // would, with its texts; without, the same release with no texts.
    void end(bool announce);

    // Counted on the thread that runs the link's operations; read them there. An Error text
    // that `isRecoveryText` says is a supervisor's recovery's (its Close) is raised, not counted.
    std::size_t errorCount() const noexcept { return errorCount_; }
    void markRecoveryTexts(std::function<bool()> isRecoveryText) {
        isRecoveryText_ = std::move(isRecoveryText);
    }
    // Whether the Error text being raised is the recovery's.
    bool raisingRecoveryText() const { return isRecoveryText_ && isRecoveryText_(); }

    // A new operation begins: its first failure tells its reason again.
    void beginOperation();
    // The reason to tell after an Error text: what `source` gives (the router client's account
    // of its last failure), unless that is empty or the same as the one told after an earlier
    // Error of this operation; a failed Open raises three or four texts for one cause.
    std::string reasonToTell(const std::function<std::string()>& source);
    const std::string& lastMessage() const noexcept { return lastMessage_; }

  protected:
    void OnError(const std::string& text) override;
    void OnMessage(const std::string& text) override;

  private:
    bool quiet_ = false;
    bool ended_ = false;  // end() ran: the release is done
    std::size_t errorCount_ = 0;
    std::string lastMessage_;
    std::function<bool()> isRecoveryText_;
    std::mutex reasonLock_;  // Errors come on the host's threads and on the supervisor's
    std::string lastReason_;
};

}  // namespace tarsen::tools
