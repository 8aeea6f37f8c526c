// The PLC program's own description of its symbols, as symbol information by name (0xF009), the
// symbol upload (0xF00B) and its counts (0xF00F, 0xF00C) give it: for each variable its name, its
// type, its size and where it lies in the data area, in the order of declaration.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sim/Faults.h"
#include "sim/Symbols.h"
#include "wire/SymbolEntry.h"

namespace tarsen::sim {

// The index group of the PLC's data area, where the variables lie one after another, each at its
// offset, aligned to its size (at most 8), as a PLC lays out a global variable list.
inline constexpr std::uint32_t kDataAreaGroup = 0x4040;
// The offset of the first variable.
inline constexpr std::uint32_t kDataAreaStart = 0x1000;
// The symbol upload information of older systems: the first two counts only, 8 bytes.
inline constexpr std::uint32_t kSymbolUploadInfoGroup = 0xF00C;

// The longest symbol entry the program can have: the longest name, type name and comment.
inline constexpr std::size_t kMaxSymbolEntrySize =
    ads::symbols::kEntryHeaderSize + kMaxSymbolNameLength + 5 + kMaxCommentLength + 3;
// The longest symbol upload.
inline constexpr std::size_t kMaxSymbolUploadSize = kVariableCount * kMaxSymbolEntrySize;

using Offsets = std::array<std::uint32_t, kVariableCount>;
using Types = std::array<PlcType, kVariableCount>;

// The data area offset of each variable of these types.
Offsets dataAreaOffsets(const Types& types) noexcept;
// The variable whose value starts at `offset` of the data area.
std::optional<VarId> variableAt(const Types& types, std::uint32_t offset) noexcept;
// The data type id of a symbol entry for the type (33 for BOOL, 4 for REAL ...).
std::uint32_t dataTypeIdOf(PlcType type) noexcept;

class SymbolTable {
  public:
    explicit SymbolTable(ProgramShape program);

    // Symbol information by name: the variable's entry of `name` (a name as handle by name takes
    // it) into `out`. 1808 for a name the program does not have (or hides), 1797 when the entry
    // is longer than `readLength`. Returns the ADS result.
    std::int32_t describe(std::span<const std::uint8_t> name, std::uint32_t readLength,
                          std::vector<std::uint8_t>& out) const;
    // The symbol upload: every entry back to back into `out`; 1797 when they are longer than
    // `readLength`. Returns the ADS result.
    std::int32_t upload(std::uint32_t readLength, std::vector<std::uint8_t>& out) const;
    // The counts of the upload.
    ads::symbols::UploadInfo uploadInfo() const;

  private:
    ads::symbols::SymbolEntry entryOf(VarId id) const;
    bool listed(VarId id) const noexcept;

    ProgramShape program_;
    Offsets offsets_;
};

}  // namespace tarsen::sim
