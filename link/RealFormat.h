// Formatting of REAL values for the texts of the link.
#pragma once

#include <string>

namespace tarsen::detail {

// Appends `value` in general format with at most 7 significant digits: rounded to the nearest
// 7 digits (halves away from zero), trailing zeros of the fraction dropped, fixed-point for
// decimal exponents from -4 to 6 and scientific otherwise ("1.5E+07", "1E-05").
//
// The decimal separator is that of the calling thread's current C locale at the moment of the
// call (the one set by uselocale, else the global one). The C locale defines no symbols for
// the minus sign, not-a-number or the infinities, so these are always "-", "NaN", "Infinity"
// and "-Infinity".
void appendReal(std::string& out, float value);

std::string formatReal(float value);

}  // namespace tarsen::detail
