// The operator console: runs the commands of an operator on the link and prints every text.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "ads/RouterClient.h"
#include "link/AdsWrapper.h"
#include "link/StageMonitor.h"

namespace tarsen::app {

class LineInput;

// An AdsWrapper that prints each Message as `message: TEXT` and each Error as `error: TEXT`
// (line feeds kept) and remembers whether an Error was raised.
class ConsoleLink : public AdsWrapper {
  public:
    ConsoleLink(ads::RouterClient& router, std::ostream& out);
    ~ConsoleLink() override;

    bool errorRaised() const noexcept { return errorRaised_; }
    // After each Error text, prints `reason: TEXT` on `err` with what `reason` gives (the router
    // client's reason of its last failure), unless that is empty.
    void printReasons(std::function<std::string()> reason, std::ostream& err);
    // Ends the object's life: an open link is closed with its texts, as the library's final
    // release would; otherwise the final release runs without texts, there being nothing to
    // release.
    void end(bool linkOpen);

  protected:
    void OnError(const std::string& text) override;
    void OnMessage(const std::string& text) override;

  private:
    std::ostream& out_;
    std::ostream* err_ = nullptr;
    std::function<std::string()> reason_;
    bool errorRaised_ = false;
    bool quiet_ = false;
};

struct Command {
    enum class Kind {
        Open,
        Close,
        Target,
        Up,
        Down,
        Left,
        Right,
        Pin1,
        Opposite,
        Where,
        Wait,
        Quit
    };
    Kind kind;
    float target = 0.0F;                // Target
    std::chrono::milliseconds wait{0};  // Wait
};

// Parses one command from `words` starting at `at`, advancing `at` past it. On a bad word the
// result is empty and `problem` says why.
std::optional<Command> parseCommand(const std::vector<std::string>& words, std::size_t& at,
                                    std::string& problem);

// The commands of an operator, on one link. `where` reads the position through `monitor`, which
// writes nothing to the PLC; without a monitor it reports that it cannot.
class Console {
  public:
    Console(ConsoleLink& link, std::ostream& out, std::ostream& err,
            StageMonitor* monitor = nullptr);

    // Runs one command; false after quit.
    bool run(const Command& command);
    // Runs commands given as words (the command line), after checking all of them first. Returns
    // the exit code: 0 when no Error text came, 1 when one did, 2 on bad usage.
    int runWords(const std::vector<std::string>& words);
    // Reads one command a line until quit or the end of input; blank lines and `#` comments are
    // skipped. A bad line is reported on `err` and skipped; it makes the exit code 2 for a script,
    // not for an operator at a terminal. Returns the exit code.
    int runLines(LineInput& input);
    // Ends the link (see ConsoleLink::end) and returns the exit code for what ran.
    int finish();

  private:
    void where();
    // Once a session: a command that needs the link, before any open, gets a hint on `err`.
    void hintIfNotOpen(const Command& command);

    ConsoleLink& link_;
    std::ostream& out_;
    std::ostream& err_;
    StageMonitor* monitor_;
    bool positionUnread_ = false;  // a `where` could not read the position
    bool linkOpen_ = false;
    bool everOpened_ = false;
    bool hinted_ = false;
    bool badUsage_ = false;
};

// The usage text of the console's commands.
const char* consoleCommandHelp() noexcept;

}  // namespace tarsen::app
