#include "sim/Symbols.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "ads/detail/ByteOrder.h"

namespace tarsen::sim {

namespace {

constexpr std::array<Symbol, kVariableCount> kSymbols{{
    {VarId::MoveY_FW, "GVL_VISU.gbMoveY_FW", PlcType::Bool, 1},
    {VarId::MoveY_BW, "GVL_VISU.gbMoveY_BW", PlcType::Bool, 1},
    {VarId::MoveX_BW, "GVL_VISU.gbMoveX_BW", PlcType::Bool, 1},
    {VarId::MoveX_FW, "GVL_VISU.gbMoveX_FW", PlcType::Bool, 1},
    {VarId::SavePosAsPin1, "GVL_VISU.gbSavePosAsPin1", PlcType::Bool, 1},
    {VarId::SavePosAsOpposite, "GVL_VISU.gbSavePosAsOpposite", PlcType::Bool, 1},
    {VarId::PosPin1X, "GVL_VISU.grPosPin1X", PlcType::Real, 4},
    {VarId::PosPin1Y, "GVL_VISU.grPosPin1Y", PlcType::Real, 4},
    {VarId::PosOpoPin1X, "GVL_VISU.grPosOpoPin1X", PlcType::Real, 4},
    {VarId::PosOpoPin1Y, "GVL_VISU.grPosOpoPin1Y", PlcType::Real, 4},
    {VarId::TargetPosition, "GVL_VISU.grTargetPosition", PlcType::Real, 4},
}};

constexpr char lowerAscii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

std::size_t indexOf(VarId id) noexcept {
    return static_cast<std::size_t>(id);
}

}  // namespace

const std::array<Symbol, kVariableCount>& symbols() noexcept {
    return kSymbols;
}

const Symbol& symbolOf(VarId id) noexcept {
    return kSymbols[indexOf(id)];
}

std::optional<VarId> findSymbol(std::string_view name) noexcept {
    if (auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
    for (const Symbol& symbol : kSymbols)
        if (equalsIgnoringCase(symbol.name, name)) return symbol.id;
    return std::nullopt;
}

ProcessImage::ProcessImage() noexcept = default;

std::span<const std::uint8_t> ProcessImage::bytes(VarId id) const noexcept {
    return std::span<const std::uint8_t>(values_[indexOf(id)]).first(symbolOf(id).width);
}

void ProcessImage::store(VarId id, std::span<const std::uint8_t> data) noexcept {
    auto& value = values_[indexOf(id)];
    const std::size_t n = std::min<std::size_t>(data.size(), symbolOf(id).width);
    std::memcpy(value.data(), data.data(), n);
}

bool ProcessImage::flag(VarId id) const noexcept {
    return values_[indexOf(id)][0] != 0;
}

void ProcessImage::setFlag(VarId id, bool value) noexcept {
    values_[indexOf(id)][0] = value ? 1 : 0;
}

float ProcessImage::real(VarId id) const noexcept {
    return std::bit_cast<float>(ads::byteorder::get32(values_[indexOf(id)], 0));
}

void ProcessImage::setReal(VarId id, float value) noexcept {
    ads::byteorder::put32(values_[indexOf(id)], 0, std::bit_cast<std::uint32_t>(value));
}

}  // namespace tarsen::sim
