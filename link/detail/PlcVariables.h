// The stage's PLC variables that the link addresses, once: their names as the PLC program
// declares them, their PLC type and the width of the value that the link reads and writes.
// In the order in which Open makes their handles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarsen::detail {

enum class PlcType { Bool, Real };

struct PlcVariable {
    std::string_view name;
    PlcType type;

    // The PLC type's name as a controls engineer writes it.
    constexpr std::string_view typeName() const noexcept {
        return type == PlcType::Bool ? "BOOL" : "REAL";
    }
    // Bytes of the value on the wire: a BOOL one, a REAL (IEEE 754 single) four.
    constexpr std::uint32_t width() const noexcept { return type == PlcType::Bool ? 1 : 4; }
};

inline constexpr std::array<PlcVariable, 11> kPlcVariables{{
    {"GVL_VISU.gbMoveY_FW", PlcType::Bool},
    {"GVL_VISU.gbMoveY_BW", PlcType::Bool},
    {"GVL_VISU.gbMoveX_BW", PlcType::Bool},
    {"GVL_VISU.gbMoveX_FW", PlcType::Bool},
    {"GVL_VISU.gbSavePosAsPin1", PlcType::Bool},
    {"GVL_VISU.gbSavePosAsOpposite", PlcType::Bool},
    {"GVL_VISU.grPosPin1X", PlcType::Real},
    {"GVL_VISU.grPosPin1Y", PlcType::Real},
    {"GVL_VISU.grPosOpoPin1X", PlcType::Real},
    {"GVL_VISU.grPosOpoPin1Y", PlcType::Real},
    {"GVL_VISU.grTargetPosition", PlcType::Real},
}};

// Rows of kPlcVariables by what they are. The move flags by the jog they make, as the operator's
// commands name it (CommandKind::Up) and AdsWrapper's properties (ButtonUp): Y forward is up.
namespace row {
inline constexpr std::size_t Up = 0;
inline constexpr std::size_t Down = 1;
inline constexpr std::size_t Left = 2;
inline constexpr std::size_t Right = 3;
inline constexpr std::size_t SaveAsPin1 = 4;
inline constexpr std::size_t SaveAsOpposite = 5;
inline constexpr std::size_t PositionX = 6;  // the live position, read by the teach commands
inline constexpr std::size_t PositionY = 7;
inline constexpr std::size_t OppositeX = 8;
inline constexpr std::size_t OppositeY = 9;
inline constexpr std::size_t Target = 10;
}  // namespace row

}  // namespace tarsen::detail
