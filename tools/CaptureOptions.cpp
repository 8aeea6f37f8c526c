/*
 * Registers the two capture options with a CLI11 command and turns the parsed limit into bytes.
 * Registration binds the options to the caller's arguments by reference, so that object must
 * outlive parsing, and the limit is to be converted only afterwards.
 */
#include "tools/CaptureOptions.h"

#include <cmath>

namespace tarsen::tools {

void addCaptureOptions(CLI::App& command, CaptureArguments& arguments, const std::string& what) {
    command
        .add_option("--capture", arguments.path,
                    "Write " + what +
                        " to FILE, a pcapng file for Wireshark or tshark; it holds the PLC's "
                        "variable names and values, nothing else")
        ->type_name("FILE");
    command
        .add_option("--capture-limit", arguments.limitMb,
                    "With --capture: the file's size at most, in MB (MiB, fractions allowed); "
                    "at the limit the capture stops and says so once")
        ->type_name("MB")
        ->capture_default_str();
}

std::optional<std::uint64_t> captureLimitBytes(const CaptureArguments& arguments,
                                               const std::function<void(const std::string&)>& bad) {
    // Written as `!(a && b)` so that NaN is refused too.
    if (!(arguments.limitMb > 0.0 && arguments.limitMb <= kMaxCaptureLimitMb)) {
        // The number in this text is kMaxCaptureLimitMb written out, so change both together.
        bad("--capture-limit needs a number of MB above 0 and at most 1048576");
        return std::nullopt;
    }
    // Rounds to whole bytes: 0.5 gives 524288. The upper bound gives 2^40, well within range.
    return static_cast<std::uint64_t>(std::llround(arguments.limitMb * 1024.0 * 1024.0));
}

}  // namespace tarsen::tools
