// The operator console: runs the commands of an operator on a supervised link and prints every
// text, and the link's states as they come.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/ConsoleLink.h"
#include "app/ConsoleStreams.h"
#include "link/LinkSupervisor.h"
#include "link/StageWatch.h"
#include "tools/OperatorCommands.h"

namespace tarsen::app {

class LineInput;

struct ConsoleOptions {
    // How long a teach waits for a moving stage to come to rest, and `where` for a first reading.
    std::chrono::milliseconds restTimeout{5000};
    // The stage watch has a port of its own (through a router): the console starts it for
    // `where` while the link is closed too. Over the direct link it reads while the link is open.
    bool watchOwnsPort = false;
    // Set when the operator asks to stop (Ctrl-C): the running wait ends, no further command
    // runs, and the link is closed with its texts.
    const std::atomic<bool>* interrupted = nullptr;
};

// The commands of an operator, on the link that `supervisor` owns (`link` is that link).
class Console {
  public:
    Console(LinkSupervisor& supervisor, ConsoleLink& link, ConsoleStreams& streams,
            ConsoleOptions options = {});
    // Stops the supervisor (so that no state reaches this object any more) and unsubscribes.
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Runs one command; false after quit.
    bool run(const tools::OperatorCommand& command);
    void openInterruptibly();
    // Runs commands given as words (the command line), after checking all of them first. Returns
    // the exit code: 0 when no Error text came, 1 when one did, 2 on bad usage.
    int runWords(const std::vector<std::string>& words);
    // Reads one command a line until quit, the end of input or an interrupt; blank lines and `#`
    // comments are skipped. A bad line is reported on standard error (in a script with its line
    // number) and skipped; it makes the exit code 2 for a script, not for an operator at a
    // terminal. Returns the exit code.
    int runLines(LineInput& input);
    // Closes the link with its texts when an open ran and no close since, stops the supervisor,
    // ends the link quietly, and returns the exit code for what ran.
    int finish();

  private:
    // From the supervisor, on whichever thread changed the state.
    void onState(const LinkState& state);
    // The lines a state gives, with stateLock_ held: the link's phase when it says something new,
    // then each sentence of the program check not told yet.
    void linesOf(const LinkState& state, std::vector<std::string>& lines);
    std::string phaseLine(const LinkState& state, LinkPhase before);
    void tellProgram(const LinkState& state, const std::string& said,
                     std::vector<std::string>& lines);
    // From the stage watch's thread: the age of the newest position it gave.
    void onReading(const LinkReading& reading);
    void noteReading(const std::optional<StageSample>& sample);
    void where();
    void printPosition(const StageSample& sample, const char* mark);
    // A reading of the link's current generation, waiting up to `deadline` while the link is
    // open; nothing once it is not (lost, or a recovery attempt opens it).
    std::optional<LiveSample> liveReading(std::chrono::steady_clock::time_point deadline);
    // Why there is no live reading, with the age of the last one.
    std::string noLiveReading();
    // The watch's latest reading, waiting up to `deadline` for a first one; the watch is started
    // when it has a port of its own. Nothing when it gives none.
    std::optional<StageSample> reading(StageWatch& watch,
                                       std::chrono::steady_clock::time_point deadline);
    // Before a teach: waits while the stage moves, up to the rest time-out. False when it still
    // moves (the teach would save another position than the one it shows) or on an interrupt.
    bool waitForRest(tools::CommandKind teach);
    void pause(std::chrono::milliseconds duration);
    bool interrupted() const;
    // Hints at what a command will not do as meant, and readies the link for it (an open after a
    // failed or lost one first closes what that made); false when the command is not to run.
    bool prepare(const tools::OperatorCommand& command);
    void reportBadLine(const std::string& problem, std::size_t lineNumber, bool interactive);
    void refuse(const std::string& why);

    LinkSupervisor& supervisor_;
    ConsoleLink& link_;
    ConsoleStreams& streams_;
    ConsoleOptions options_;
    bool failedWithoutText_ = false;  // a command failed or was refused without an Error text
    bool linkOpen_ = false;           // an open ran, and no close since
    bool everOpened_ = false;
    bool hintedNotOpen_ = false;
    bool helpShown_ = false;
    bool badUsage_ = false;
    std::optional<std::chrono::steady_clock::time_point> lastJog_;

    std::mutex stateLock_;  // guards what follows, written by onState
    LinkPhase raisedPhase_ = LinkPhase::Closed;
    bool wasOpen_ = false;     // the link was open since the operator's last open
    bool recovering_ = false;  // lost, or a recovery attempt runs
    // The reason of the last loss line told: a recovery attempt that fails for the same one says
    // nothing new.
    std::string toldReason_;
    std::set<std::string> toldProgram_;  // the program check's sentences told since the open

    std::mutex readingLock_;  // guards what follows, written on the watch's thread too
    // When the newest position read arrived.
    std::optional<std::chrono::steady_clock::time_point> lastReadAt_;
};

// The usage text of the console's commands.
const char* consoleCommandHelp() noexcept;

}  // namespace tarsen::app
