// What a session of the link sends and says, counted from its table of variables
// (link/detail/PlcVariables.h): a variable added to the table changes these, and no test.
#pragma once

#include <cstddef>

#include "link/detail/PlcVariables.h"

namespace tarsen::test {

// The variables the link addresses, and so the rows of the program check.
inline constexpr std::size_t kVariables = detail::kPlcVariables.size();
// Open makes one handle per variable; Close releases each.
inline constexpr std::size_t kHandles = kVariables;
// Open's calls: the port, the local address, then a handle request per variable.
inline constexpr std::size_t kOpenCalls = 2 + kHandles;
// Close's calls: a release per handle, then the port's close.
inline constexpr std::size_t kCloseCalls = kHandles + 1;
// Open's Message texts: the port's, "Create handles ...", then one before each further handle.
inline constexpr std::size_t kOpenMessages = kHandles + 1;

}  // namespace tarsen::test
