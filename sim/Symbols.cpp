/*
 * Holds the table of declared variables and converts values between the bytes of one PLC type and
 * another. A ProcessImage gives each variable an eight-byte slot and a current type; VarId is the
 * index into slots, types and symbol table alike. A read in another type goes through double, by
 * decode() and then encode(). store() sets a variable's type along with its bytes, while setFlag()
 * and setReal() write in the type already held. Nothing here locks, so threads that share an image
 * need a lock of their own around it.
 */
#include "sim/Symbols.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "wire/ByteOrder.h"

namespace tarsen::sim {

namespace {

namespace byteorder = ads::byteorder;

constexpr std::array<Symbol, kVariableCount> kSymbols{{
    {VarId::MoveY_FW, "GVL_VISU.gbMoveY_FW", PlcType::Bool, 1,
     "jog Y forward toward grTargetPosition"},
    {VarId::MoveY_BW, "GVL_VISU.gbMoveY_BW", PlcType::Bool, 1,
     "jog Y backward toward grTargetPosition"},
    {VarId::MoveX_BW, "GVL_VISU.gbMoveX_BW", PlcType::Bool, 1,
     "jog X backward toward grTargetPosition"},
    {VarId::MoveX_FW, "GVL_VISU.gbMoveX_FW", PlcType::Bool, 1,
     "jog X forward toward grTargetPosition"},
    {VarId::SavePosAsPin1, "GVL_VISU.gbSavePosAsPin1", PlcType::Bool, 1,
     "teach the position as Pin 1"},
    {VarId::SavePosAsOpposite, "GVL_VISU.gbSavePosAsOpposite", PlcType::Bool, 1,
     "teach the position as the opposite of Pin 1"},
    {VarId::PosPin1X, "GVL_VISU.grPosPin1X", PlcType::Real, 4, "live X position"},
    {VarId::PosPin1Y, "GVL_VISU.grPosPin1Y", PlcType::Real, 4, "live Y position"},
    {VarId::PosOpoPin1X, "GVL_VISU.grPosOpoPin1X", PlcType::Real, 4, "live X position"},
    {VarId::PosOpoPin1Y, "GVL_VISU.grPosOpoPin1Y", PlcType::Real, 4, "live Y position"},
    {VarId::TargetPosition, "GVL_VISU.grTargetPosition", PlcType::Real, 4,
     "target of the next jog"},
}};

static_assert(std::all_of(kSymbols.begin(), kSymbols.end(),
                          [](const Symbol& s) { return s.comment.size() <= kMaxCommentLength; }));
// Each row must stand where its id points, since symbolOf() uses the id as the index; two rows
// swapped stop the build here.
static_assert(std::all_of(kSymbols.begin(), kSymbols.end(), [](const Symbol& s) {
    return s.id == kSymbols[static_cast<std::size_t>(s.id)].id;
}));

struct TypeInfo {
    PlcType type;
    std::string_view name;
    std::uint32_t size;
};

// Rows must follow the order of PlcType, because infoOf() indexes by the enum's value; a misplaced
// row would give a type the name and size of another.
constexpr TypeInfo kTypes[] = {
    {PlcType::Bool, "BOOL", 1},   {PlcType::Real, "REAL", 4},   {PlcType::LReal, "LREAL", 8},
    {PlcType::Int, "INT", 2},     {PlcType::DInt, "DINT", 4},   {PlcType::SInt, "SINT", 1},
    {PlcType::USInt, "USINT", 1}, {PlcType::Byte, "BYTE", 1},   {PlcType::UInt, "UINT", 2},
    {PlcType::Word, "WORD", 2},   {PlcType::UDInt, "UDINT", 4}, {PlcType::DWord, "DWORD", 4},
    {PlcType::LInt, "LINT", 8},   {PlcType::ULInt, "ULINT", 8},
};

const TypeInfo& infoOf(PlcType type) noexcept {
    return kTypes[static_cast<std::size_t>(type)];
}

constexpr char lowerAscii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Low word first. The high word is widened before the shift, because shifting a 32-bit value by 32
// is undefined.
std::uint64_t get64(std::span<const std::uint8_t> in) noexcept {
    return std::uint64_t{byteorder::get32(in, 0)} | std::uint64_t{byteorder::get32(in, 4)} << 32;
}

void put64(std::span<std::uint8_t> out, std::uint64_t v) noexcept {
    byteorder::put32(out, 0, static_cast<std::uint32_t>(v));
    byteorder::put32(out, 4, static_cast<std::uint32_t>(v >> 32));
}

std::size_t indexOf(VarId id) noexcept {
    return static_cast<std::size_t>(id);
}

std::string_view upToNul(std::string_view name) noexcept {
    if (auto nul = name.find('\0'); nul != std::string_view::npos) return name.substr(0, nul);
    return name;
}

// An integer of the type's range nearest to `value`, its fraction cut off; 0 for NaN.
template <class Int>
Int toInteger(double value) noexcept {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value)) return 0;
    constexpr auto lowest = static_cast<double>(std::numeric_limits<Int>::lowest());
    // 2^bits (the bound above the largest value): exact as a double, unlike the largest value.
    constexpr double above = 2.0 * (static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1));
    // The limits are tested before the cast, which is undefined outside the type's range. For INT
    // the bounds are -32768 and 32768: 40000.0 gives 32767, 32767.6 passes both tests and is cut
    // to 32767, and -3.7 gives -3.
    if (value <= lowest) return std::numeric_limits<Int>::lowest();
    if (value >= above) return std::numeric_limits<Int>::max();
    return static_cast<Int>(std::trunc(value));
}

// A value's bytes as a number.
double decode(PlcType type, std::span<const std::uint8_t> b) noexcept {
    switch (type) {
        case PlcType::Bool:
            // A BOOL byte of 2 counts as 1.0, so it reads as 1 in another type.
            return b[0] != 0 ? 1.0 : 0.0;
        case PlcType::Real:
            return std::bit_cast<float>(byteorder::get32(b, 0));
        case PlcType::LReal:
            return std::bit_cast<double>(get64(b));
        case PlcType::Int:
            return static_cast<std::int16_t>(byteorder::get16(b, 0));
        case PlcType::DInt:
            return static_cast<std::int32_t>(byteorder::get32(b, 0));
        case PlcType::SInt:
            return static_cast<std::int8_t>(b[0]);
        case PlcType::USInt:
        case PlcType::Byte:
            return b[0];
        case PlcType::UInt:
        case PlcType::Word:
            return byteorder::get16(b, 0);
        case PlcType::UDInt:
        case PlcType::DWord:
            return byteorder::get32(b, 0);
        case PlcType::LInt:
            // Above 2^53 a double cannot hold every integer, so a large LINT or ULINT may be
            // rounded here.
            return static_cast<double>(static_cast<std::int64_t>(get64(b)));
        case PlcType::ULInt:
            return static_cast<double>(get64(b));
    }
    return 0.0;
}

// A number as the bytes of a value of the type, in the first sizeOf(type) bytes of `out`.
void encode(PlcType type, double value, std::span<std::uint8_t> out) noexcept {
    // Bytes past the type's size are left alone; the callers in ProcessImage pass eight bytes
    // whose tail is already zero.
    switch (type) {
        case PlcType::Bool:
            out[0] = value != 0.0 ? 1 : 0;
            return;
        case PlcType::Real:
            return byteorder::put32(out, 0,
                                    std::bit_cast<std::uint32_t>(static_cast<float>(value)));
        case PlcType::LReal:
            return put64(out, std::bit_cast<std::uint64_t>(value));
        case PlcType::Int:
            return byteorder::put16(out, 0,
                                    static_cast<std::uint16_t>(toInteger<std::int16_t>(value)));
        case PlcType::DInt:
            return byteorder::put32(out, 0,
                                    static_cast<std::uint32_t>(toInteger<std::int32_t>(value)));
        case PlcType::SInt:
            out[0] = static_cast<std::uint8_t>(toInteger<std::int8_t>(value));
            return;
        case PlcType::USInt:
        case PlcType::Byte:
            out[0] = toInteger<std::uint8_t>(value);
            return;
        case PlcType::UInt:
        case PlcType::Word:
            return byteorder::put16(out, 0, toInteger<std::uint16_t>(value));
        case PlcType::UDInt:
        case PlcType::DWord:
            return byteorder::put32(out, 0, toInteger<std::uint32_t>(value));
        case PlcType::LInt:
            return put64(out, static_cast<std::uint64_t>(toInteger<std::int64_t>(value)));
        case PlcType::ULInt:
            return put64(out, toInteger<std::uint64_t>(value));
    }
}

}  // namespace

std::uint32_t sizeOf(PlcType type) noexcept {
    return infoOf(type).size;
}

std::string_view plcTypeName(PlcType type) noexcept {
    return infoOf(type).name;
}

std::optional<PlcType> parsePlcType(std::string_view name) noexcept {
    for (const TypeInfo& info : kTypes)
        if (sameSymbolName(info.name, name)) return info.type;
    return std::nullopt;
}

double numberOf(PlcType type, std::span<const std::uint8_t> bytes) noexcept {
    return decode(type, bytes);
}

bool isFloatingPoint(PlcType type) noexcept {
    return type == PlcType::Real || type == PlcType::LReal;
}

const std::array<Symbol, kVariableCount>& symbols() noexcept {
    return kSymbols;
}

const Symbol& symbolOf(VarId id) noexcept {
    return kSymbols[indexOf(id)];
}

bool sameSymbolName(std::string_view a, std::string_view b) noexcept {
    // The cut at the NUL comes before the length test, or a name sent with its terminator would
    // not equal the declared one.
    a = upToNul(a);
    b = upToNul(b);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

std::optional<VarId> findSymbol(std::string_view name) noexcept {
    for (const Symbol& symbol : kSymbols)
        if (sameSymbolName(symbol.name, name)) return symbol.id;
    return std::nullopt;
}

ProcessImage::ProcessImage() noexcept {
    // The slots begin as zeros, so each variable starts as FALSE or 0.0 in its declared type.
    for (const Symbol& symbol : kSymbols) types_[indexOf(symbol.id)] = symbol.type;
}

std::span<const std::uint8_t> ProcessImage::bytes(VarId id) const noexcept {
    // The span looks into the slot itself: a later write shows through it, but its length stays
    // that of the type held now.
    return std::span<const std::uint8_t>(values_[indexOf(id)]).first(sizeOf(type(id)));
}

PlcType ProcessImage::type(VarId id) const noexcept {
    return types_[indexOf(id)];
}

ProcessImage::Value ProcessImage::valueAs(VarId id, PlcType wanted) const noexcept {
    Value value;
    value.size = sizeOf(wanted);
    // Equal types copy the bytes untouched, which spares a large LINT the rounding of a double.
    // Otherwise the number is converted: a REAL 12.75 asked for as INT gives 12.
    if (wanted == type(id))
        value.bytes = values_[indexOf(id)];
    else
        encode(wanted, decode(type(id), values_[indexOf(id)]), value.bytes);
    return value;
}

void ProcessImage::store(VarId id, PlcType type, std::span<const std::uint8_t> data) noexcept {
    auto& value = values_[indexOf(id)];
    // Clearing the whole slot drops the tail of an earlier, wider value. Equality compares all
    // eight bytes, so the remains of an LREAL behind a later BOOL would make two images with the
    // same values differ.
    value = {};
    std::memcpy(value.data(), data.data(), std::min<std::size_t>(data.size(), sizeOf(type)));
    types_[indexOf(id)] = type;
}

bool ProcessImage::flag(VarId id) const noexcept {
    // The number decides, in whatever type is held: a flag written as REAL 0.5 is TRUE.
    return decode(type(id), values_[indexOf(id)]) != 0.0;
}

void ProcessImage::setFlag(VarId id, bool value) noexcept {
    // A flag last stored as LREAL is reset to an LREAL 0.0 and keeps that type.
    encode(type(id), value ? 1.0 : 0.0, values_[indexOf(id)]);
}

float ProcessImage::real(VarId id) const noexcept {
    // A float has 24 significant bits, so a DINT of 16777217 comes back as 16777216.
    return static_cast<float>(decode(type(id), values_[indexOf(id)]));
}

void ProcessImage::setReal(VarId id, float value) noexcept {
    // A variable last stored as INT takes 12.75 as 12, and a later read as REAL gives 12.0.
    encode(type(id), value, values_[indexOf(id)]);
}

}  // namespace tarsen::sim
