// The panel's state folder: where what the panel keeps between its runs lives (the TLS
// certificate it made for itself and its key, the operator's token). Only the user the panel runs
// as may enter it (0700), and every file in it is written for that user alone (0600).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarsen::panel {

// Where the state folder is when `--state-dir` names none: systemd's $STATE_DIRECTORY when the
// panel runs as a service that has one, else $XDG_STATE_HOME/tarsen/panel, else
// ~/.local/state/tarsen/panel; on Windows %LOCALAPPDATA%\Tarsen\panel. Empty when none of these
// can be told (no home folder).
std::filesystem::path defaultStateFolder();

struct StateFolder {
    std::filesystem::path path;  // empty when it could not be made
    std::string problem;         // why, then
};

// The state folder: `given` (the `--state-dir` option), or the default when that is empty. It is
// made (with its parents) when missing, and left open to its owner alone (0700) in either case.
StateFolder stateFolder(const std::filesystem::path& given = {});

// Writes `content` to `file` for its owner alone (0600): into a new file beside it first, which
// then replaces `file`, so that a crash leaves either the old file or the new one whole. Empty, or
// why it could not be written.
std::string writePrivateFile(const std::filesystem::path& file, std::string_view content);

// The whole of `file`, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& file);

}  // namespace tarsen::panel
