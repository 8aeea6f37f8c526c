/*
 * Turns a page's JSON text into a command or a refusal, and an outcome into the JSON reply.
 * Malformed JSON ends as a refusal, not an exception. The id is read before the command is
 * checked, so that a refusal can still be matched to its message. A bad target is not refused
 * here: it travels on in the command as NaN.
 */
#include "panel/PageMessage.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace tarsen::panel {

namespace {

using Json = nlohmann::json;

// A REAL from JSON: a number within the range of a float, else NaN (which is refused).
float targetOf(const Json& value) {
    if (!value.is_number()) return std::numeric_limits<float>::quiet_NaN();
    const double number = value.get<double>();
    // Tested before the cast, because a double beyond a float's range has no defined conversion:
    // 1e39 gives NaN.
    if (!std::isfinite(number) || std::fabs(number) > FLT_MAX)
        return std::numeric_limits<float>::quiet_NaN();
    return static_cast<float>(number);
}

std::optional<std::int64_t> idOf(const Json& message) {
    if (!message.contains("id")) return std::nullopt;
    const Json& id = message["id"];
    // Above INT64_MAX the conversion below would change the number, so 9223372036854775808 counts
    // as no id.
    if (id.is_number_unsigned() && id.get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    if (!id.is_number_integer()) return std::nullopt;
    return id.get<std::int64_t>();
}

}  // namespace

std::string shortened(std::string_view name, std::size_t most) {
    std::size_t characters = 0;
    for (std::size_t at = 0; at < name.size(); ++at) {
        const bool continuation = (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80;
        // Cuts where one character too many begins: with `most` 2, "abc" gives "ab…" and "ab"
        // stays whole.
        if (!continuation && characters++ == most) return std::string(name.substr(0, at)) + "…";
    }
    return std::string(name);
}

PageMessage readPageMessage(const std::string& text) {
    const Json message = Json::parse(text, nullptr, false);
    PageMessage read;
    if (message.is_object()) read.id = idOf(message);
    if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
        read.refusal = Controls::refused("A message", "not a command");
        return read;
    }
    const std::string name = message["command"].get<std::string>();
    const auto kind = pageCommandOf(name);
    if (!kind) {
        // As it came, but short: the page puts texts in as text, never as markup.
        read.refusal = Controls::refused("Command \"" + shortened(name, kEchoedNameLength) + "\"",
                                         "unknown command");
        return read;
    }
    read.command = Command{*kind, std::nullopt};
    // Null counts as absent and leaves the target empty, unlike a wrong type, which gives NaN.
    if (message.contains("target") && !message["target"].is_null())
        read.command->target = targetOf(message["target"]);
    return read;
}

std::string replyJson(const std::optional<std::int64_t>& id, const Controls::Outcome& outcome) {
    Json reply{{"id", nullptr}, {"accepted", outcome.accepted}};
    if (id) reply["id"] = *id;
    if (!outcome.accepted) {
        reply["reason"] = outcome.reason;
        reply["text"] = outcome.text;
    }
    // With the default handler, dump would throw on invalid UTF-8.
    return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarsen::panel
