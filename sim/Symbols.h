// The variables of the stage PLC's GVL_VISU list, as the runtime holds them, and the PLC types a
// variable may be declared with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarsen::sim {

// One variable of the list; the order is the order of declaration in the PLC.
enum class VarId : std::uint8_t {
    MoveY_FW,
    MoveY_BW,
    MoveX_BW,
    MoveX_FW,
    SavePosAsPin1,
    SavePosAsOpposite,
    PosPin1X,
    PosPin1Y,
    PosOpoPin1X,
    PosOpoPin1Y,
    TargetPosition,
};

inline constexpr std::size_t kVariableCount = 11;

// The elementary types of IEC 61131-3 that a variable of the list may be declared with. BYTE,
// WORD and DWORD hold what USINT, UINT and UDINT hold, under their own names.
enum class PlcType : std::uint8_t {
    Bool,
    Real,
    LReal,
    Int,
    DInt,
    SInt,
    USInt,
    Byte,
    UInt,
    Word,
    UDInt,
    DWord,
    LInt,
    ULInt,
};

// The widest value of any type: an LREAL, LINT or ULINT.
inline constexpr std::size_t kMaxValueSize = 8;

// Bytes of a value of the type: 1 for BOOL, 4 for REAL, 8 for LREAL ...
std::uint32_t sizeOf(PlcType type) noexcept;
// The type's name as the PLC declares it: "BOOL", "REAL", "LREAL", "INT" ...
std::string_view plcTypeName(PlcType type) noexcept;
// The type of a name as plcTypeName() gives it, in any case; nothing for another name.
std::optional<PlcType> parsePlcType(std::string_view name) noexcept;
// The number that the bytes of a value of the type hold; `bytes` must be the type's size.
double numberOf(PlcType type, std::span<const std::uint8_t> bytes) noexcept;
// True for REAL and LREAL.
bool isFloatingPoint(PlcType type) noexcept;

// The longest comment of a declaration of the list.
inline constexpr std::size_t kMaxCommentLength = 64;

struct Symbol {
    VarId id;
    std::string_view name;     // as the PLC declares it
    PlcType type;              // as the PLC declares it
    std::uint32_t width;       // bytes: 1 for BOOL, 4 for REAL
    std::string_view comment;  // the declaration's comment, as the symbol description gives it
};

// All eleven, in VarId order, as the PLC program declares them.
const std::array<Symbol, kVariableCount>& symbols() noexcept;
const Symbol& symbolOf(VarId id) noexcept;

// Looks a declared name up the way the PLC does: not case-sensitive, and only up to its first
// NUL (clients send names with or without a terminator).
std::optional<VarId> findSymbol(std::string_view name) noexcept;
// The same comparison of two names.
bool sameSymbolName(std::string_view a, std::string_view b) noexcept;

// The values of the eleven variables, each held as the bytes a client reads (little-endian) of
// the type it was last written in (at first its declared type). A read in another type gives the
// same number in that type, as far as the type holds it.
class ProcessImage {
  public:
    // A value's bytes in one type.
    struct Value {
        std::array<std::uint8_t, kMaxValueSize> bytes{};
        std::uint32_t size = 0;
        std::span<const std::uint8_t> view() const noexcept {
            return std::span<const std::uint8_t>(bytes).first(size);
        }
    };

    ProcessImage() noexcept;

    // The variable's bytes in the type it holds them in.
    std::span<const std::uint8_t> bytes(VarId id) const noexcept;
    PlcType type(VarId id) const noexcept;
    // The variable's value as a value of `type`.
    Value valueAs(VarId id, PlcType type) const noexcept;
    // Stores `data` as a value of `type`; `data` must be exactly its size (the caller checks).
    void store(VarId id, PlcType type, std::span<const std::uint8_t> data) noexcept;

    // A BOOL is TRUE when its byte is not 0, as on the PLC; a value of another type when it is
    // not 0.
    bool flag(VarId id) const noexcept;
    void setFlag(VarId id, bool value) noexcept;
    // The value as a number, whatever its type.
    float real(VarId id) const noexcept;
    void setReal(VarId id, float value) noexcept;

    // The same bytes in the same types.
    friend bool operator==(const ProcessImage&, const ProcessImage&) = default;

  private:
    std::array<std::array<std::uint8_t, kMaxValueSize>, kVariableCount> values_{};
    std::array<PlcType, kVariableCount> types_{};
};

}  // namespace tarsen::sim
