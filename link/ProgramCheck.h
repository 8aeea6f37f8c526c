// The PLC program checked against what the link needs. For each of the eleven variables that
// AdsWrapper addresses, the PLC's own description of the symbol (symbol information by name)
// gives its size and data type, compared with what the link writes and reads: a REAL is 4 bytes
// of data type 4, a BOOL 1 byte of data type 33 named BOOL (the same id also stands for a BIT,
// which the link cannot write as a byte). What does not fit comes back as sentences that a
// controls engineer can act on:
//
//   GVL_VISU.grTargetPosition is LREAL (8 bytes) on the PLC; the stage link needs REAL (4 bytes)
//   GVL_VISU.grTargetPosition is not in the PLC program; closest names: GVL_VISU.grTargetPos
//
// The check runs beside the link and changes nothing of it: a host calls it after a failed Open,
// or when a reply does not fit a variable. It sends read-only requests through the caller's
// client, whose port is open (it opens and closes none), to the runtime's address as the link
// uses it (the local address with the runtime's port).
//
// Cost: checkProgram() sends one request per variable, 11 at most; when a name is missing, two
// more for the PLC's symbol table (its size, then the table), once for all missing names.
// checkVariable() sends 1, plus the same 2 when the name is missing. A failure of the request
// itself (the PLC refuses symbol information, or the link fails) ends the check at once: the
// rest is not asked, so a silent line costs one time-out of the client, not eleven.
//
// Time: the check has a deadline of its own (CheckLimits, 10 s by default: two of the client's
// default time-outs), and a flag that another thread (a Close) or a signal handler (Ctrl-C) sets
// to end it. Its requests are made within both (RouterClient::...Within): over a TcpRouterClient
// a request that waits for a slow reply ends within 50 ms of the cancel or the deadline; over a
// client that implements only the six calls, once the request in flight returns. A check ended
// so says how far it got (ProgramReport::stopped, ended). Memory: one
// buffer of 64 KiB for a description, and the symbol table when it is at most 1 MiB (a larger
// one is not read; the sentence says so). Not thread-safe with other calls on the same client
// unless the client is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ads/RouterClient.h"

namespace tarsen {

enum class ProgramVerdict {
    Fits,         // the PLC's size and type are what the link reads and writes
    DoesNotFit,   // another type or another size
    Missing,      // the PLC has no symbol of that name (1808)
    NotAnswered,  // no description: refused, not delivered, not well-formed, or not asked
};

// How long a check may take, from its start, and what ends it sooner.
struct CheckLimits {
    std::chrono::milliseconds deadline{10'000};
    // When set (by any thread, or a signal handler), the check ends within 50 ms; null: none.
    const std::atomic<bool>* cancel = nullptr;
};

// Why a check ended.
enum class CheckEnd {
    Complete,   // every variable was asked (and the symbol table, when a name was missing)
    Stopped,    // a request failed so that the next would fare the same (refused, link failed)
    Deadline,   // its deadline passed
    Cancelled,  // its cancel was set
};

// One variable of the link as the PLC program declares it.
struct VariableCheck {
    std::string name;          // as the link names it, e.g. GVL_VISU.grTargetPosition
    std::string expectedType;  // REAL or BOOL
    std::uint32_t expectedSize = 0;
    ProgramVerdict verdict = ProgramVerdict::NotAnswered;
    // Fits and DoesNotFit: the PLC's type name (printable ASCII, at most 64 characters; the
    // data type's own name when the PLC gives none), its size in bytes and its data type id.
    std::string foundType;
    std::uint32_t foundSize = 0;
    std::uint32_t foundDataType = 0;
    // Missing: up to three names of the PLC's program that come closest, closest first.
    std::vector<std::string> closestNames;
    // The code of the request: 0, 1808 for Missing; for NotAnswered why, or 0 when it succeeded
    // but its answer was not a well-formed description of this symbol (and for a variable the
    // check did not get to).
    std::int32_t status = 0;
    // What a person reads of this variable: empty when it fits or was not asked.
    std::string sentence;
};

struct ProgramReport {
    // The eleven variables, in the order in which Open makes their handles.
    std::vector<VariableCheck> rows;
    // When the check ended early (symbol information refused, the link failed, its deadline or a
    // cancel): why and how far it got, in one sentence. The rows from the one that failed on are
    // NotAnswered, with no sentence.
    std::string stopped;
    CheckEnd ended = CheckEnd::Complete;

    // Whether every variable fits.
    bool allFit() const noexcept;
    // Whether a variable has another type or size, or is missing: the PLC program must change.
    bool anyMismatch() const noexcept;
    // The sentences of what does not fit, for the console, the panel and the reason a link was
    // lost: each row's sentence, then the reason the check stopped. Empty when all fit.
    std::vector<std::string> sentences() const;
    // A table for a terminal: a header line and one line per variable (variable, expected,
    // found, verdict), each ending in a line feed.
    std::string table() const;
};

// Checks the eleven variables; see the cost at the top of this file.
ProgramReport checkProgram(ads::RouterClient& router, const ads::AmsAddr& runtime,
                           const CheckLimits& limits = {});

// Checks one variable: `row` is its place in the order in which Open makes the handles (0 to
// 10; std::out_of_range beyond). When the request itself fails, its sentence says so.
VariableCheck checkVariable(ads::RouterClient& router, const ads::AmsAddr& runtime, std::size_t row,
                            const CheckLimits& limits = {});

// What the link got when it read the checked variable's value (a reply or a sample of another
// length than the variable's, with `status` the code it was told with), added to the check of
// that variable: when the check found the declaration fitting, the sentence says so and that the
// value did not. A check that has a sentence keeps it.
void tellValueOfAnotherLength(VariableCheck& check, std::int32_t status);

// The word of a verdict in the table: fits, does not fit, missing, not answered.
const char* verdictText(ProgramVerdict verdict) noexcept;

}  // namespace tarsen
