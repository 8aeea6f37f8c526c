// The words of the virtual PLC's log for what a request names: values, handles, names from the
// wire, commands and transmission modes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sim/Symbols.h"

namespace tarsen::sim::logtext {

// A value of the type: TRUE or FALSE for a BOOL, else the number; the size for bytes of another
// size than the type's.
std::string value(PlcType type, std::span<const std::uint8_t> bytes);
// The symbol a handle names (its name, when it is held), or that it is not held.
std::string handle(const std::optional<std::string>& name, std::uint32_t handle);
// A name from the wire: at most 64 characters, anything unprintable as '?'.
std::string printableName(std::span<const std::uint8_t> name);
// An ADS command by its id.
const char* command(std::uint16_t id) noexcept;
// A transmission mode.
std::string mode(std::uint32_t mode);

}  // namespace tarsen::sim::logtext
