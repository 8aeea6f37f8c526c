// The options of a command that writes the ADS frames of its connections into a capture file
// (ads/Capture.h): --capture FILE and --capture-limit MB.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarsen::tools {

struct CaptureArguments {
    std::string path;       // no capture when empty
    double limitMb = 64.0;  // MiB, fractions allowed
};

// The largest --capture-limit, in MiB: a tebibyte.
inline constexpr double kMaxCaptureLimitMb = 1024.0 * 1024.0;

// Adds both options to `command`; `what` says which frames go into the file.
void addCaptureOptions(CLI::App& command, CaptureArguments& arguments, const std::string& what);

// The limit in bytes; nothing, with the fault passed to `bad`, when it is no number of MB above 0
// and at most kMaxCaptureLimitMb.
std::optional<std::uint64_t> captureLimitBytes(const CaptureArguments& arguments,
                                               const std::function<void(const std::string&)>& bad);

}  // namespace tarsen::tools
