// A NetId as text: "5.21.69.109.1.1", six decimal numbers of 0 to 255 separated by dots, as a
// PLC's router settings and the tools' command lines write them.
//
//   std::string why;
//   const auto plc = tarsen::ads::parseNetId("5.21.69.109.1.1", &why);
//   if (!plc) std::cerr << "not a NetId: " << why << "\n";
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ads/Ams.h"

namespace tarsen::ads {

// The NetId that `text` writes, with nothing around it (no spaces, no sign, no empty part). On a
// bad text gives nothing, and `whyNot`, when given, says which part is wrong and how: too few or
// too many parts, an empty part, a character that is not a digit, a number above 255.
std::optional<AmsNetId> parseNetId(std::string_view text, std::string* whyNot = nullptr);

// "a.b.c.d.e.f", each number in decimal without leading zeros.
std::string formatNetId(const AmsNetId& netId);

}  // namespace tarsen::ads
