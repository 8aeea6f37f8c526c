// What the panel's server asks of the operator's side, whichever drives the link: take a command
// (or refuse it), give the events, and end. A refusal is told to the page whose command it
// refuses only, in its reply: one page's refused commands never reach the others.
//
// The events (see panel/EventHub.h), each a JSON object:
//   state     {"link": "closed" | "opening" | "open" | "busy" | "closing" | "lost",
//              "running": "Open" | null,
//              "program": ["GVL_VISU.grTargetPosition is LREAL (8 bytes) on the PLC; ..."] (the
//              program check's sentences of what does not fit; empty when all fit),
//              with "lost" (and "opening" in a recovery attempt): "reason": "...", "status": 1862,
//              "attempt": 3, "nextAttemptMs": 2000}
//   text      {"kind": "message" | "error" | "reason" | "command" | "opened" | "recovered" |
//                      "shutdown", "text": "..."}
//   position  {"ok": true, "x": 12.5, "y": 10, "xText": "12.5", "yText": "10",
//              "moving": false | null, "flagsError": "..." (when the move flags were not read),
//              "target": 30 | null, "targetText": "30",
//              "pin1": {"x": .., "y": ..} | null, "opposite": .. | null,
//              "polled": true, "refusal": 1793 (when the PLC refused notifications),
//              "live": true (a reading the supervisor acts on: of the current generation, the
//              link open or in STOP), "inStop": true (in STOP), "stale": true, "ageMs": 12000,
//              "readAtMs": .. (read on a generation before the current one: its age when
//              published, and when it was read on the clock of the hub's `clock` event, which
//              a page that joins later counts from), "taughtNote": "..." (the PLC was
//              restarted: the taught positions are not known)}
//             or {"ok": false, "error": "not read, ErrorID 1864", "reason": "...", "pin1": ..,
//              "opposite": ..}
//   role      {"role": "operator" | "viewer", "page": "1a2b3c4d"}: to one page only, when its
//             token was taken: whose page it is, and its short id (as the record names it)
//   teaches   {"pin1": {"x": .., "y": .., "at": "2027-01-04T15:02:03.120Z", "page": "1a2b3c4d"} |
//              null, "opposite": ..}: the last teach of each kind with no error, and when; from
//              the record of what was done, when there is one, from before a restart too
//   reply     {"id": 7, "accepted": true} or {"id": 7, "accepted": false, "reason": "...",
//             "text": "Right refused: ..."}: the answer to one page's command, sent to that page
//             only, with the line the page shows for a refusal
// `message` and `error` are the link's Message and Error texts as they came; a `reason` follows an
// error with the router client's account of the failure, when it has one. `opened` (and
// `recovered`, after a recovery) tells that the link became open: what came before it is past.
// `shutdown` texts tell the panel's end, the link's errors while it ends among them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "panel/EventHub.h"
#include "panel/Tokens.h"
#include "tools/OperatorCommands.h"

namespace tarsen::panel {

// The commands a page may send: Open, Close, the jogs (each with the target it moves toward) and
// the teaches, by the names of tools/OperatorCommands.h.
struct Command {
    tools::CommandKind kind;
    std::optional<float> target;  // the jogs move toward it and need it
};

// The page a command comes from: its short id and whose token it showed.
struct Caller {
    std::string page;
    Role role = Role::Operator;
};

// The kind a page's command names, in any case; nothing for an unknown name or one that a page
// has no use for (`target`, `where`, `wait`, `help`, `quit`).
std::optional<tools::CommandKind> pageCommandOf(std::string_view name);

class Controls {
  public:
    struct Outcome {
        bool accepted = false;
        std::string reason;  // why it was refused
        std::string text;    // the line a page shows for the refusal: "Right refused: REASON"
    };
    static Outcome refused(std::string_view what, std::string reason) {
        std::string text(what);
        text += " refused: ";
        text += reason;
        return {false, std::move(reason), std::move(text)};
    }

    virtual ~Controls() = default;

    // Takes the command (every page is told of it), or refuses it (only the caller is told);
    // a viewer's page is refused every command. Returns at once: it never waits for the link.
    virtual Outcome submit(const Command& command, const Caller& caller) = 0;
    virtual EventHub& events() = 0;
    // Refuses every further command, closes the link when it is open (its texts go out as
    // usual), and stops. Safe to call twice.
    virtual void shutdown() = 0;
};

}  // namespace tarsen::panel
