// Names compared as the PLC, the console and the panel's gate compare them: ASCII letters without
// regard to their case, every other byte as it is, whatever the C locale says.
#pragma once

#include <string_view>

namespace tarsen::ads {

constexpr char lowerAscii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

}  // namespace tarsen::ads
