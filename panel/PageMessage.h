// A page's message after its token, read: the command it asks for, or why it is none, and the
// reply it gets. A name that is no command is repeated in the refusal cut short, so that a page
// cannot make its replies long by sending long names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "panel/Controls.h"

namespace tarsen::panel {

// How many characters of an unknown command's name its refusal repeats.
inline constexpr std::size_t kEchoedNameLength = 40;

struct PageMessage {
    std::optional<std::int64_t> id;  // the page's number for its reply, when it gave one
    std::optional<Command> command;  // what it asks for
    Controls::Outcome refusal;       // without a command: why not
};

// {"command": "right", "target": 12.5, "id": 7}: any text is read, none is trusted.
PageMessage readPageMessage(const std::string& text);

// `name`, cut after `most` characters (a UTF-8 sequence is kept whole), with "…" when cut.
std::string shortened(std::string_view name, std::size_t most);

// The `reply` event's data for a message numbered `id`.
std::string replyJson(const std::optional<std::int64_t>& id, const Controls::Outcome& outcome);

}  // namespace tarsen::panel
