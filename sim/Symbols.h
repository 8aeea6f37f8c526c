// The variables of the stage PLC's GVL_VISU list, as the runtime holds them.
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

enum class PlcType : std::uint8_t { Bool, Real };

struct Symbol {
    VarId id;
    std::string_view name;  // as the PLC declares it
    PlcType type;
    std::uint32_t width;  // bytes: 1 for BOOL, 4 for REAL
};

// All eleven, in VarId order.
const std::array<Symbol, kVariableCount>& symbols() noexcept;
const Symbol& symbolOf(VarId id) noexcept;

// Looks a name up the way the PLC does: not case-sensitive, and only up to its first NUL (clients
// send names with or without a terminator).
std::optional<VarId> findSymbol(std::string_view name) noexcept;

// The values of the eleven variables, each stored as the bytes a client reads (little-endian).
class ProcessImage {
  public:
    ProcessImage() noexcept;

    // The variable's bytes; exactly its width.
    std::span<const std::uint8_t> bytes(VarId id) const noexcept;
    // Stores `data`, which must be exactly the variable's width (the caller checks).
    void store(VarId id, std::span<const std::uint8_t> data) noexcept;

    // A BOOL is TRUE when its byte is not 0, as on the PLC.
    bool flag(VarId id) const noexcept;
    void setFlag(VarId id, bool value) noexcept;
    float real(VarId id) const noexcept;
    void setReal(VarId id, float value) noexcept;

  private:
    std::array<std::array<std::uint8_t, 4>, kVariableCount> values_{};
};

}  // namespace tarsen::sim
