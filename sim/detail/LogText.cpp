/*
 * Turns values, handles, names, command ids and modes into short texts for log lines, working from
 * the arguments alone and giving a readable text for unknown or malformed input too, so that a
 * refused request can be logged like any other.
 */
#include "sim/detail/LogText.h"

#include <algorithm>
#include <cstdio>

#include "wire/Frame.h"

namespace tarsen::sim::logtext {

namespace frames = ads::frame;

std::string value(PlcType type, std::span<const std::uint8_t> bytes) {
    // Checked first because the lines below need a whole value: three bytes for a four-byte type
    // read "3 bytes", and an empty span never reaches bytes[0].
    if (bytes.size() != sizeOf(type)) return std::to_string(bytes.size()) + " bytes";
    if (type == PlcType::Bool) return bytes[0] != 0 ? "TRUE" : "FALSE";
    // %g keeps six significant digits and would turn the whole number 1500000 into 1.5e+06; %.0f
    // writes out all its digits.
    char text[40];
    std::snprintf(text, sizeof text, isFloatingPoint(type) ? "%g" : "%.0f", numberOf(type, bytes));
    return text;
}

std::string handle(const std::optional<std::string>& name, std::uint32_t handle) {
    const std::string number = "handle " + std::to_string(handle);
    return name ? *name + " (" + number + ")" : number + " (not held)";
}

std::string printableName(std::span<const std::uint8_t> name) {
    std::string text;
    // first() must not be asked for more than the span holds, hence the minimum with its size.
    for (std::uint8_t c : name.first(std::min<std::size_t>(name.size(), 64)))
        text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return text;
}

const char* command(std::uint16_t id) noexcept {
    switch (id) {
        case frames::cmd::ReadDeviceInfo:
            return "ReadDeviceInfo";
        case frames::cmd::Read:
            return "Read";
        case frames::cmd::Write:
            return "Write";
        case frames::cmd::ReadState:
            return "ReadState";
        case frames::cmd::ReadWrite:
            return "ReadWrite";
        case frames::cmd::AddDeviceNotification:
            return "AddDeviceNotification";
        case frames::cmd::DeleteDeviceNotification:
            return "DeleteDeviceNotification";
        case frames::cmd::DeviceNotification:
            return "DeviceNotification";
        default:
            return "command";
    }
}

std::string mode(std::uint32_t mode) {
    if (mode == frames::mode::ServerCycle) return "cyclic";
    if (mode == frames::mode::ServerOnChange) return "on change";
    return "mode " + std::to_string(mode);
}

}  // namespace tarsen::sim::logtext
