/*
 * These tests run the program check against a PLC played in memory and compare what it reports,
 * and which requests it made, with fixed texts and counts. SymbolPlc holds a program as symbol
 * entries; a test changes it first, then a router hands it each request and records the call. Its
 * encoded answers go back through the check's own decoding, so a bad length or a lost NUL can be
 * tried byte by byte. Later tests check single rows in the same way, use a client that tells a
 * reply's length, and call the closest-name search directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link/ProgramCheck.h"
#include "link/detail/ClosestNames.h"
#include "link/detail/PlcVariables.h"
#include "tests/support/Bytes.h"
#include "tests/support/LinkCounts.h"
#include "tests/support/ScriptedRouter.h"
#include "wire/SymbolEntry.h"

namespace tarsen {
namespace {

namespace symbols = ads::symbols;
using test::ByteVector;
using test::Call;
using test::CallKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The checks here are all sent to this address, and the helper that inspects the recorded calls
// compares each call's target with it byte by byte.
constexpr ads::AmsAddr kRuntime{test::ScriptedRouter::kLocalNetId, 851};

// PLC names are matched without regard to case, so the played PLC must find a name in another
// spelling too. Equal lengths are needed first, as the loop indexes both texts with one counter.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The cast comes first because std::tolower is undefined for a negative char, which a byte
        // above 127 can be where char is signed.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Gives an entry's wire form. The buffer starts at the computed size and is then cut to the count
// the encoder returns, so no unused bytes follow the entry; upload() relies on this when it sets
// entries end to end.
ByteVector encoded(const symbols::SymbolEntry& entry) {
    ByteVector out(symbols::encodedSize(entry));
    out.resize(symbols::encodeSymbolEntry(out, entry));
    return out;
}

// A PLC program as its symbol information describes it, answering symbol information by name,
// the upload's counts and the upload through a ScriptedRouter; by default the link's eleven
// variables with their right types and a few symbols of the rest of the program. Any other
// request gets 1793, and the tests see it among the calls.
struct SymbolPlc {
    // A deque, because adding at its end leaves the strings already in it where they are. In a
    // vector, growth could move a short string together with its characters and leave earlier
    // views dangling. A copied SymbolPlc would have views into the texts of the one it was copied
    // from.
    std::deque<std::string> texts;  // what the entries' views point into
    std::vector<symbols::SymbolEntry> program;
    // Looked up by the exact name asked for, with case, and before the program is searched. A
    // refusal in describeRefusal goes before both.
    std::map<std::string, ByteVector> answerOf;  // raw answer bytes in place of a name's entry
    // When set, every description request gets this status, whatever name it asks for; the counts
    // and the upload are still answered.
    std::optional<std::int32_t> describeRefusal;
    std::optional<std::int32_t> countsRefusal;
    // Changes only the size that is announced. The upload itself keeps its real length, so a test
    // can claim a huge table without building one.
    std::optional<std::uint32_t> tableBytes;  // the table's size as the counts give it
    std::optional<ByteVector> table;          // the upload in place of the program's entries

    // Makes eleven variables that fit, BOOL with 1 byte and REAL with 4, and three other symbols,
    // 14 entries in all. The three give the closest-name search something to pass over, and
    // MAIN.fbAxisX, being last, is the entry that a cut at the table's end damages.
    SymbolPlc() {
        for (const auto& variable : detail::kPlcVariables) {
            const bool isBool = variable.type == detail::PlcType::Bool;
            program.push_back({0x4040, 0, isBool ? 1U : 4U,
                               isBool ? symbols::type::Bit : symbols::type::Real, 8, variable.name,
                               isBool ? "BOOL" : "REAL", ""});
        }
        program.push_back({0x4040, 64, 2, symbols::type::Int, 8, "GVL_VISU.gnMode", "INT", ""});
        program.push_back({0x4040, 68, 1, symbols::type::Bit, 8, "GVL_IO.bEmergencyStop", "BOOL",
                           "the mushroom button"});
        program.push_back({0x4040, 72, 120, symbols::type::Big, 8, "MAIN.fbAxisX", "FB_Axis", ""});
    }

    // Stores the text and returns a view of the stored copy. A text built at run time has to go
    // through here before an entry refers to it, or the view would outlive its string.
    std::string_view keep(std::string text) { return texts.emplace_back(std::move(text)); }

    // Returns the first entry with that name, ignoring case, or null. The pointer leads into the
    // program's vector and holds until an entry is added. declare() and rename() use the result
    // directly, so they must be given a name that is in the program.
    symbols::SymbolEntry* find(std::string_view name) {
        for (auto& entry : program) {
            if (sameIgnoringCase(entry.name, name)) return &entry;
        }
        return nullptr;
    }
    // Sets type name, size and data type id independently of each other, so a test can make them
    // disagree, such as a REAL of 8 bytes. Name and place of the entry stay as they were.
    void declare(std::string_view name, std::string type, std::uint32_t size,
                 std::uint32_t dataType) {
        symbols::SymbolEntry* entry = find(name);
        entry->typeName = keep(std::move(type));
        entry->size = size;
        entry->dataType = dataType;
    }
    // The entry stays in the program under its new name, so the count remains 14. A request for
    // the old name then gets 1808, while the upload offers the new name as a candidate.
    void rename(std::string_view from, std::string to) { find(from)->name = keep(std::move(to)); }
    void add(std::string name) {
        program.push_back(
            {0x4040, 96, 4, symbols::type::Real, 8, keep(std::move(name)), "REAL", ""});
    }

    // Entries follow each other in program order with nothing between them; a reader finds the
    // next one by the length at the start of each.
    ByteVector upload() const {
        if (table) return *table;
        ByteVector out;
        for (const auto& entry : program) out = test::concat(out, encoded(entry));
        return out;
    }

    test::Answer answer(const Call& call) {
        if (call.kind == CallKind::ReadWrite && call.indexGroup == ads::ADSIGRP_SYM_INFOBYNAMEEX) {
            if (describeRefusal) return {*describeRefusal, {}};
            // The name ends at the first NUL, if the request carries one. Without a NUL, find
            // gives npos and substr keeps the whole text, so both forms of request work.
            const std::string name = call.writtenText().substr(0, call.writtenText().find('\0'));
            if (const auto raw = answerOf.find(name); raw != answerOf.end())
                return {0, raw->second};
            const symbols::SymbolEntry* entry = find(name);
            // 1808 says that the symbol was not found. The check turns this status into the
            // verdict Missing, unlike the refusals that end the whole check.
            return entry ? test::Answer{0, encoded(*entry)} : test::Answer{1808, {}};
        }
        if (call.kind == CallKind::Read && call.indexGroup == ads::ADSIGRP_SYM_UPLOADINFO2) {
            if (countsRefusal) return {*countsRefusal, {}};
            ByteVector counts(symbols::kUploadInfoSize);
            // Measured on upload(), so a replaced table announces its own size. The entry count
            // below still comes from the program: a table cut within its last entry is announced
            // with 14 entries and its shortened byte size.
            const auto bytes = static_cast<std::uint32_t>(upload().size());
            symbols::encodeUploadInfo(counts, {static_cast<std::uint32_t>(program.size()),
                                               tableBytes.value_or(bytes), 0, 0, 0, 0});
            return {0, counts};
        }
        if (call.kind == CallKind::Read && call.indexGroup == ads::ADSIGRP_SYM_UPLOAD) {
            return {0, upload()};
        }
        return {ads::status::ServiceNotSupported, {}};
    }
};

struct Checked {
    ProgramReport report;
    std::vector<Call> calls;
};

// Runs one whole check with a new router, so the recorded calls belong to this check alone. They
// are copied out because the router ends with this function. The plc is changed before the call,
// as its answers are made while the check runs.
Checked runCheck(SymbolPlc& plc) {
    test::ScriptedRouter router;
    router.answer = [&](const Call& call) { return plc.answer(call); };
    Checked checked{checkProgram(router, kRuntime), {}};
    checked.calls = router.calls;
    return checked;
}

// Throws for an unknown name, so a misspelt variable fails the test with that name in the message.
// The reference leads into the report, which must outlive it.
const VariableCheck& rowOf(const ProgramReport& report, std::string_view name) {
    for (const VariableCheck& row : report.rows) {
        if (row.name == name) return row;
    }
    throw std::logic_error("no row " + std::string(name));
}

// The cells of the table's line of `name`: columns are apart by two spaces or more.
std::vector<std::string> cellsOf(const std::string& table, std::string_view name) {
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        // The space after the name keeps a shorter name from matching a longer one:
        // GVL_VISU.grTargetPos does not find the line of GVL_VISU.grTargetPosition. rfind with
        // position 0 tests only the line's start.
        if (line.rfind(std::string(name) + " ", 0) != 0) continue;
        std::vector<std::string> cells;
        for (std::size_t at = 0; at < line.size();) {
            // A single space may stand inside a cell, as in "BOOL (1 byte)" or "does not fit", so
            // only two in a row end one. In the last cell gap is npos; the length then becomes
            // very large and substr stops at the line's end.
            const std::size_t gap = line.find("  ", at);
            cells.push_back(line.substr(at, gap - at));
            if (gap == std::string::npos) break;
            // Skips the rest of the padding, however wide the column is. If only spaces are left
            // this gives npos, which ends the loop without an empty cell.
            at = line.find_first_not_of(' ', gap);
        }
        return cells;
    }
    // No line for the name gives no cells, which differs from any expected row and so fails the
    // comparison.
    return {};
}

// Only the requests the check may make: descriptions, the upload's counts and the upload, all
// read-only, all to the runtime; no port opened or closed.
void expectReadOnlyRequestsToTheRuntime(const std::vector<Call>& calls) {
    for (const Call& call : calls) {
        // Must be an ASSERT, as the next line dereferences the address. A failure leaves this
        // helper only; the test that called it goes on, marked as failed.
        ASSERT_TRUE(call.addr);
        EXPECT_EQ(std::memcmp(&*call.addr, &kRuntime, sizeof kRuntime), 0);
        EXPECT_EQ(call.indexOffset, 0U);
        if (call.kind == CallKind::ReadWrite) {
            EXPECT_EQ(call.indexGroup, ads::ADSIGRP_SYM_INFOBYNAMEEX);
            // Room for 65535 bytes is asked for each description, since the check can't know an
            // entry's size beforehand. The case with an oversized comment depends on this number.
            EXPECT_EQ(call.readLength, 0xFFFFU);
        } else {
            ASSERT_EQ(call.kind, CallKind::Read);
            EXPECT_TRUE(call.indexGroup == ads::ADSIGRP_SYM_UPLOADINFO2 ||
                        call.indexGroup == ads::ADSIGRP_SYM_UPLOAD);
        }
    }
}

TEST(ProgramCheck, AProgramThatFitsAsksElevenDescriptionsAndSaysNothing) {
    SymbolPlc plc;
    const Checked checked = runCheck(plc);
    EXPECT_TRUE(checked.report.allFit());
    EXPECT_FALSE(checked.report.anyMismatch());
    EXPECT_THAT(checked.report.sentences(), IsEmpty());
    // One description per variable and nothing more: the symbol table is fetched only to find
    // names close to a missing one, so a fitting program costs no upload.
    ASSERT_EQ(checked.calls.size(), test::kVariables);
    expectReadOnlyRequestsToTheRuntime(checked.calls);
    // Requests and rows both follow the order of kPlcVariables. Other tests rely on this when they
    // take row 6 for the seventh request.
    for (std::size_t i = 0; i < detail::kPlcVariables.size(); ++i) {
        EXPECT_EQ(checked.calls[i].writtenText(), detail::kPlcVariables[i].name);
        const VariableCheck& row = checked.report.rows[i];
        EXPECT_EQ(row.name, detail::kPlcVariables[i].name);
        EXPECT_EQ(row.verdict, ProgramVerdict::Fits);
        EXPECT_EQ(row.foundType, row.expectedType);
        EXPECT_EQ(row.foundSize, row.expectedSize);
    }
    EXPECT_THAT(cellsOf(checked.report.table(), "GVL_VISU.gbMoveY_FW"),
                ElementsAre("GVL_VISU.gbMoveY_FW", "BOOL (1 byte)", "BOOL (1 byte)", "fits"));
}

struct MismatchCase {
    const char* what;
    std::function<void(SymbolPlc&)> change;
    // The report's complete list in its order, compared as a whole, so an extra sentence fails the
    // case as well as a missing one.
    std::vector<std::string> sentences;
    const char* variable;  // the row it shows in
    ProgramVerdict verdict;
    std::vector<std::string> tableCells;  // of that row: expected, found, verdict
    // Shows how far the check went: 11 is one description per variable, 12 adds the table's
    // counts, 13 adds the upload too, and 1 means that the first answer ended it.
    std::size_t requests;
};

// GoogleTest finds this overload through the argument's namespace and uses it to show the
// parameter. Without it the struct would be printed as raw bytes.
void PrintTo(const MismatchCase& c, std::ostream* os) {
    *os << c.what;
}

class Mismatches : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(Mismatches, ShowInTheSentenceTheRowAndAllFit) {
    const MismatchCase& c = GetParam();
    SymbolPlc plc;
    c.change(plc);
    const Checked checked = runCheck(plc);
    EXPECT_EQ(checked.report.sentences(), c.sentences);
    EXPECT_FALSE(checked.report.allFit());
    EXPECT_EQ(rowOf(checked.report, c.variable).verdict, c.verdict);
    // The expected row starts with the variable's own name, which the cases don't repeat in
    // tableCells.
    std::vector<std::string> cells{c.variable};
    cells.insert(cells.end(), c.tableCells.begin(), c.tableCells.end());
    EXPECT_EQ(cellsOf(checked.report.table(), c.variable), cells);
    EXPECT_EQ(checked.calls.size(), c.requests);
    expectReadOnlyRequestsToTheRuntime(checked.calls);
    // A variable without a sentence fits, unless the check ended before it.
    for (const VariableCheck& row : checked.report.rows) {
        // Guards the rows a case does not name: one that was judged wrongly but got no sentence
        // would otherwise pass unseen. Rows left unasked are exempt, as the report's one closing
        // sentence speaks for them.
        if (row.sentence.empty() && checked.report.stopped.empty()) {
            EXPECT_EQ(row.verdict, ProgramVerdict::Fits) << row.name;
        }
    }
}

// This is the last row of the check, so a test that spoils only this variable has the ten others
// judged before it.
const char* const kTarget = "GVL_VISU.grTargetPosition";

// The type cases alter one property at a time where they can: size alone, id and type name at
// equal size, or type name alone. All of them must lead to DoesNotFit, so equality in one or two
// properties is not enough. The later cases cover missing names, unusable descriptions and
// refusals.
INSTANTIATE_TEST_SUITE_P(
    Table, Mismatches,
    ::testing::Values(
        MismatchCase{"an LREAL target",
                     [](SymbolPlc& plc) { plc.declare(kTarget, "LREAL", 8, symbols::type::Lreal); },
                     {"GVL_VISU.grTargetPosition is LREAL (8 bytes) on the PLC; the stage link "
                      "needs REAL (4 bytes)"},
                     kTarget,
                     ProgramVerdict::DoesNotFit,
                     {"REAL (4 bytes)", "LREAL (8 bytes)", "does not fit"},
                     11},
        MismatchCase{"an LREAL position",
                     [](SymbolPlc& plc) {
                         plc.declare("GVL_VISU.grPosPin1X", "LREAL", 8, symbols::type::Lreal);
                     },
                     {"GVL_VISU.grPosPin1X is LREAL (8 bytes) on the PLC; the stage link needs "
                      "REAL (4 bytes)"},
                     "GVL_VISU.grPosPin1X",
                     ProgramVerdict::DoesNotFit,
                     {"REAL (4 bytes)", "LREAL (8 bytes)", "does not fit"},
                     11},
        MismatchCase{"an INT flag",
                     [](SymbolPlc& plc) {
                         plc.declare("GVL_VISU.gbMoveX_FW", "INT", 2, symbols::type::Int);
                     },
                     {"GVL_VISU.gbMoveX_FW is INT (2 bytes) on the PLC; the stage link needs "
                      "BOOL (1 byte)"},
                     "GVL_VISU.gbMoveX_FW",
                     ProgramVerdict::DoesNotFit,
                     {"BOOL (1 byte)", "INT (2 bytes)", "does not fit"},
                     11},
        // The id and the type name say REAL, the size does not: the link's 4 bytes would read
        // half of it.
        MismatchCase{"a REAL of another size: the size decides",
                     [](SymbolPlc& plc) { plc.declare(kTarget, "REAL", 8, symbols::type::Real); },
                     {"GVL_VISU.grTargetPosition is REAL (8 bytes) on the PLC; the stage link "
                      "needs REAL (4 bytes)"},
                     kTarget,
                     ProgramVerdict::DoesNotFit,
                     {"REAL (4 bytes)", "REAL (8 bytes)", "does not fit"},
                     11},
        MismatchCase{"a BOOL of another size",
                     [](SymbolPlc& plc) {
                         // Type name and id still say BOOL here, and only the size differs. The
                         // expected texts also hold the wording to "1 byte" but "2 bytes".
                         plc.declare("GVL_VISU.gbMoveY_BW", "BOOL", 2, symbols::type::Bit);
                     },
                     {"GVL_VISU.gbMoveY_BW is BOOL (2 bytes) on the PLC; the stage link needs "
                      "BOOL (1 byte)"},
                     "GVL_VISU.gbMoveY_BW",
                     ProgramVerdict::DoesNotFit,
                     {"BOOL (1 byte)", "BOOL (2 bytes)", "does not fit"},
                     11},
        MismatchCase{"a DINT of the REAL's size",
                     [](SymbolPlc& plc) { plc.declare(kTarget, "DINT", 4, symbols::type::Dint); },
                     {"GVL_VISU.grTargetPosition is DINT (4 bytes) on the PLC; the stage link "
                      "needs REAL (4 bytes)"},
                     kTarget,
                     ProgramVerdict::DoesNotFit,
                     {"REAL (4 bytes)", "DINT (4 bytes)", "does not fit"},
                     11},
        MismatchCase{"a BIT in place of a BOOL: the same id, not the same type",
                     [](SymbolPlc& plc) {
                         plc.declare("GVL_VISU.gbSavePosAsPin1", "BIT", 1, symbols::type::Bit);
                     },
                     {"GVL_VISU.gbSavePosAsPin1 is BIT (1 byte) on the PLC; the stage link needs "
                      "BOOL (1 byte)"},
                     "GVL_VISU.gbSavePosAsPin1",
                     ProgramVerdict::DoesNotFit,
                     {"BOOL (1 byte)", "BIT (1 byte)", "does not fit"},
                     11},
        MismatchCase{
            "a type name with control characters, shown without them",
            [](SymbolPlc& plc) { plc.declare(kTarget, "LREAL\x1b[2J\n", 8, symbols::type::Lreal); },
            {"GVL_VISU.grTargetPosition is LREAL?[2J? (8 bytes) on the PLC; the stage "
             "link needs REAL (4 bytes)"},
            kTarget,
            ProgramVerdict::DoesNotFit,
            {"REAL (4 bytes)", "LREAL?[2J? (8 bytes)", "does not fit"},
            11},
        MismatchCase{"a missing variable with no name close to it",
                     [](SymbolPlc& plc) { plc.rename("GVL_VISU.grPosOpoPin1Y", "MAIN.nCycles"); },
                     {"GVL_VISU.grPosOpoPin1Y is not in the PLC program; no name in it comes "
                      "close"},
                     "GVL_VISU.grPosOpoPin1Y",
                     ProgramVerdict::Missing,
                     {"REAL (4 bytes)", "-", "missing"},
                     13},
        MismatchCase{"a renamed variable, with its new name",
                     [](SymbolPlc& plc) { plc.rename(kTarget, "GVL_VISU.grTargetPos"); },
                     {"GVL_VISU.grTargetPosition is not in the PLC program; closest name: "
                      "GVL_VISU.grTargetPos"},
                     kTarget,
                     ProgramVerdict::Missing,
                     {"REAL (4 bytes)", "-", "missing"},
                     13},
        MismatchCase{"two missing variables: one upload for both",
                     [](SymbolPlc& plc) {
                         // Both missing names are looked up in one upload, so the count is 11 + 2
                         // = 13, not 15. GVL_VISU.gbMoveY_FW is still in the program and one edit
                         // away from the missing gbMoveY_BW, nearer than gbMoveY_Back at three
                         // edits. The sentence must still offer only gbMoveY_Back: a name that the
                         // link uses for another variable is no candidate.
                         plc.rename(kTarget, "GVL_VISU.grTargetPos");
                         plc.rename("GVL_VISU.gbMoveY_BW", "GVL_VISU.gbMoveY_Back");
                     },
                     {"GVL_VISU.gbMoveY_BW is not in the PLC program; closest name: "
                      "GVL_VISU.gbMoveY_Back",
                      "GVL_VISU.grTargetPosition is not in the PLC program; closest name: "
                      "GVL_VISU.grTargetPos"},
                     kTarget,
                     ProgramVerdict::Missing,
                     {"REAL (4 bytes)", "-", "missing"},
                     13},
        MismatchCase{"a symbol table above the bound is not read",
                     [](SymbolPlc& plc) {
                         plc.rename(kTarget, "GVL_VISU.grTargetPos");
                         // One byte over the bound: 1048576 + 1 = 1048577. The check must decide
                         // from the announced size before it asks for the table, hence 12 requests
                         // and no upload.
                         plc.tableBytes = (1U << 20) + 1;
                     },
                     {"GVL_VISU.grTargetPosition is not in the PLC program; its symbol table "
                      "(1048577 bytes) is larger than the 1 MiB the check reads"},
                     kTarget,
                     ProgramVerdict::Missing,
                     {"REAL (4 bytes)", "-", "missing"},
                     12},
        MismatchCase{"a symbol table the PLC refuses",
                     [](SymbolPlc& plc) {
                         plc.rename(kTarget, "GVL_VISU.grTargetPos");
                         // The descriptions were answered, so this refusal costs only the closest
                         // name and the verdict Missing stands. The same 1793 as answer to the
                         // first description ends the whole check after one request.
                         plc.countsRefusal = ads::status::ServiceNotSupported;
                     },
                     {"GVL_VISU.grTargetPosition is not in the PLC program; its symbol table was "
                      "not read: the PLC refused it (ADS 1793, service not supported)"},
                     kTarget,
                     ProgramVerdict::Missing,
                     {"REAL (4 bytes)", "-", "missing"},
                     12},
        MismatchCase{"a symbol table that breaks off: the names before the break are searched",
                     [](SymbolPlc& plc) {
                         plc.rename(kTarget, "GVL_VISU.grTargetPos");
                         // Taken after the rename, so that the table holds the new name. Of its 14
                         // entries 13 stay whole; the last one, MAIN.fbAxisX, still claims its
                         // full length but lacks two bytes of it.
                         ByteVector table = plc.upload();
                         table.resize(table.size() - 2);  // the last entry loses its NULs
                         plc.table = table;
                     },
                     {"GVL_VISU.grTargetPosition is not in the PLC program; closest name: "
                      "GVL_VISU.grTargetPos (its symbol table breaks off after 13 entries)"},
                     kTarget,
                     ProgramVerdict::Missing,
                     {"REAL (4 bytes)", "-", "missing"},
                     13},
        MismatchCase{"a malformed description: the name without its NUL",
                     [](SymbolPlc& plc) {
                         ByteVector entry = encoded(*plc.find("GVL_VISU.grPosPin1Y"));
                         // The entry's texts start after 30 bytes of fixed fields, and
                         // GVL_VISU.grPosPin1Y has 19 characters, so byte 49 is the NUL that ends
                         // the name. The entry's length stays right; only this missing end makes
                         // it malformed.
                         entry[30 + 19] = 'Z';
                         plc.answerOf["GVL_VISU.grPosPin1Y"] = entry;
                     },
                     {"GVL_VISU.grPosPin1Y: the PLC's description of it is not a well-formed "
                      "symbol entry"},
                     "GVL_VISU.grPosPin1Y",
                     ProgramVerdict::NotAnswered,
                     {"REAL (4 bytes)", "?", "not answered"},
                     11},
        MismatchCase{"a description larger than the room asked for",
                     [](SymbolPlc& plc) {
                         // Works on a copy, so the program's own entry keeps its empty comment and
                         // only the raw answer is oversized.
                         symbols::SymbolEntry entry = *plc.find(kTarget);
                         // 65535 is the largest length a 16-bit field can give, so the entry can
                         // still be encoded. With 30 bytes of fixed fields, the name's 26, the
                         // type's 5 and the comment's 65536, NULs included, it has 65597 bytes and
                         // can't fit in the 65535 asked for.
                         entry.comment = plc.keep(std::string(0xFFFF, 'c'));
                         plc.answerOf[kTarget] = encoded(entry);  // cut at the 64 KiB asked for
                     },
                     {"GVL_VISU.grTargetPosition: the PLC's description of it is not a "
                      "well-formed symbol entry"},
                     kTarget,
                     ProgramVerdict::NotAnswered,
                     {"REAL (4 bytes)", "?", "not answered"},
                     11},
        MismatchCase{
            "the description of another symbol",
            [](SymbolPlc& plc) { plc.answerOf[kTarget] = encoded(*plc.find("GVL_VISU.gnMode")); },
            {"GVL_VISU.grTargetPosition: the PLC described another symbol, "
             "GVL_VISU.gnMode"},
            kTarget,
            ProgramVerdict::NotAnswered,
            {"REAL (4 bytes)", "?", "not answered"},
            11},
        MismatchCase{"no symbol information (1793): one sentence, one request",
                     [](SymbolPlc& plc) { plc.describeRefusal = ads::status::ServiceNotSupported; },
                     {"The PLC does not give symbol information (ADS 1793, service not "
                      "supported): the stage link's variables were not checked"},
                     "GVL_VISU.gbMoveY_FW",
                     ProgramVerdict::NotAnswered,
                     {"BOOL (1 byte)", "?", "not answered"},
                     1},
        MismatchCase{"no symbol information (1794)",
                     [](SymbolPlc& plc) { plc.describeRefusal = ads::status::InvalidIndexGroup; },
                     {"The PLC does not give symbol information (ADS 1794, invalid index group): "
                      "the stage link's variables were not checked"},
                     kTarget,
                     ProgramVerdict::NotAnswered,
                     {"REAL (4 bytes)", "?", "not answered"},
                     1},
        MismatchCase{"a link that fails: the rest is not asked",
                     [](SymbolPlc& plc) { plc.describeRefusal = ads::status::Timeout; },
                     {"The link failed during the program check (ADS 1861, timeout elapsed): the "
                      "stage link's variables were not checked"},
                     kTarget,
                     ProgramVerdict::NotAnswered,
                     {"REAL (4 bytes)", "?", "not answered"},
                     1}));

TEST(ProgramCheck, ALinkThatFailsMidwayKeepsWhatWasJudgedAndReadsNoTable) {
    SymbolPlc plc;
    // A missing first row would normally lead to two more requests for the table after the
    // descriptions. The failure that follows must prevent them, as the link could not carry them.
    plc.rename("GVL_VISU.gbMoveY_FW", "GVL_VISU.gbMoveY_Fwd");
    test::ScriptedRouter router;
    router.answer = [&](const Call& call) {
        // GVL_VISU.grPosPin1X is row 6, so six rows are judged before the failure. The status is
        // kept in this row alone, and the sentence about the failure belongs to the report, which
        // leaves rows 6 to 10 without their own.
        if (call.writtenText() == "GVL_VISU.grPosPin1X") return test::Answer{1862, {}};
        return plc.answer(call);
    };
    const ProgramReport report = checkProgram(router, kRuntime);
    EXPECT_EQ(router.calls.size(), 7U);  // rows 0 to 6; no upload after the failure
    EXPECT_EQ(report.rows[0].verdict, ProgramVerdict::Missing);
    EXPECT_EQ(report.rows[5].verdict, ProgramVerdict::Fits);
    EXPECT_EQ(report.rows[6].status, 1862);
    for (std::size_t i = 6; i < report.rows.size(); ++i) {
        EXPECT_EQ(report.rows[i].verdict, ProgramVerdict::NotAnswered);
        EXPECT_THAT(report.rows[i].sentence, IsEmpty());
    }
    // The missing row 0 makes this true; rows that were never answered would not.
    EXPECT_TRUE(report.anyMismatch());
    EXPECT_THAT(report.sentences(),
                ElementsAre("GVL_VISU.gbMoveY_FW is not in the PLC program; its symbol table was "
                            "not read, as the check ended",
                            "The link failed during the program check (ADS 1862, socket error): "
                            "the variables from GVL_VISU.grPosPin1X on were not checked"));
}

// A cancel set while the check runs ends it before its next request: what was judged stays, the
// rest is not asked, and the sentence says how far it got. A missing name's table is not read.
TEST(ProgramCheck, ACancelEndsItBeforeTheNextRequestAndSaysHowFarItGot) {
    SymbolPlc plc;
    plc.rename("GVL_VISU.gbMoveY_FW", "GVL_VISU.gbMoveY_Fwd");
    std::atomic<bool> cancel{false};
    test::ScriptedRouter router;
    router.answer = [&](const Call& call) {
        // The router records a call before it asks for the answer, so the size is already 3 while
        // the third request is being answered.
        if (router.calls.size() == 3) cancel = true;  // during the third request
        return plc.answer(call);
    };
    // The check reads the flag through this pointer while it runs, so the flag must outlive the
    // call.
    const ProgramReport report = checkProgram(router, kRuntime, {.cancel = &cancel});
    EXPECT_EQ(router.calls.size(), 3U);
    EXPECT_EQ(report.ended, CheckEnd::Cancelled);
    EXPECT_EQ(report.rows[0].verdict, ProgramVerdict::Missing);
    // The third answer came although the flag was already set, and it is still judged. The flag
    // takes effect before the fourth request, so row 3, GVL_VISU.gbMoveX_FW, is the first one
    // named as unchecked.
    EXPECT_EQ(report.rows[2].verdict, ProgramVerdict::Fits);
    for (std::size_t i = 3; i < report.rows.size(); ++i)
        EXPECT_EQ(report.rows[i].verdict, ProgramVerdict::NotAnswered) << i;
    EXPECT_THAT(report.sentences(),
                ElementsAre("GVL_VISU.gbMoveY_FW is not in the PLC program; its symbol table was "
                            "not read, as the check ended",
                            "The program check was cancelled: the variables from "
                            "GVL_VISU.gbMoveX_FW on were not checked"));
}

// A PLC that answers each request slowly: the check ends at its deadline, not after eleven slow
// answers; so does the table's reading when the deadline comes during it.
TEST(ProgramCheck, EndsAtItsDeadlineAndSaysWhere) {
    using namespace std::chrono_literals;
    SymbolPlc plc;
    plc.rename("GVL_VISU.gbMoveY_FW", "GVL_VISU.gbMoveY_Fwd");
    // With 40 ms per answer, five answers use up the 200 ms, while all eleven would take 440 ms.
    // The bound of 10 leaves room for timing but still proves that the descriptions were not
    // finished. In the second case 12 requests are the descriptions and the counts, without the
    // upload.
    const struct {
        std::chrono::milliseconds perAnswer;
        std::size_t maxRequests;
        std::string stopped;
        std::string missing;
    } cases[] = {
        {40ms, 10, "The program check ended at its deadline of 200 ms: the variables from ",
         "GVL_VISU.gbMoveY_FW is not in the PLC program; its symbol table was not read, as "
         "the check ended"},
        // Eleven fast answers, then the table's counts arrive after the deadline.
        {0ms, 12,
         "The program check ended at its deadline of 200 ms while it read the PLC's "
         "symbol table",
         "GVL_VISU.gbMoveY_FW is not in the PLC program; its symbol table was not read, as "
         "the check reached its deadline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stopped);
        test::ScriptedRouter router;
        router.answer = [&](const Call& call) {
            const bool counts = call.indexGroup == ads::ADSIGRP_SYM_UPLOADINFO2;
            // In the case without a delay only the counts are slow: 250 ms passes the deadline of
            // 200 ms by itself, so the check must notice it between the counts and the upload.
            std::this_thread::sleep_for(counts && c.perAnswer == 0ms ? 250ms : c.perAnswer);
            return plc.answer(call);
        };
        const auto start = std::chrono::steady_clock::now();
        const ProgramReport report = checkProgram(router, kRuntime, {.deadline = 200ms});
        EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
        EXPECT_LE(router.calls.size(), c.maxRequests);
        EXPECT_EQ(report.ended, CheckEnd::Deadline);
        // Only the beginning is compared, because the variable at which the 40 ms case stops
        // depends on how long the sleeps really take.
        EXPECT_THAT(report.stopped, ::testing::StartsWith(c.stopped));
        // The two texts differ by design: in the first case the table was never asked for, in the
        // second the deadline came while it was being read.
        EXPECT_EQ(report.rows[0].sentence, c.missing);
        EXPECT_FALSE(report.allFit());
    }
}

TEST(ProgramCheck, AnAnswerTheClientRejectsIsThatVariableAlone) {
    SymbolPlc plc;
    test::ScriptedRouter router;
    router.answer = [&](const Call& call) {
        // 1876 concerns one answer, not the connection, so it is told as this variable's own
        // sentence. 1861 and 1862 instead end the check with a sentence for the whole report.
        if (call.writtenText() == kTarget) return test::Answer{ads::status::InvalidResponse, {}};
        return plc.answer(call);
    };
    const ProgramReport report = checkProgram(router, kRuntime);
    // No table is fetched either: the name is not known to be missing, so there is nothing to
    // search for. For the same reason the report counts no mismatch.
    EXPECT_EQ(router.calls.size(), test::kVariables);
    EXPECT_FALSE(report.anyMismatch());
    EXPECT_THAT(report.sentences(),
                ElementsAre("GVL_VISU.grTargetPosition: no description of it: its answer could "
                            "not be used (ADS 1876, invalid response received)"));
}

TEST(ProgramCheck, TheTableLinesUpItsColumns) {
    SymbolPlc plc;
    // "LREAL (8 bytes)" is one character longer than "REAL (4 bytes)", so this row sets the width
    // of the found column and the other rows must be padded to it.
    plc.declare(kTarget, "LREAL", 8, symbols::type::Lreal);
    const std::string table = runCheck(plc).report.table();
    std::istringstream lines(table);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    ASSERT_EQ(all.size(), test::kVariables + 1);
    EXPECT_EQ(all[0].rfind("variable ", 0), 0U);
    // The header tells where each column starts. Each line must have text at those places, which
    // holds only if every cell before them is padded to its column's width.
    const std::size_t expectedAt = all[0].find("expected");
    const std::size_t foundAt = all[0].find("found");
    const std::size_t verdictAt = all[0].find("verdict");
    for (const std::string& line : all) {
        EXPECT_EQ(line[expectedAt - 1], ' ') << line;
        EXPECT_NE(line[expectedAt], ' ') << line;
        EXPECT_NE(line[foundAt], ' ') << line;
        EXPECT_NE(line[verdictAt], ' ') << line;
    }
    // The last row is the altered variable. Comparing the rest of the line also shows that no
    // spaces trail after the verdict.
    EXPECT_EQ(all.back().substr(verdictAt), "does not fit");
}

TEST(CheckVariable, ChecksOneRowAndNamesTheClosestForAMissingOne) {
    SymbolPlc plc;
    plc.declare("GVL_VISU.grPosPin1Y", "LREAL", 8, symbols::type::Lreal);
    plc.rename(kTarget, "GVL_VISU.grTargetPos");
    test::ScriptedRouter router;
    router.answer = [&](const Call& call) { return plc.answer(call); };

    const VariableCheck y = checkVariable(router, kRuntime, detail::row::PositionY);
    EXPECT_EQ(y.verdict, ProgramVerdict::DoesNotFit);
    EXPECT_EQ(y.sentence,
              "GVL_VISU.grPosPin1Y is LREAL (8 bytes) on the PLC; the stage link needs REAL (4 "
              "bytes)");
    // A type that does not fit is known from the description alone, so a single request is enough.
    EXPECT_EQ(router.calls.size(), 1U);

    const VariableCheck target = checkVariable(router, kRuntime, detail::row::Target);
    EXPECT_EQ(target.verdict, ProgramVerdict::Missing);
    EXPECT_THAT(target.closestNames, ElementsAre("GVL_VISU.grTargetPos"));
    // The router keeps counting over both checks: 1 for the first, then 3 for the missing name.
    EXPECT_EQ(router.calls.size(), 4U);  // one description, the counts, the table
    expectReadOnlyRequestsToTheRuntime(router.calls);

    // The first index past the end is refused before anything is sent, which the unchanged count
    // of 4 shows.
    EXPECT_THROW(checkVariable(router, kRuntime, detail::kPlcVariables.size()), std::out_of_range);
    EXPECT_EQ(router.calls.size(), 4U);
}

// A client that tells how many bytes a reply carried, as TcpRouterClient does: every description
// is `entry`, sent as it stands.
class ReplyLengthClient final : public ads::RouterClient {
  public:
    explicit ReplyLengthClient(ByteVector entry) : entry_(std::move(entry)) {}

    // Copies as much of the entry as the caller's buffer takes, fills the rest with zeros and
    // reports the copied count. The buffer must hold readLength bytes. After a short reply the
    // zeros look like ended texts, so the reported count is the only sign of where the reply
    // stopped.
    std::int32_t AdsSyncReadWriteReqWithin(const ads::CallLimit&, const ads::AmsAddr*,
                                           std::uint32_t, std::uint32_t, std::uint32_t readLength,
                                           void* readData, std::uint32_t, const void*,
                                           std::uint32_t* bytesRead) override {
        const std::size_t sent = std::min<std::size_t>(readLength, entry_.size());
        std::memcpy(readData, entry_.data(), sent);
        std::memset(static_cast<std::uint8_t*>(readData) + sent, 0, readLength - sent);
        // The count is optional for the caller, so a null pointer is skipped.
        if (bytesRead != nullptr) *bytesRead = static_cast<std::uint32_t>(sent);
        return 0;
    }
    std::int32_t AdsPortOpen() override { return 0; }
    std::int32_t AdsPortClose() override { return 0; }
    std::int32_t AdsGetLocalAddress(ads::AmsAddr*) override { return 1793; }
    // This and the other plain requests refuse with 1793, so a check that did not use the call
    // with a limit would get no description and the fitting case would fail.
    std::int32_t AdsSyncReadReq(const ads::AmsAddr*, std::uint32_t, std::uint32_t, std::uint32_t,
                                void*) override {
        return 1793;
    }
    std::int32_t AdsSyncWriteReq(const ads::AmsAddr*, std::uint32_t, std::uint32_t, std::uint32_t,
                                 const void*) override {
        return 1793;
    }
    std::int32_t AdsSyncReadWriteReq(const ads::AmsAddr*, std::uint32_t, std::uint32_t,
                                     std::uint32_t, void*, std::uint32_t, const void*) override {
        return 1793;
    }

  private:
    ByteVector entry_;
};

// An entry whose length field reaches past the reply's bytes, its texts whole within them: taken
// as no entry, not as a REAL that fits because zeros follow it in the buffer. The same entry,
// whole, fits.
TEST(CheckVariable, AnEntryLongerThanTheReplyIsNotWellFormed) {
    const symbols::SymbolEntry target{0x4040, 0, 4, symbols::type::Real, 0, kTarget, "REAL", ""};
    const ByteVector whole = encoded(target);
    ByteVector cut = whole;
    // The entry has 62 bytes: 30 fixed, 26 for the name, 5 for the type and 1 for the empty
    // comment. It now claims 78, while the client still sends 62.
    const auto claimed = static_cast<std::uint32_t>(whole.size() + 16);
    // The length field is the entry's first four bytes, so only the claim changes and all its
    // texts stay intact.
    std::memcpy(cut.data(), &claimed, sizeof claimed);

    // The control: the same client and the same texts with a true length fit, so the other result
    // can come only from the length field.
    ReplyLengthClient fitting(whole);
    EXPECT_EQ(checkVariable(fitting, kRuntime, detail::row::Target).verdict, ProgramVerdict::Fits);
    ReplyLengthClient longer(cut);
    const VariableCheck row = checkVariable(longer, kRuntime, detail::row::Target);
    EXPECT_EQ(row.verdict, ProgramVerdict::NotAnswered);
    EXPECT_EQ(row.sentence,
              "GVL_VISU.grTargetPosition: the PLC's description of it is not a well-formed symbol "
              "entry");
}

TEST(CheckVariable, APlcWithoutSymbolInformationSaysSoInTheRow) {
    SymbolPlc plc;
    plc.describeRefusal = ads::status::ServiceNotSupported;
    test::ScriptedRouter router;
    router.answer = [&](const Call& call) { return plc.answer(call); };
    const VariableCheck row = checkVariable(router, kRuntime, detail::row::Target);
    EXPECT_EQ(row.verdict, ProgramVerdict::NotAnswered);
    // The row keeps the raw status beside its sentence, so a caller can act on the code without
    // reading the text.
    EXPECT_EQ(row.status, ads::status::ServiceNotSupported);
    EXPECT_EQ(row.sentence,
              "The PLC does not give symbol information (ADS 1793, service not supported): "
              "GVL_VISU.grTargetPosition was not checked");
}

// The link read a value of another length than its variable's: the sentence says what the check
// found of the declaration beside it, and a sentence the check had already stays.
TEST(CheckVariable, AValueOfAnotherLengthIsToldBesideWhatTheCheckFound) {
    SymbolPlc plc;
    plc.declare("GVL_VISU.grPosPin1Y", "LREAL", 8, symbols::type::Lreal);
    test::ScriptedRouter router;
    router.answer = [&](const Call& call) { return plc.answer(call); };
    VariableCheck fits = checkVariable(router, kRuntime, detail::row::Up);
    // Changes the row in place. This row fits and has no sentence yet, so it gets one that sets
    // the right declaration against the wrong length of the value.
    tellValueOfAnotherLength(fits, ads::status::InvalidSize);
    EXPECT_EQ(fits.sentence,
              "GVL_VISU.gbMoveY_FW is BOOL (1 byte) on the PLC, yet its value came with another "
              "length than BOOL (1 byte) (ErrorID 1797)");

    VariableCheck unfit = checkVariable(router, kRuntime, detail::row::PositionY);
    // Copied before the call, as the call could overwrite the row's sentence. The type found
    // earlier already explains the wrong length, so it must not be replaced.
    const std::string found = unfit.sentence;
    tellValueOfAnotherLength(unfit, ads::status::InvalidResponse);
    EXPECT_EQ(unfit.sentence, found);

    // Stands for a row that no check has filled in: only the name and what is expected are known.
    // The sentence therefore says nothing of what the PLC declares.
    VariableCheck unanswered = VariableCheck{};
    unanswered.name = kTarget;
    unanswered.expectedType = "REAL";
    unanswered.expectedSize = 4;
    tellValueOfAnotherLength(unanswered, ads::status::InvalidResponse);
    EXPECT_EQ(unanswered.sentence,
              "GVL_VISU.grTargetPosition: its value came with another length than REAL (4 bytes) "
              "(ErrorID 1876)");
}

TEST(EditDistance, CountsSingleCharacterEditsIgnoringCase) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t distance;
    };
    for (const Case& c : {Case{"", "", 0}, Case{"abc", "", 3}, Case{"kitten", "sitting", 3},
                          Case{"GVL_VISU.grTargetPosition", "gvl_visu.GRTARGETPOSITION", 0},
                          Case{"GVL_VISU.grTargetPosition", "GVL_VISU.grTargetPos", 5},
                          Case{"GVL_VISU.grPosPin1X", "GVL_VISU.grPosPin1Y", 1}}) {
        // A bound of 100 lies above each distance here, so the exact value is expected. The
        // swapped call below shows that the order of the texts makes no difference.
        EXPECT_EQ(detail::editDistanceIgnoringCase(c.a, c.b, 100), c.distance) << c.a << "/" << c.b;
        EXPECT_EQ(detail::editDistanceIgnoringCase(c.b, c.a, 100), c.distance) << c.b << "/" << c.a;
        // Distance 0 is left out because 0 - 1 would wrap round to the largest size_t.
        if (c.distance > 0) {
            // With a bound one too small the result must still lie above it, so a caller can tell
            // that it was passed: kitten and sitting with a bound of 2 give 3.
            EXPECT_EQ(detail::editDistanceIgnoringCase(c.a, c.b, c.distance - 1), c.distance);
        }
    }
}

TEST(ClosestNames, KeepsTheThreeClosestInOrderAndDropsFarOnes) {
    // Far longer than any candidate could be, it must be dropped like other distant names and not
    // disturb the three that are kept.
    const std::string huge(5000, 'x');
    detail::ClosestNames closest("GVL_VISU.grTargetPosition");
    for (std::string_view name :
         {std::string_view("MAIN.fbAxisX"), std::string_view("GVL_VISU.grTargetPos"),
          std::string_view("gvl_visu.grTargetPositio"), std::string_view("GVL_VISU.gnMode"),
          std::string_view("GVL_VISU.grTargetPosit"),
          std::string_view("GVL_VISU.grTargetPositionY"), std::string_view(huge)}) {
        // The distances are 1 for grTargetPositio and grTargetPositionY, 3 for grTargetPosit and 5
        // for grTargetPos. The last is close enough to be held at first, but the three nearer
        // names push it out. The two at distance 1 come out in the order they were considered.
        closest.consider(name);
    }
    EXPECT_THAT(closest.names(),
                ElementsAre("gvl_visu.grTargetPositio", "GVL_VISU.grTargetPositionY",
                            "GVL_VISU.grTargetPosit"));

    // Free places are not filled with whatever is nearest: names too far away give an empty list,
    // which the check words as no name coming close.
    detail::ClosestNames none("GVL_VISU.grTargetPosition");
    for (const char* name : {"MAIN.fbAxisX", "GVL_VISU.gnMode", "GVL_IO.bEmergencyStop"}) {
        none.consider(name);
    }
    EXPECT_THAT(none.names(), IsEmpty());

    // A table that lists a name twice, once in another case: the PLC's one name, named once.
    detail::ClosestNames twice("GVL_VISU.grTargetPosition");
    // Three of the four are one name at distance 5, and its first spelling is kept. Were repeats
    // not dropped, they would take up places meant for other names. grTargetPosit comes last but
    // goes to the front with distance 3.
    for (const char* name : {"GVL_VISU.grTargetPos", "GVL_VISU.grTargetPos", "gvl_visu.grtargetpos",
                             "GVL_VISU.grTargetPosit"})
        twice.consider(name);
    EXPECT_THAT(twice.names(), ElementsAre("GVL_VISU.grTargetPosit", "GVL_VISU.grTargetPos"));
}

}  // namespace
}  // namespace tarsen
