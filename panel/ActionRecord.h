// The record of what was done on the panel (`--record FILE`): one JSON line per command that a
// page sent, taken or refused, appended to the file as it ends:
//
//   {"time":"2027-01-04T15:02:03.120Z","page":"1a2b3c4d","role":"operator","command":"pin1",
//    "accepted":true,"texts":[{"kind":"message","text":"Current position\n X: 12.5 ..."}],
//    "taught":{"x":12.5,"y":10},"replaced":{"x":40,"y":10}}
//
// `target` comes with a jog, `taught` and `replaced` with a teach (null when not known),
// `unrecordedRefusals` when refusals were left out before this line (see below). Each line goes
// to the file in one write to a descriptor opened with O_APPEND, so that a crash, kill -9
// included, loses at most the line being written and never leaves a line half of another. The
// file is bounded: a line that would take it past its size moves it to FILE.1 (FILE.1 to FILE.2,
// and so on; the oldest goes), and a new FILE begins. Refusals are what a page can make many of,
// so they are recorded at a pace (a burst, then one a second) and the rest only counted: a page
// that floods commands cannot rotate the record of what was done out of the files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/TaughtPosition.h"
#include "panel/Tokens.h"
#include "tools/OperatorCommands.h"

namespace tarsen::panel {

struct ActionText {
    std::string kind;  // "message", "error" (the link's texts) or "refused"
    std::string text;
};

struct Action {
    std::chrono::system_clock::time_point time;
    std::string page;
    Role role = Role::Operator;
    tools::CommandKind kind = tools::CommandKind::Open;
    std::optional<float> target;  // a jog's
    bool accepted = false;
    std::vector<ActionText> texts;
    // A teach's: the position its text gave (none after an error), and the one known as taught
    // before it.
    std::optional<Point> taught;
    std::optional<Point> replaced;
};

// The time as the record writes it: UTC with milliseconds, "2027-01-04T15:02:03.120Z".
std::string recordTime(std::chrono::system_clock::time_point time);

// The action's line, ending in a line feed; `unrecorded` refusals left out before it.
std::string actionLine(const Action& action, std::uint64_t unrecorded = 0);

// A teach as the record keeps it: where, when, and from which page.
struct TeachEntry {
    Point position;
    std::string at;  // recordTime()
    std::string page;
};
struct LastTeaches {
    std::optional<TeachEntry> pin1;
    std::optional<TeachEntry> opposite;
};

// The `teaches` event's data (panel/Controls.h).
std::string teachesJson(const LastTeaches& last);

// Takes the last accepted teach of each kind that gave a position from `lines` (a record's text)
// into `last`, where `last` has none yet; a line that does not parse is passed over.
void takeLastTeaches(std::string_view lines, LastTeaches& last);

class ActionRecord {
  public:
    struct Limits {
        std::uint64_t fileBytes = 16 * 1024 * 1024;  // one file at most
        unsigned generations = 3;                    // FILE.1 ... FILE.N kept beside FILE
        double refusalBurst = 20;                    // refusals recorded at once
        double refusalsPerSecond = 1;                // then this many a second
    };

    // Opens `path` for appending (made with mode 0640 when it is not there); null with
    // `problem` when it cannot be. The last teaches are read from the file and its generations.
    static std::unique_ptr<ActionRecord> open(const std::string& path, Limits limits,
                                              std::string& problem);
    struct Key {  // only open() makes a record
      private:
        Key() = default;
        friend class ActionRecord;
    };
    ActionRecord(Key, std::string path, Limits limits, int fd, std::uint64_t size);
    ~ActionRecord();
    ActionRecord(const ActionRecord&) = delete;
    ActionRecord& operator=(const ActionRecord&) = delete;

    // Appends the action's line (a refusal only within its pace, else counted). Any thread.
    void append(const Action& action);
    // What the record held at open.
    const LastTeaches& lastTeaches() const noexcept { return lastTeaches_; }
    // The last failure to write, once; empty when there was none since the last call.
    std::string takeProblem();

  private:
    bool mayRecordRefusal(std::chrono::steady_clock::time_point now);
    void rotate();
    std::string generation(unsigned n) const;

    const std::string path_;
    const Limits limits_;
    LastTeaches lastTeaches_;
    std::mutex mutex_;  // guards what follows; no other lock is taken under it
    int fd_;
    std::uint64_t size_;
    std::uint64_t unrecorded_ = 0;
    double refusalsHeld_;
    std::chrono::steady_clock::time_point refusalsAt_;
    std::string problem_;
};

}  // namespace tarsen::panel
