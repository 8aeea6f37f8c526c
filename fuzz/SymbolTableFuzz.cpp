// Fuzz target: the PLC program's description of its symbols, as the codec decodes it and as the
// program check judges it.
//
// Input: byte 0 picks what the rest is:
//   0  one symbol entry: a decoded entry lies inside the bytes, its texts inside its length, each
//      followed by its NUL; one that takes no more than its texts encodes back to the same bytes.
//   1  a symbol upload: the entries visited lie back to back from the start; a walk that ends
//      whole has taken every byte.
//   2  upload counts: decoded exactly for 24 and 8 bytes; 24 encode back to the same bytes.
//   3  a PLC program: bytes 1-4 the table size its counts give (little-endian; with the top bit
//      clear, the table's own size; else its low 21 bits), byte 5 a failure
//      (0 none; else status table[b % 7] for the variable at (b / 7) % 11), the rest its symbol
//      table. Symbol information by name answers with the table from the entry of that name on
//      (1808 when there is none), the upload with the table. The report has a row per variable
//      of the link, at most 13 requests went out, all read-only, and every sentence is printable
//      ASCII with nothing of the PLC's longer than the check shows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ads/RouterClient.h"
#include "fuzz/Check.h"
#include "link/ProgramCheck.h"
#include "wire/SymbolEntry.h"

namespace {

using namespace tarsen;
namespace symbols = tarsen::ads::symbols;

std::uint32_t le32(symbols::Bytes in, std::size_t at) {
    return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8 |
           static_cast<std::uint32_t>(in[at + 2]) << 16 |
           static_cast<std::uint32_t>(in[at + 3]) << 24;
}

bool inside(std::string_view text, symbols::Bytes whole) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
    return begin >= whole.data() && begin + text.size() < whole.data() + whole.size() &&
           begin[text.size()] == 0;
}

void checkEntry(symbols::Bytes in) {
    const auto decoded = symbols::decodeSymbolEntry(in);
    if (!decoded) return;
    FUZZ_CHECK(decoded->entryLength >= symbols::kEntryHeaderSize + 3);
    FUZZ_CHECK(decoded->entryLength <= in.size());
    FUZZ_CHECK(decoded->entryLength == le32(in, 0));
    const symbols::Bytes entry = in.first(decoded->entryLength);
    const symbols::SymbolEntry& e = decoded->entry;
    FUZZ_CHECK(inside(e.name, entry) && inside(e.typeName, entry) && inside(e.comment, entry));
    FUZZ_CHECK(e.indexGroup == le32(in, 4) && e.size == le32(in, 12) && e.dataType == le32(in, 16));
    if (symbols::encodedSize(e) != decoded->entryLength) return;  // data after the comment
    std::array<std::uint8_t, 3 * 0x10000 + symbols::kEntryHeaderSize> out{};
    FUZZ_CHECK(symbols::encodeSymbolEntry(out, e) == decoded->entryLength);
    FUZZ_CHECK(std::memcmp(out.data(), entry.data(), entry.size()) == 0);
}

void checkUpload(symbols::Bytes table) {
    std::size_t taken = 0;
    const bool whole = symbols::forEachSymbolEntry(table, [&](const symbols::SymbolEntry& e) {
        const auto* start = table.data() + taken;
        FUZZ_CHECK(reinterpret_cast<const std::uint8_t*>(e.name.data()) ==
                   start + symbols::kEntryHeaderSize);
        taken += le32(table, taken);
        FUZZ_CHECK(taken <= table.size());
        return true;
    });
    FUZZ_CHECK(!whole || taken == table.size());
}

void checkUploadInfo(symbols::Bytes in) {
    const auto info = symbols::decodeUploadInfo(in);
    FUZZ_CHECK(info.has_value() == (in.size() == symbols::kUploadInfoSize ||
                                    in.size() == symbols::kShortUploadInfoSize));
    if (!info) return;
    FUZZ_CHECK(info->symbolCount == le32(in, 0) && info->symbolBytes == le32(in, 4));
    if (in.size() != symbols::kUploadInfoSize) return;
    std::array<std::uint8_t, symbols::kUploadInfoSize> out{};
    FUZZ_CHECK(symbols::encodeUploadInfo(out, *info) == out.size());
    FUZZ_CHECK(std::memcmp(out.data(), in.data(), out.size()) == 0);
}

// A PLC whose symbol table is the input.
class TablePlc final : public ads::RouterClient {
  public:
    TablePlc(symbols::Bytes table, std::uint32_t tableBytes, std::uint8_t failure)
        : table_(table), tableBytes_(tableBytes), failure_(failure) {}
    int requests = 0;

    std::int32_t AdsPortOpen() override { return unexpected(); }
    std::int32_t AdsPortClose() override { return unexpected(); }
    std::int32_t AdsGetLocalAddress(ads::AmsAddr*) override { return unexpected(); }
    std::int32_t AdsSyncWriteReq(const ads::AmsAddr*, std::uint32_t, std::uint32_t, std::uint32_t,
                                 const void*) override {
        return unexpected();
    }
    std::int32_t AdsSyncReadReq(const ads::AmsAddr*, std::uint32_t group, std::uint32_t,
                                std::uint32_t length, void* data) override {
        ++requests;
        if (group == ads::ADSIGRP_SYM_UPLOADINFO2) {
            FUZZ_CHECK(length == symbols::kUploadInfoSize);
            symbols::encodeUploadInfo({static_cast<std::uint8_t*>(data), length},
                                      {11, tableBytes_, 0, 0, 0, 0});
            return 0;
        }
        FUZZ_CHECK(group == ads::ADSIGRP_SYM_UPLOAD && length == tableBytes_);
        FUZZ_CHECK(length <= (1U << 20));
        std::memcpy(data, table_.data(), std::min<std::size_t>(length, table_.size()));
        return 0;
    }
    std::int32_t AdsSyncReadWriteReq(const ads::AmsAddr*, std::uint32_t group, std::uint32_t,
                                     std::uint32_t readLength, void* readData,
                                     std::uint32_t writeLength, const void* writeData) override {
        FUZZ_CHECK(group == ads::ADSIGRP_SYM_INFOBYNAMEEX);
        const int variable = requests++;
        if (failure_ != 0 && (failure_ / 7) % 11 == variable) return kFailures[failure_ % 7];
        const std::string_view name(static_cast<const char*>(writeData), writeLength);
        std::size_t at = 0;
        std::size_t found = table_.size();
        symbols::forEachSymbolEntry(table_, [&](const symbols::SymbolEntry& e) {
            if (e.name == name) found = at;
            at += le32(table_, at);
            return found == table_.size();
        });
        if (found == table_.size()) return ads::status::SymbolNotFound;
        const symbols::Bytes answer = table_.subspan(found);
        std::memcpy(readData, answer.data(), std::min<std::size_t>(readLength, answer.size()));
        return 0;
    }

  private:
    static constexpr std::array<std::int32_t, 7> kFailures{1793, 1794, 1861, 1862, 1876, 6, 1808};
    // The check opens, closes and writes nothing.
    std::int32_t unexpected() {
        const bool readOnly = false;
        FUZZ_CHECK(readOnly);
        return 0;
    }
    symbols::Bytes table_;
    std::uint32_t tableBytes_;
    std::uint8_t failure_;
};

bool printableAscii(std::string_view text) {
    for (const char c : text) {
        if (c < 0x20 || c >= 0x7F) return false;
    }
    return true;
}

void checkProgramReport(symbols::Bytes in) {
    if (in.size() < 5) return;
    std::uint32_t tableBytes = le32(in, 0);
    const symbols::Bytes table = in.subspan(5);
    // The table's own size, or with the top bit set up to 2 MiB: either side of what the check
    // reads.
    tableBytes = (tableBytes & 0x80000000U) == 0 ? static_cast<std::uint32_t>(table.size())
                                                 : tableBytes & 0x1FFFFFU;
    TablePlc plc(table, tableBytes, in[4]);
    const ProgramReport report = checkProgram(plc, ads::AmsAddr{{{1, 2, 3, 4, 1, 1}}, 851});
    FUZZ_CHECK(report.rows.size() == 11);
    FUZZ_CHECK(plc.requests <= 13);
    for (const VariableCheck& row : report.rows) {
        FUZZ_CHECK(printableAscii(row.sentence) && printableAscii(row.foundType));
        FUZZ_CHECK(row.foundType.size() <= 64 + 3);
        FUZZ_CHECK(row.closestNames.size() <= 3);
        FUZZ_CHECK((row.verdict == ProgramVerdict::Fits) ==
                   (row.sentence.empty() && row.status == 0 && !row.foundType.empty()));
        for (const std::string& name : row.closestNames) {
            FUZZ_CHECK(printableAscii(name) && name.size() <= 64 + 3);
        }
    }
    FUZZ_CHECK(!report.allFit() || report.sentences().empty());
    FUZZ_CHECK(report.allFit() || !report.sentences().empty());
    FUZZ_CHECK(printableAscii(report.stopped));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const symbols::Bytes rest(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            checkEntry(rest);
            break;
        case 1:
            checkUpload(rest);
            break;
        case 2:
            checkUploadInfo(rest);
            break;
        default:
            checkProgramReport(rest);
            break;
    }
    return 0;
}
