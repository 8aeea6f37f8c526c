#include "link/ProgramCheck.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>

#include "ads/AsciiCase.h"
#include "ads/Status.h"
#include "link/detail/ClosestNames.h"
#include "link/detail/PlcVariables.h"
#include "wire/SymbolEntry.h"

namespace tarsen {

namespace {

namespace symbols = ads::symbols;
using ads::equalIgnoringAsciiCase;
using detail::kPlcVariables;
using detail::PlcVariable;

// Room for one symbol entry: the most a PLC sends for symbol information by name.
constexpr std::uint32_t kDescriptionRoom = 0xFFFF;
// The largest symbol table the check reads; a large program's table is megabytes.
constexpr std::uint32_t kMaxSymbolTable = 1U << 20;
// The longest text of the PLC's that a sentence shows.
constexpr std::size_t kMaxShownText = 64;

// A text from the PLC as a sentence may show it: printable ASCII (anything else as '?', so that
// no byte of the PLC's reaches a terminal or a page as a control), at most kMaxShownText long.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, kMaxShownText)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    if (text.size() > kMaxShownText) out += "...";
    return out;
}

// The name of a data type id, for an entry that gives no type name.
std::string dataTypeName(std::uint32_t id) {
    switch (id) {
        case symbols::type::Int:
            return "INT";
        case symbols::type::Dint:
            return "DINT";
        case symbols::type::Real:
            return "REAL";
        case symbols::type::Lreal:
            return "LREAL";
        case symbols::type::Bit:
            return "BOOL";
        default:
            return "data type " + std::to_string(id);
    }
}

std::string sized(std::string_view type, std::uint32_t size) {
    return std::string(type) + " (" + std::to_string(size) + (size == 1 ? " byte)" : " bytes)");
}

// "ADS 1793, service not supported".
std::string codeText(std::int32_t status) {
    const std::string_view meaning = ads::describeStatus(status);
    return "ADS " + std::to_string(status) + (meaning.empty() ? "" : ", " + std::string(meaning));
}

// Why a request got no answer to judge, keeping the PLC's refusal apart from our link's failure.
std::string failureText(std::int32_t status) {
    if (ads::isLinkFailure(status)) return "the link failed (" + codeText(status) + ")";
    switch (ads::originOf(status)) {
        case ads::StatusOrigin::Device:
            return "the PLC refused it (" + codeText(status) + ")";
        case ads::StatusOrigin::Router:
            return "the router did not deliver it (" + codeText(status) + ")";
        default:
            return "its answer could not be used (" + codeText(status) + ")";
    }
}

// Whether a failed description request ends the check: the PLC refuses the service, the router
// cannot deliver to the runtime, or the link failed. The next request would fare the same.
bool endsTheCheck(std::int32_t status) noexcept {
    const ads::StatusOrigin origin = ads::originOf(status);
    if (status == ads::status::SymbolNotFound) return false;
    return origin == ads::StatusOrigin::Device || origin == ads::StatusOrigin::Router ||
           ads::isLinkFailure(status);
}

std::string stopText(std::int32_t status) {
    if (ads::isLinkFailure(status)) {
        return "The link failed during the program check (" + codeText(status) + ")";
    }
    if (ads::originOf(status) == ads::StatusOrigin::Router) {
        return "The router did not deliver the program check's request (" + codeText(status) + ")";
    }
    return "The PLC does not give symbol information (" + codeText(status) + ")";
}

// One check's requests, all within its limits: its deadline and its cancel.
class CheckRun {
  public:
    CheckRun(ads::RouterClient& router, const ads::AmsAddr& runtime, const CheckLimits& limits)
        : router_(router),
          runtime_(runtime),
          limits_(limits),
          call_{std::chrono::steady_clock::now() + limits.deadline, limits.cancel} {}

    std::int32_t read(std::uint32_t group, std::span<std::uint8_t> into) {
        return router_.AdsSyncReadReqWithin(call_, &runtime_, group, 0,
                                            static_cast<std::uint32_t>(into.size()), into.data());
    }
    // `got`: the bytes the reply carried (all of `into` when the client cannot tell).
    std::int32_t readWrite(std::uint32_t group, std::span<std::uint8_t> into,
                           std::string_view written, std::uint32_t& got) {
        return router_.AdsSyncReadWriteReqWithin(
            call_, &runtime_, group, 0, static_cast<std::uint32_t>(into.size()), into.data(),
            static_cast<std::uint32_t>(written.size()), written.data(), &got);
    }

    // Whether the deadline or the cancel ends the check now, and which.
    std::optional<CheckEnd> endedByLimits() const noexcept {
        if (call_.cancelled()) return CheckEnd::Cancelled;
        if (call_.over()) return CheckEnd::Deadline;
        return std::nullopt;
    }
    // The start of the sentence of a check that its limits ended.
    std::string limitText(CheckEnd end) const {
        if (end == CheckEnd::Cancelled) return "The program check was cancelled";
        const auto ms = limits_.deadline.count();
        return "The program check ended at its deadline of " +
               (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
    }

  private:
    ads::RouterClient& router_;
    const ads::AmsAddr& runtime_;
    const CheckLimits limits_;
    const ads::CallLimit call_;
};

VariableCheck expectedRow(const PlcVariable& variable) {
    VariableCheck row;
    row.name = std::string(variable.name);
    row.expectedType = std::string(variable.typeName());
    row.expectedSize = variable.width();
    return row;
}

bool fitsTheLink(const PlcVariable& variable, const symbols::SymbolEntry& entry) noexcept {
    if (entry.size != variable.width()) return false;
    if (variable.type == detail::PlcType::Real) return entry.dataType == symbols::type::Real;
    // Data type 33 is a BIT as well as a BOOL; only a BOOL takes the byte the link writes.
    return entry.dataType == symbols::type::Bit && equalIgnoringAsciiCase(entry.typeName, "BOOL");
}

bool holdsNul(std::string_view text) noexcept {
    return text.find('\0') != std::string_view::npos;
}

// Judges the PLC's description of `variable`: the symbol entry that `answer`, the bytes of the
// reply, hold. An entry whose length field reaches past them is no entry. A client that cannot
// tell the reply's length gives the whole room, zeros beyond the reply: an entry whose length
// reaches past what the PLC sent then finds NULs there, and a name or type name with a NUL inside
// is such a cut entry.
void judge(VariableCheck& row, const PlcVariable& variable, symbols::Bytes answer) {
    const auto decoded = symbols::decodeSymbolEntry(answer);
    if (!decoded || holdsNul(decoded->entry.name) || holdsNul(decoded->entry.typeName)) {
        row.sentence = row.name + ": the PLC's description of it is not a well-formed symbol entry";
        return;
    }
    const symbols::SymbolEntry& entry = decoded->entry;
    if (!equalIgnoringAsciiCase(entry.name, variable.name)) {
        row.sentence = row.name + ": the PLC described another symbol, " + printable(entry.name);
        return;
    }
    row.foundType =
        entry.typeName.empty() ? dataTypeName(entry.dataType) : printable(entry.typeName);
    row.foundSize = entry.size;
    row.foundDataType = entry.dataType;
    if (fitsTheLink(variable, entry)) {
        row.verdict = ProgramVerdict::Fits;
        return;
    }
    row.verdict = ProgramVerdict::DoesNotFit;
    row.sentence = row.name + " is " + sized(row.foundType, row.foundSize) +
                   " on the PLC; the stage link needs " + sized(row.expectedType, row.expectedSize);
}

// One variable: its description asked and judged. Returns the request's status.
std::int32_t describe(CheckRun& run, const PlcVariable& variable, std::span<std::uint8_t> room,
                      VariableCheck& row) {
    std::fill(room.begin(), room.end(), std::uint8_t{0});
    std::uint32_t got = 0;
    const std::int32_t status =
        run.readWrite(ads::ADSIGRP_SYM_INFOBYNAMEEX, room, variable.name, got);
    row.status = status;
    if (status == ads::status::NoError) {
        judge(row, variable, room.first(std::min<std::size_t>(got, room.size())));
    } else if (status == ads::status::SymbolNotFound) {
        row.verdict = ProgramVerdict::Missing;
    } else if (!endsTheCheck(status)) {
        row.sentence = row.name + ": no description of it: " + failureText(status);
    }
    return status;
}

// The PLC's symbol table, or why it was not read.
struct SymbolTable {
    std::vector<std::uint8_t> bytes;
    std::string unread;           // empty when read
    std::optional<CheckEnd> cut;  // the check's limits ended its reading
};

// Why the table was not read, when a request of it failed.
void tableUnread(SymbolTable& table, const CheckRun& run, std::int32_t status) {
    table.cut = run.endedByLimits();
    if (table.cut) {
        table.unread =
            std::string("its symbol table was not read, as the check ") +
            (*table.cut == CheckEnd::Cancelled ? "was cancelled" : "reached its deadline");
        return;
    }
    table.unread = "its symbol table was not read: " + failureText(status);
}

SymbolTable readSymbolTable(CheckRun& run) {
    SymbolTable table;
    std::array<std::uint8_t, symbols::kUploadInfoSize> counts{};
    std::int32_t status = run.read(ads::ADSIGRP_SYM_UPLOADINFO2, counts);
    const auto info = symbols::decodeUploadInfo(counts);
    if (status != ads::status::NoError || !info) {
        tableUnread(table, run, status);
        return table;
    }
    if (info->symbolBytes > kMaxSymbolTable) {
        table.unread = "its symbol table (" + std::to_string(info->symbolBytes) +
                       " bytes) is larger than the 1 MiB the check reads";
        return table;
    }
    if (info->symbolBytes == 0) return table;
    table.bytes.resize(info->symbolBytes);
    status = run.read(ads::ADSIGRP_SYM_UPLOAD, table.bytes);
    if (status != ads::status::NoError) {
        table.bytes.clear();
        tableUnread(table, run, status);
    }
    return table;
}

bool isLinkVariable(std::string_view name) noexcept {
    return std::any_of(kPlcVariables.begin(), kPlcVariables.end(),
                       [&](const PlcVariable& v) { return equalIgnoringAsciiCase(v.name, name); });
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// The sentence of a missing variable: the names of the table that come closest to it. The
// link's own variables are left out: none of them is another's new name.
void nameClosest(VariableCheck& row, const SymbolTable& table) {
    std::string sentence = row.name + " is not in the PLC program; ";
    if (!table.unread.empty()) {
        row.sentence = sentence + table.unread;
        return;
    }
    detail::ClosestNames closest(row.name);
    std::size_t entries = 0;
    const bool whole = symbols::forEachSymbolEntry(table.bytes, [&](const symbols::SymbolEntry& e) {
        ++entries;
        if (!holdsNul(e.name) && !isLinkVariable(e.name)) closest.consider(e.name);
        return true;
    });
    for (const std::string& name : closest.names()) row.closestNames.push_back(printable(name));
    if (row.closestNames.empty()) {
        sentence += "no name in it comes close";
    } else {
        sentence += (row.closestNames.size() == 1 ? "closest name: " : "closest names: ") +
                    joined(row.closestNames);
    }
    if (!whole) {
        sentence += " (its symbol table breaks off after " + std::to_string(entries) + " entries)";
    }
    row.sentence = std::move(sentence);
}

// A check that ended early reads no table either: its requests would fare as the one that ended
// it (on a silent line, two more time-outs).
// Returns what ended the table's reading when the check's limits did.
std::optional<CheckEnd> nameClosestForMissing(CheckRun& run, std::vector<VariableCheck>& rows,
                                              bool ended) {
    const bool anyMissing = std::any_of(rows.begin(), rows.end(), [](const VariableCheck& r) {
        return r.verdict == ProgramVerdict::Missing;
    });
    if (!anyMissing) return std::nullopt;
    SymbolTable table;
    if (ended) {
        table.unread = "its symbol table was not read, as the check ended";
    } else {
        table = readSymbolTable(run);
    }
    for (VariableCheck& row : rows) {
        if (row.verdict == ProgramVerdict::Missing) nameClosest(row, table);
    }
    return table.cut;
}

std::string padded(std::string text, std::size_t width) {
    text.resize(std::max(width, text.size()), ' ');
    return text;
}

std::string foundText(const VariableCheck& row) {
    switch (row.verdict) {
        case ProgramVerdict::Fits:
        case ProgramVerdict::DoesNotFit:
            return sized(row.foundType, row.foundSize);
        case ProgramVerdict::Missing:
            return "-";
        default:
            return "?";
    }
}

}  // namespace

void tellValueOfAnotherLength(VariableCheck& check, std::int32_t status) {
    if (!check.sentence.empty()) return;
    const std::string declared =
        check.verdict == ProgramVerdict::Fits
            ? " is " + sized(check.foundType, check.foundSize) + " on the PLC, yet"
            : ":";
    check.sentence = check.name + declared + " its value came with another length than " +
                     sized(check.expectedType, check.expectedSize) + " (ErrorID " +
                     std::to_string(status) + ")";
}

const char* verdictText(ProgramVerdict verdict) noexcept {
    switch (verdict) {
        case ProgramVerdict::Fits:
            return "fits";
        case ProgramVerdict::DoesNotFit:
            return "does not fit";
        case ProgramVerdict::Missing:
            return "missing";
        default:
            return "not answered";
    }
}

bool ProgramReport::allFit() const noexcept {
    return !rows.empty() && std::all_of(rows.begin(), rows.end(), [](const VariableCheck& row) {
        return row.verdict == ProgramVerdict::Fits;
    });
}

bool ProgramReport::anyMismatch() const noexcept {
    return std::any_of(rows.begin(), rows.end(), [](const VariableCheck& row) {
        return row.verdict == ProgramVerdict::DoesNotFit || row.verdict == ProgramVerdict::Missing;
    });
}

std::vector<std::string> ProgramReport::sentences() const {
    std::vector<std::string> out;
    for (const VariableCheck& row : rows) {
        if (!row.sentence.empty()) out.push_back(row.sentence);
    }
    if (!stopped.empty()) out.push_back(stopped);
    return out;
}

std::string ProgramReport::table() const {
    std::array<std::size_t, 3> width{std::string_view("variable").size(),
                                     std::string_view("expected").size(),
                                     std::string_view("found").size()};
    for (const VariableCheck& row : rows) {
        width[0] = std::max(width[0], row.name.size());
        width[1] = std::max(width[1], sized(row.expectedType, row.expectedSize).size());
        width[2] = std::max(width[2], foundText(row).size());
    }
    const auto line = [&](std::string a, std::string b, std::string c, std::string_view d) {
        return padded(std::move(a), width[0] + 2) + padded(std::move(b), width[1] + 2) +
               padded(std::move(c), width[2] + 2) + std::string(d) + "\n";
    };
    std::string out = line("variable", "expected", "found", "verdict");
    for (const VariableCheck& row : rows) {
        out += line(row.name, sized(row.expectedType, row.expectedSize), foundText(row),
                    verdictText(row.verdict));
    }
    return out;
}

namespace {

// What is left unchecked from row `i` on, for the sentence of a check that ended there.
std::string notChecked(const ProgramReport& report, std::size_t i) {
    return i == 0 ? ": the stage link's variables were not checked"
                  : ": the variables from " + report.rows[i].name + " on were not checked";
}

// Ends the check at row `i` when its limits or the request's `status` end it. True then.
bool endsAt(ProgramReport& report, const CheckRun& run, std::size_t i, std::int32_t status) {
    if (const auto end = run.endedByLimits(); end && status != ads::status::NoError) {
        report.ended = *end;
        report.stopped = run.limitText(*end) + notChecked(report, i);
        return true;
    }
    if (!endsTheCheck(status)) return false;
    report.ended = CheckEnd::Stopped;
    report.stopped = stopText(status) + notChecked(report, i);
    return true;
}

}  // namespace

ProgramReport checkProgram(ads::RouterClient& router, const ads::AmsAddr& runtime,
                           const CheckLimits& limits) {
    CheckRun run(router, runtime, limits);
    ProgramReport report;
    std::vector<std::uint8_t> room(kDescriptionRoom);
    for (const PlcVariable& variable : kPlcVariables) report.rows.push_back(expectedRow(variable));
    for (std::size_t i = 0; i < kPlcVariables.size(); ++i) {
        // A limit that is over before the request ends the check as a failed request would.
        const std::int32_t status = run.endedByLimits()
                                        ? ads::status::Timeout
                                        : describe(run, kPlcVariables[i], room, report.rows[i]);
        if (endsAt(report, run, i, status)) break;
    }
    const auto tableCut = nameClosestForMissing(run, report.rows, !report.stopped.empty());
    if (tableCut && report.stopped.empty()) {  // every variable was asked, the table was not read
        report.ended = *tableCut;
        report.stopped = run.limitText(*tableCut) + " while it read the PLC's symbol table";
    }
    return report;
}

VariableCheck checkVariable(ads::RouterClient& router, const ads::AmsAddr& runtime, std::size_t row,
                            const CheckLimits& limits) {
    if (row >= kPlcVariables.size()) {
        throw std::out_of_range("the stage link has no variable at row " + std::to_string(row));
    }
    CheckRun run(router, runtime, limits);
    std::vector<VariableCheck> rows{expectedRow(kPlcVariables[row])};
    std::vector<std::uint8_t> room(kDescriptionRoom);
    const std::int32_t status = describe(run, kPlcVariables[row], room, rows[0]);
    if (const auto end = run.endedByLimits(); end && status != ads::status::NoError) {
        rows[0].sentence = run.limitText(*end) + ": " + rows[0].name + " was not checked";
    } else if (endsTheCheck(status)) {
        rows[0].sentence = stopText(status) + ": " + rows[0].name + " was not checked";
    }
    nameClosestForMissing(run, rows, false);
    return std::move(rows[0]);
}

}  // namespace tarsen
