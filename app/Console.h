// The operator console: runs the commands of an operator on the link and prints every text.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "ads/RouterClient.h"
#include "link/StageMonitor.h"
#include "link/detail/OperatorCommands.h"

namespace tarsen::app {

class LineInput;

// The console's link: prints each Message as `message: TEXT` and each Error as `error: TEXT`
// (line feeds kept) on `out`.
class ConsoleLink : public OperatorLink {
  public:
    ConsoleLink(ads::RouterClient& router, std::ostream& out);

    bool errorRaised() const noexcept { return errorCount() > 0; }
    // After an Error text, prints `reason: TEXT` on `err` with what `reason` gives (the router
    // client's account of its last failure), unless that is empty or the same as the one told
    // after an earlier Error of the same command: a failed Open raises three or four texts for
    // one cause.
    void printReasons(std::function<std::string()> reason, std::ostream& err);
    // A new command begins: its first reason is told even when the last command's was the same.
    void beginCommand() { lastReason_.clear(); }

  private:
    void tellReason();

    std::ostream& out_;
    std::ostream* err_ = nullptr;
    std::function<std::string()> reason_;
    std::string lastReason_;
};

struct ConsoleOptions {
    // Reads the stage for `where` and for the teaches' wait; it writes nothing to the PLC. Without
    // one, `where` reports that it cannot read and the teaches do not wait.
    StageMonitor* monitor = nullptr;
    // Why the monitor's last read failed (its router client's account), told after `where`.
    std::function<std::string()> monitorReason;
    // How long a teach waits for a moving stage to come to rest.
    std::chrono::milliseconds restTimeout{5000};
    // Set when the operator asks to stop (Ctrl-C): the running wait ends, no further command
    // runs, and the link is closed with its texts.
    const std::atomic<bool>* interrupted = nullptr;
};

// The commands of an operator, on one link.
class Console {
  public:
    Console(ConsoleLink& link, std::ostream& out, std::ostream& err, ConsoleOptions options = {});

    // Runs one command; false after quit.
    bool run(const OperatorCommand& command);
    // Runs commands given as words (the command line), after checking all of them first. Returns
    // the exit code: 0 when no Error text came, 1 when one did, 2 on bad usage.
    int runWords(const std::vector<std::string>& words);
    // Reads one command a line until quit, the end of input or an interrupt; blank lines and `#`
    // comments are skipped. A bad line is reported on `err` (in a script with its line number)
    // and skipped; it makes the exit code 2 for a script, not for an operator at a terminal.
    // Returns the exit code.
    int runLines(LineInput& input);
    // Ends the link (closed with its texts when it is open, quietly otherwise) and returns the
    // exit code for what ran.
    int finish();

  private:
    void where();
    // Before a teach: waits while the stage moves, up to the rest time-out. False when it still
    // moves (the teach would save another position than the one it shows) or on an interrupt.
    bool waitForRest(CommandKind teach);
    void pause(std::chrono::milliseconds duration);
    bool interrupted() const;
    // Hints at what a command will not do as meant, and readies the link for it (an open after a
    // failed one first releases what that made); false when the command is not to run.
    bool prepare(const OperatorCommand& command);
    void reportBadLine(const std::string& problem, std::size_t lineNumber, bool interactive);

    ConsoleLink& link_;
    std::ostream& out_;
    std::ostream& err_;
    ConsoleOptions options_;
    bool failedWithoutText_ = false;  // a `where` or a teach failed without an Error text
    bool linkOpen_ = false;           // an open ran, and no close since
    bool lastOpenWorked_ = false;     // that open made every handle
    bool everOpened_ = false;
    bool hintedNotOpen_ = false;
    bool helpShown_ = false;
    bool badUsage_ = false;
};

// The usage text of the console's commands.
const char* consoleCommandHelp() noexcept;

}  // namespace tarsen::app
