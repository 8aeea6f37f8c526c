// Where the virtual PLC writes its log: one whole line per call, without a line feed. Called
// from several threads at once; an empty Logger writes nothing.
#pragma once

#include <functional>
#include <string_view>

namespace tarsen::sim {

using Logger = std::function<void(std::string_view line)>;

}  // namespace tarsen::sim
