// The panel's two tokens: the operator's, whose pages drive the stage, and the viewers', whose
// pages only look. Both are 128 random bits as 32 hex digits, new at every start unless a token
// file keeps them:
//
//   operator 3f0c9a...   (32 hex digits)
//   viewer 9b1e07...
//
// The file is made on the first start (mode 0600) and read on every later one, so that a
// bookmarked address works after a restart. A file that others may read, or that is not ours, is
// refused: its tokens may be known. New tokens replace the file whole (written beside it, then
// renamed over it), so that a running panel that notices the change never reads half a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarsen::panel {

enum class Role { Operator, Viewer };

// "operator" or "viewer", as the record and the page write it.
std::string_view roleName(Role role) noexcept;

struct PanelTokens {
    std::string operatorToken;
    std::string viewerToken;
    bool operator==(const PanelTokens&) const = default;
};

// 128 random bits as 32 hex digits, from the OS's random source.
std::string makeToken();
PanelTokens makeTokens();

// The file's text for `tokens`, and back. On a refusal `problem` says why.
std::string tokenFileText(const PanelTokens& tokens);
std::optional<PanelTokens> parseTokenFile(std::string_view text, std::string& problem);

struct LoadedTokens {
    std::optional<PanelTokens> tokens;
    bool created = false;  // the file did not exist and was made
    std::string problem;   // without tokens: why
};

// Reads the tokens of `path`, or makes the file with new ones when there is none.
LoadedTokens loadOrCreateTokens(const std::string& path);
// Replaces the chosen tokens of `path` with new ones (the other kept as it is; both new when the
// file does not exist yet). Empty on success, else why not; the new tokens in `written`.
std::string renewTokens(const std::string& path, bool renewOperator, bool renewViewer,
                        PanelTokens& written);

// Tells whether a file was replaced or changed since it was last looked at, from what the file
// system says of it (its identity, size and modification time): no read of its content.
class FileChange {
  public:
    explicit FileChange(std::string path);
    // True once after each change; a file that is gone counts as a change when it comes back.
    bool changed();

  private:
    std::string path_;
    std::optional<std::string> seen_;  // the file system's account of it, when it was there
};

}  // namespace tarsen::panel
