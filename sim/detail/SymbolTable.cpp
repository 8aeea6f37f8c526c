/*
 * The layout of the data area is computed from the variables' types alone, and everything the
 * program tells about its symbols builds on it. The table fixes the offsets once at construction,
 * and entryOf() joins them with name, type and comment into one entry. describe() sends a single
 * entry, upload() sends them in a row, and uploadInfo() counts them. Hidden variables are left out
 * of all three but keep their place in the data area.
 */
#include "sim/detail/SymbolTable.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "ads/Status.h"

namespace tarsen::sim {

namespace status = ads::status;
namespace symbolcodec = ads::symbols;

namespace {

std::size_t indexOf(VarId id) noexcept {
    return static_cast<std::size_t>(id);
}

}  // namespace

Offsets dataAreaOffsets(const Types& types) noexcept {
    Offsets offsets{};
    std::uint32_t next = kDataAreaStart;
    for (std::size_t i = 0; i < kVariableCount; ++i) {
        const std::uint32_t size = sizeOf(types[i]);
        const std::uint32_t alignment = std::min<std::uint32_t>(size, 8);
        // Rounds up to the next multiple of the alignment: with next at 0x1001 and a size of 4,
        // (0x1001 + 3) / 4 * 4 gives 0x1004, while 0x1004 itself stays. The alignment is a
        // divisor, so no type may have size 0.
        next = (next + alignment - 1) / alignment * alignment;
        offsets[i] = next;
        next += size;
    }
    return offsets;
}

// Only the exact start of a variable matches; an offset inside a value or in the padding between
// two gives nullopt.
std::optional<VarId> variableAt(const Types& types, std::uint32_t offset) noexcept {
    const Offsets offsets = dataAreaOffsets(types);
    const auto found = std::find(offsets.begin(), offsets.end(), offset);
    if (found == offsets.end()) return std::nullopt;
    return static_cast<VarId>(found - offsets.begin());
}

std::uint32_t dataTypeIdOf(PlcType type) noexcept {
    switch (type) {
        case PlcType::Bool:
            return symbolcodec::type::Bit;
        case PlcType::Real:
            return symbolcodec::type::Real;
        case PlcType::LReal:
            return symbolcodec::type::Lreal;
        case PlcType::Int:
            return symbolcodec::type::Int;
        case PlcType::DInt:
            return symbolcodec::type::Dint;
        case PlcType::SInt:
            return symbolcodec::type::Sint;
        case PlcType::USInt:
        case PlcType::Byte:
            return symbolcodec::type::Usint;
        case PlcType::UInt:
        case PlcType::Word:
            return symbolcodec::type::Uint;
        case PlcType::UDInt:
        case PlcType::DWord:
            return symbolcodec::type::Udint;
        case PlcType::LInt:
            return symbolcodec::type::Lint;
        case PlcType::ULInt:
            return symbolcodec::type::Ulint;
    }
    // Reached only by a value outside the cases above.
    return symbolcodec::type::Void;
}

// The offsets are computed from program_, since the parameter is already moved from; program_ must
// therefore stay declared before offsets_.
SymbolTable::SymbolTable(ProgramShape program)
    : program_(std::move(program)), offsets_(dataAreaOffsets(program_.types)) {}

symbolcodec::SymbolEntry SymbolTable::entryOf(VarId id) const {
    const std::size_t i = indexOf(id);
    const PlcType type = program_.types[i];
    return {kDataAreaGroup,    offsets_[i],       sizeOf(type),        dataTypeIdOf(type), 0,
            program_.names[i], plcTypeName(type), symbolOf(id).comment};
}

bool SymbolTable::listed(VarId id) const noexcept {
    return !program_.hidden[indexOf(id)];
}

std::int32_t SymbolTable::describe(std::span<const std::uint8_t> name, std::uint32_t readLength,
                                   std::vector<std::uint8_t>& out) const {
    const std::string_view asked(reinterpret_cast<const char*>(name.data()), name.size());
    for (const Symbol& symbol : symbols()) {
        // A hidden variable is skipped like a wrong name, so the caller gets the same
        // SymbolNotFound for both.
        if (!listed(symbol.id) || !sameSymbolName(program_.names[indexOf(symbol.id)], asked))
            continue;
        const symbolcodec::SymbolEntry entry = entryOf(symbol.id);
        const std::size_t size = symbolcodec::encodedSize(entry);
        // Checked before out is touched: a reply that does not fit is refused whole, not cut.
        if (size > readLength) return status::InvalidSize;
        out.resize(size);
        symbolcodec::encodeSymbolEntry(out, entry);
        return status::NoError;
    }
    return status::SymbolNotFound;
}

std::int32_t SymbolTable::upload(std::uint32_t readLength, std::vector<std::uint8_t>& out) const {
    // The buffer is sized from uploadInfo(), which walks the same symbols with the same listed()
    // test as the loop below. Change the choice of symbols in both, or the entries no longer fill
    // the buffer exactly.
    const std::size_t size = uploadInfo().symbolBytes;
    if (size > readLength) return status::InvalidSize;
    out.resize(size);
    std::size_t at = 0;
    for (const Symbol& symbol : symbols())
        if (listed(symbol.id))
            at += symbolcodec::encodeSymbolEntry(std::span(out).subspan(at), entryOf(symbol.id));
    return status::NoError;
}

symbolcodec::UploadInfo SymbolTable::uploadInfo() const {
    symbolcodec::UploadInfo info;
    for (const Symbol& symbol : symbols()) {
        if (!listed(symbol.id)) continue;
        ++info.symbolCount;
        info.symbolBytes +=
            static_cast<std::uint32_t>(symbolcodec::encodedSize(entryOf(symbol.id)));
    }
    return info;
}

}  // namespace tarsen::sim
