/*
 * Both directions hand the NetId's bytes to the dotted-text helpers; a failed parse discards
 * whatever was filled in.
 */
#include "ads/NetIdText.h"

#include "wire/AmsText.h"

namespace tarsen::ads {

std::optional<AmsNetId> parseNetId(std::string_view text, std::string* whyNot) {
    AmsNetId netId{};
    if (!parseDotted(text, netId.b, whyNot)) return std::nullopt;
    return netId;
}

std::string formatNetId(const AmsNetId& netId) {
    return formatDotted(netId.b);
}

}  // namespace tarsen::ads
