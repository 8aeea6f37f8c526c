// The words of the virtual PLC's log for what a request names: values, handles, names from the
// wire, commands and transmission modes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sim/Symbols.h"

namespace tarsen::sim::logtext {

// A variable's value: TRUE or FALSE for a BOOL, the number for a REAL, the size for bytes of
// another width.
std::string value(VarId id, std::span<const std::uint8_t> bytes);
// The symbol a handle names, or that it is not held.
std::string handle(std::optional<VarId> id, std::uint32_t handle);
// A name from the wire: at most 64 characters, anything unprintable as '?'.
std::string printableName(std::span<const std::uint8_t> name);
// An ADS command by its id.
const char* command(std::uint16_t id) noexcept;
// A transmission mode.
std::string mode(std::uint32_t mode);

}  // namespace tarsen::sim::logtext
